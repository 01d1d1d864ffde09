// Server connections: address-encoded host names, the address pin, and the
// handle set-up shared by every transfer (checked on a real server).
#include <gtest/gtest.h>

#include "CurlHandles.h"
#include "MediaServerFixture.h"
#include "MediaService.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RedirectPolicy.h"
#include "TestServers.h"

using test_support::FakeMediaServer;

namespace
{
// One table row spells this domain out in upper case as a literal, so that row has to change
// together with the constant.
const std::string kDomain = media_service::kSecureConnectionDomain;

// A URI that is not taken as address-encoded is written as a row of blanks: empty host and
// address, port 0, not private, no pin. Decoding is thus all or nothing, and a bad port voids a
// good address too.
struct DecodeCase
{
    std::string uri;
    std::string host;
    // For IPv6 this keeps all eight groups and the letter case of the host name, while the pin
    // holds the shortened lower-case form, as in 00AB here and ab there.
    std::string address;
    // The port in the URI, or else the default of its scheme: 443 for https, 80 for http.
    int port;
    // The two 172 rows mark the edge of a private range: 172.31 is the last block inside it,
    // 172.32 the first outside.
    bool isPrivate;
    std::string pin; // resolve entry, "" for none
};

class HostDecoding : public ::testing::TestWithParam<DecodeCase>
{
};
} // namespace

// The table is instantiated without a name generator, so its tests are only numbered; streaming
// the URI into each check tells which row failed.
TEST_P(HostDecoding, DecodesAndPins)
{
    const auto& c = GetParam();
    auto connection = std::make_shared<NetworkConnection>(c.uri, false, false);
    EXPECT_EQ(connection->host(), c.host) << c.uri;
    EXPECT_EQ(connection->address(), c.address) << c.uri;
    EXPECT_EQ(connection->port(), c.port) << c.uri;
    EXPECT_EQ(connection->isPrivate(), c.isPrivate) << c.uri;
    EXPECT_EQ(NetworkRequest::DnsEntry(connection), c.pin) << c.uri;
}

// A pin reads host:port:address, with the host exactly as the URI wrote it, capitals included. The
// upper-case row wraps its second literal in std::string because two literals cannot be joined
// with a plus sign.
INSTANTIATE_TEST_SUITE_P(
    Table, HostDecoding,
    ::testing::Values(
        DecodeCase{"https://192-168-1-20.abc123." + kDomain + ":32400", "192-168-1-20.abc123." + kDomain,
                   "192.168.1.20", 32400, true, "192-168-1-20.abc123." + kDomain + ":32400:192.168.1.20"},
        DecodeCase{"https://192-168-1-20.abc123." + kDomain, "192-168-1-20.abc123." + kDomain, "192.168.1.20", 443,
                   true, "192-168-1-20.abc123." + kDomain + ":443:192.168.1.20"},
        DecodeCase{"http://192-168-1-20.abc123." + kDomain + "/library", "192-168-1-20.abc123." + kDomain,
                   "192.168.1.20", 80, true, "192-168-1-20.abc123." + kDomain + ":80:192.168.1.20"},
        DecodeCase{"https://8-8-8-8.x." + kDomain, "8-8-8-8.x." + kDomain, "8.8.8.8", 443, false,
                   "8-8-8-8.x." + kDomain + ":443:8.8.8.8"},
        DecodeCase{"https://172-31-0-1.x." + kDomain, "172-31-0-1.x." + kDomain, "172.31.0.1", 443, true,
                   "172-31-0-1.x." + kDomain + ":443:172.31.0.1"},
        DecodeCase{"https://172-32-0-1.x." + kDomain, "172-32-0-1.x." + kDomain, "172.32.0.1", 443, false,
                   "172-32-0-1.x." + kDomain + ":443:172.32.0.1"},
        DecodeCase{"https://10-0-0-1.x." + kDomain, "10-0-0-1.x." + kDomain, "10.0.0.1", 443, true,
                   "10-0-0-1.x." + kDomain + ":443:10.0.0.1"},
        DecodeCase{"HTTPS://10-0-0-1.ABC." + std::string("DIRECT.VANTIC.TEST:8443"), "10-0-0-1.ABC.DIRECT.VANTIC.TEST",
                   "10.0.0.1", 8443, true, "10-0-0-1.ABC.DIRECT.VANTIC.TEST:8443:10.0.0.1"},
        DecodeCase{"https://2001-0db8-0000-0000-0000-0000-0000-0001.abc." + kDomain + ":32400",
                   "2001-0db8-0000-0000-0000-0000-0000-0001.abc." + kDomain, "2001:0db8:0000:0000:0000:0000:0000:0001",
                   32400, false, "2001-0db8-0000-0000-0000-0000-0000-0001.abc." + kDomain + ":32400:2001:db8::1"},
        DecodeCase{"https://2001-0DB8-0000-0000-0000-0000-0000-00AB.abc." + kDomain,
                   "2001-0DB8-0000-0000-0000-0000-0000-00AB.abc." + kDomain, "2001:0DB8:0000:0000:0000:0000:0000:00AB",
                   443, false, "2001-0DB8-0000-0000-0000-0000-0000-00AB.abc." + kDomain + ":443:2001:db8::ab"},
        // not address-encoded
        DecodeCase{"https://192.168.1.20:32400", "", "", 0, false, ""},
        DecodeCase{"https://192-168-1-20.abc.other.example:32400", "", "", 0, false, ""},
        DecodeCase{"ftp://192-168-1-20.abc." + kDomain, "", "", 0, false, ""},
        // a longer host that only begins like an encoded one is another host
        DecodeCase{"https://192-168-1-20.abc." + kDomain + ".evil.example/", "", "", 0, false, ""},
        // numbers that are not a plain decimal 0 to 255 are never pinned
        DecodeCase{"https://010-0-0-1.x." + kDomain, "", "", 0, false, ""},
        DecodeCase{"https://256-0-0-1.x." + kDomain, "", "", 0, false, ""},
        DecodeCase{"https://99999999999-0-0-1.x." + kDomain, "", "", 0, false, ""},
        DecodeCase{"https://1-2-3-4.x." + kDomain + ":99999999999", "", "", 0, false, ""}));

namespace
{
class HandleSetup : public test_support::MediaServerFixture
{
protected:

    // Runs one request through CreateHandle; the status and body.
    static long perform(const std::shared_ptr<NetworkConnection>& connection, const std::string& url,
                        const std::string& method, const NetworkRequest::Headers& headers, uint64_t rangeStart,
                        const std::string& body, std::string* received = nullptr, bool* hadHeaderList = nullptr)
    {
        // The handle is used just as CreateHandle returns it, apart from the write callback, its
        // target and a time limit, so the tests see the set-up that CreateHandle made.
        CurlEasy handle = NetworkRequest::CreateHandle(connection, url, method, headers, rangeStart, body);
        EXPECT_TRUE(handle.ok());
        // Has to be asked now, because the handle is replaced by an empty one further down.
        if (hadHeaderList) *hadHeaderList = handle.hasHeaderList();
        std::string sink;
        // The unary plus turns the captureless lambda into a plain function pointer, which is what
        // libcurl calls. Returning the full s * n reports every byte as taken; a smaller count
        // would end the transfer with a write error.
        handle.setOption(CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        handle.setOption(CURLOPT_WRITEDATA, &sink);
        // Bounds the whole transfer to ten seconds, so a server that never finishes cannot hang
        // the test run.
        handle.setOption(CURLOPT_TIMEOUT, 10L);
        // The result code is dropped on purpose of the callers: they judge by status and body, and
        // an HTTP error that makes the transfer fail still leaves its status readable. Without any
        // answer the status stays 0.
        curl_easy_perform(handle.get());
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        // The sink is declared after the handle and would be destroyed before it. Replacing the
        // handle first means that the one given the sink's address is no longer held at that
        // point.
        handle = CurlEasy();
        if (received) *received = sink;
        return status;
    }
};
} // namespace

// Two encoded names on one port must arrive at two different loopback addresses, which shows that
// the address comes from the name itself and not from a fixed default.
TEST_F(HandleSetup, PinnedHostReachesTheDecodedAddressWithoutResolving)
{
    for (int index : {0, 1})
    {
        const std::string uri = "http://127-0-0-" + std::to_string(index + 1) + ".abc." + kDomain + ":" +
                                std::to_string(server->port());
        auto connection = std::make_shared<NetworkConnection>(uri, true, false);
        std::string body;
        EXPECT_EQ(perform(connection, uri + "/bytes/100", "GET", {}, 0, "", &body), 200) << uri;
        EXPECT_EQ(body.size(), 100u);
    }
    // Both transfers have ended by now, so the log is complete; its size is asserted first because
    // the entries are then read by index.
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].address, "127.0.0.1");
    EXPECT_EQ(log[1].address, "127.0.0.2");
    // The pin changes only where the connection goes. The server must still see the encoded name
    // and port in the Host header.
    EXPECT_EQ(log[0].headers.at("host"), "127-0-0-1.abc." + kDomain + ":" + std::to_string(server->port()));
}

TEST_F(HandleSetup, UserAgentEncodingsAndNoHeaderListWithoutHeaders)
{
    auto connection = std::make_shared<NetworkConnection>(server->url(), true, false);
    // Starts as true so that the later check can pass only if perform really wrote false.
    bool hadList = true;
    EXPECT_EQ(perform(connection, server->url() + "/bytes/10", "GET", {}, 0, "", nullptr, &hadList), 200);
    EXPECT_FALSE(hadList);
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers.at("user-agent"), "VANTIC/2.1");
    EXPECT_FALSE(log[0].headers.at("accept-encoding").empty());
    // A start of 0 asks for the whole resource, so neither the range nor the header that goes with
    // it may be sent.
    EXPECT_EQ(log[0].headers.count("range"), 0u);
    EXPECT_EQ(log[0].headers.count("x-orvo-indeterminate-ranges"), 0u);
}

// The range has no end: starting at 1048576 of 2000000 bytes, the remaining 951424 must arrive
// with status 206.
TEST_F(HandleSetup, RangeStartSendsOpenRangeAndIndeterminateHeaderLast)
{
    auto connection = std::make_shared<NetworkConnection>(server->url(), true, false);
    std::string body;
    EXPECT_EQ(perform(connection, server->url() + "/bytes/2000000", "GET", {{"X-First", "a"}}, 1048576, "", &body),
              206);
    EXPECT_EQ(body.size(), 2000000u - 1048576u);
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers.at("range"), "bytes=1048576-");
    EXPECT_EQ(log[0].headers.at("x-first"), "a");
    EXPECT_EQ(log[0].headers.at("x-orvo-indeterminate-ranges"), "1");
}

TEST_F(HandleSetup, FailOnErrorKeepsErrorBodiesOut)
{
    auto connection = std::make_shared<NetworkConnection>(server->url(), true, false);
    // Filled beforehand, so an empty string afterwards proves that perform replaced it and that
    // none of the error answer reached the write callback.
    std::string body = "x";
    EXPECT_EQ(perform(connection, server->url() + "/_b/status=404/x", "GET", {}, 0, "", &body), 404);
    EXPECT_TRUE(body.empty());
}

namespace
{
struct MethodCase
{
    std::string method;
    std::string body;
    std::string expectedMethod;
    std::string expectedBody;
};

// HandleSetup already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HandleMethods : public HandleSetup, public ::testing::WithParamInterface<MethodCase>
{
};
} // namespace

TEST_P(HandleMethods, MethodAndBodyGoOut)
{
    const auto& c = GetParam();
    auto connection = std::make_shared<NetworkConnection>(server->url(), true, false);
    // Perform gives up after ten seconds, so a HEAD that waited for a body would overrun the
    // five-second limit below instead of passing late.
    const auto started = std::chrono::steady_clock::now();
    perform(connection, server->url() + "/bytes/64", c.method, {}, 0, c.body);
    // HEAD must not wait for a body that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, c.expectedMethod);
    EXPECT_EQ(log[0].body, c.expectedBody);
}

// The rows with an empty body check that POST, PUT and DELETE keep their method when there is
// nothing to send.
INSTANTIATE_TEST_SUITE_P(Table, HandleMethods,
                         ::testing::Values(MethodCase{"GET", "", "GET", ""}, MethodCase{"POST", "", "POST", ""},
                                           MethodCase{"POST", "a=1&b=2", "POST", "a=1&b=2"},
                                           MethodCase{"PUT", "{\"x\":1}", "PUT", "{\"x\":1}"},
                                           MethodCase{"PUT", "", "PUT", ""},
                                           MethodCase{"DELETE", "", "DELETE", ""},
                                           MethodCase{"HEAD", "", "HEAD", ""}));

namespace
{
struct RedirectCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    const char* from;
    const char* to;
    RedirectPolicy::Verdict verdict;
};

class RedirectPolicyTest : public ::testing::TestWithParam<RedirectCase>
{
};
} // namespace

TEST_P(RedirectPolicyTest, OnlyHttpAndHttpsWithoutDowngradeOrCredentialsElsewhere)
{
    const auto& c = GetParam();
    EXPECT_EQ(RedirectPolicy::Check(c.from, c.to), c.verdict);
}

using Verdict = RedirectPolicy::Verdict;
// Host case and default ports do not count: A.TEST:80 is the same origin as a.test over http. Any
// other change of host, port or scheme costs the credentials, even the upgrade to https, and https
// to http is refused on the same host too. A missing or malformed target is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectPolicyTest,
    ::testing::Values(
        RedirectCase{"SameOrigin", "http://a.test/x", "http://A.TEST:80/y?z", Verdict::Follow},
        RedirectCase{"SameOriginDefaultHttpsPort", "https://a.test:443/x", "https://a.test/y", Verdict::Follow},
        RedirectCase{"OtherHost", "http://a.test/x", "http://b.test/x", Verdict::FollowWithoutCredentials},
        RedirectCase{"OtherPort", "http://a.test/x", "http://a.test:8080/x", Verdict::FollowWithoutCredentials},
        RedirectCase{"Upgrade", "http://a.test/x", "https://a.test/x", Verdict::FollowWithoutCredentials},
        RedirectCase{"Downgrade", "https://a.test/x", "http://a.test/x", Verdict::Refuse},
        RedirectCase{"FileScheme", "http://a.test/x", "file:///etc/passwd", Verdict::Refuse},
        RedirectCase{"FtpScheme", "https://a.test/x", "ftp://a.test/x", Verdict::Refuse},
        RedirectCase{"NoTarget", "http://a.test/x", "", Verdict::Refuse},
        RedirectCase{"Garbage", "http://a.test/x", "http://[::1/x", Verdict::Refuse}),
    [](const auto& info) { return std::string(info.param.name); });

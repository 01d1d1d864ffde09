// The local HTTP server through the exported C functions, as a host uses it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HttpBridge.h"
#include "RawSocket.h"
#include "TestSupport.h"
#include "Utils.h"
#include "vantic.h"

using test_support::RawSocket;
using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;
using test_support::writeFile;

namespace
{
// What the host's request callback saw; it may also answer at once.
struct Host
{
    std::mutex mutex; // guards requests
    std::condition_variable condition;
    std::deque<std::string> requests;
    // Called by Callback after the mutex is released, so it may take its time or call back into
    // the library. Nothing guards the member itself, so a test sets it before it starts the
    // server.
    std::function<void(long id, const std::string& path)> answer;

    // Static, because the C interface takes a plain function pointer; the Host comes back through
    // userData. The request is queued before answer runs, so a test whose client is already
    // answered can still pick the JSON up with next().
    static void Callback(const char* json, void* userData)
    {
        auto* host = static_cast<Host*>(userData);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->requests.emplace_back(json);
        }
        host->condition.notify_all();
        if (host->answer)
        {
            rapidjson::Document doc;
            doc.Parse(json);
            host->answer(static_cast<long>(doc["id"].GetInt64()), doc["path"].GetString());
        }
    }

    // Takes the oldest request, or returns an empty string after five seconds, so a request that
    // never arrives fails the test instead of hanging it.
    std::string next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a request queued before the wait began, whose notification nobody
        // heard, as well as spurious wake-ups.
        if (!condition.wait_for(lock, std::chrono::seconds(5), [this] { return !requests.empty(); })) return {};
        auto json = requests.front();
        requests.pop_front();
        return json;
    }

    long nextId()
    {
        const std::string json = next();
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        // After a timeout next() gives an empty text, which parses to no object, so the caller
        // gets -1 instead of reading a member that is not there.
        return doc.IsObject() ? static_cast<long>(doc["id"].GetInt64()) : -1;
    }
};

// The C functions take no server handle: they act on one server for the whole process. SetUp
// therefore only registers the callback, each test starts the server itself, and TearDown leaves
// nothing running for the next test.
class HttpApi : public ::testing::Test
{
protected:
    void SetUp() override { vantic_http_set_request_callback(Host::Callback, &m_host); }
    void TearDown() override
    {
        // Stopped before the callback is cleared and before m_host is destroyed, because the
        // server holds a bare pointer to m_host.
        vantic_http_stop();
        vantic_http_set_request_callback(nullptr, nullptr);
    }

    std::string url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Runs curl on another thread, since it blocks until the test has answered its request. Keep
    // the returned future in a variable: the destructor of a future from std::async waits for the
    // task, so a discarded one would wait for curl before the test could answer.
    std::future<test_support::CommandResult> curl(const std::string& args)
    {
        const std::string command = "curl -s --max-time 10 " + args;
        return std::async(std::launch::async, [command] { return runCommand(command); });
    }

    Host m_host;
    int m_port = -1;
};

TEST_F(HttpApi, WithoutCallbackEveryRequestGets500)
{
    // Takes away the callback that SetUp registered.
    vantic_http_set_request_callback(nullptr, nullptr);
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.readAll(), "HTTP/1.1 500 NOT OK\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpApi, RequestReachesTheHostAsJsonAndIsAnsweredFromInsideTheCallback)
{
    m_host.answer = [](long id, const std::string&) {
        // The headers go out in name order, X-A before X-B, and N is left out because its value is
        // no string. The body is read as a C string, so it ends at the zero byte: "hi", length 2.
        vantic_http_complete_request(id, 200, R"({"X-B":"2","X-A":"1","N":5})", "hi\0ignored", 0, 1);
    };
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    RawSocket client(m_port);
    // Header names come unsorted, in mixed case and with X-Dup twice. The JSON expected below has
    // them in lower case and in name order, and the later X-Dup value, "two", wins.
    client.send("POST /p/q?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-Zed: 1\r\nx-alpha: 2\r\nX-Dup: one\r\nX-Dup: two\r\n"
                "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(client.readAll(), "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 2\r\n\r\nhi");
    const std::string json = m_host.next();
    // The id is matched as any run of digits, because its value depends on the requests served
    // earlier in the process.
    EXPECT_TRUE(std::regex_match(
        json, std::regex(R"(\{"id":[0-9]+,"method":"POST","path":"/p/q","query":"a=1&b=2",)"
                         R"("remoteAddress":"127.0.0.1","headers":\{"connection":"close","content-length":"4",)"
                         R"("host":"x","x-alpha":"2","x-dup":"two","x-zed":"1"\}\})")))
        << json;
}

// A client's bytes that are not UTF-8 reach the host cleaned, so the request
// JSON stays readable for a strict parser.
struct DirtyRequest
{
    const char* name;
    std::string requestLine; // method and target
    std::string extraHeader;
    const char* member;   // the member of the JSON that carries the bytes
    const char* header;   // the header name inside "headers", or null
    std::string expected; // the member's text after cleaning
};

class HttpApiDirtyRequest : public HttpApi, public ::testing::WithParamInterface<DirtyRequest>
{
};

TEST_P(HttpApiDirtyRequest, ReachesTheHostAsValidUtf8)
{
    const DirtyRequest& c = GetParam();
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    RawSocket client(m_port);
    client.send(c.requestLine + " HTTP/1.1\r\nHost: x\r\n" + c.extraHeader + "Connection: close\r\n\r\n");
    const std::string json = m_host.next();
    ASSERT_FALSE(json.empty()) << "no request reached the host";
    rapidjson::Document doc;
    // By default rapidjson copies string bytes without checking their encoding. Without this flag
    // a stray 0xff would parse and the test would prove little.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    // Header cases look one level down, inside "headers"; path and query are members of the
    // document itself.
    const rapidjson::Value& holder = c.header ? doc["headers"] : doc;
    const char* key = c.header ? c.header : c.member;
    ASSERT_TRUE(holder.HasMember(key)) << json;
    EXPECT_EQ(std::string(holder[key].GetString()), c.expected);
    vantic_http_complete_request(static_cast<long>(doc["id"].GetInt64()), 200, nullptr, "", 0, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HttpApiDirtyRequest,
    ::testing::Values(DirtyRequest{"Path", "GET /a\xff\xfe", "", "path", nullptr, "/a??"},
                      DirtyRequest{"PathTruncatedSequence", "GET /caf\xc3", "", "path", nullptr, "/caf?"},
                      DirtyRequest{"Query", "GET /q?token=\xffsecret", "", "query", nullptr, "token=?secret"},
                      DirtyRequest{"HeaderValue", "GET /", "X-Name: ab\xc3" "cd\r\n", "headers", "x-name", "ab??d"},
                      DirtyRequest{"EncodedSurrogate", "GET /", "X-Name: \xed\xa0\x80\r\n", "headers", "x-name",
                                   "???"},
                      DirtyRequest{"WellFormedKept", "GET /", "X-Name: caf\xc3\xa9\r\n", "headers", "x-name",
                                   "caf\xc3\xa9"}),
    [](const ::testing::TestParamInfo<DirtyRequest>& info) { return std::string(info.param.name); });

TEST_F(HttpApi, KeptOpenAnswerEndsWithTheEmptyPieceAndForgetsTheId)
{
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    auto result = curl(url());
    const long id = m_host.nextId();
    // Header text that is not JSON does not hold the answer back; the body still goes out as the
    // first piece.
    vantic_http_complete_request(id, 200, "not json", "one,", 1, 0);
    // The length counts, not the end of the string: 4 sends "two," and leaves "xx" behind.
    EXPECT_EQ(vantic_http_send_data(id, "two,xx", 4), 1);
    EXPECT_EQ(vantic_http_send_data(id, nullptr, 5), 0); // nothing to read: nothing sent
    EXPECT_EQ(vantic_http_send_data(id, "x", -1), 0);
    EXPECT_EQ(vantic_http_send_data(id, "three", 5), 1);
    // A null pointer with length 0 is the valid closing piece, unlike the null with length 5
    // above. It ends the body and drops the id, so the "late" piece is refused.
    EXPECT_EQ(vantic_http_send_data(id, nullptr, 0), 1);
    EXPECT_EQ(vantic_http_send_data(id, "late", 4), 0);
    // curl ends only once the closing piece has arrived, so this also shows that the answer was
    // finished.
    EXPECT_EQ(result.get().output, "one,two,three");

    // An id answered without keepOpen is forgotten at once.
    auto second = curl(url());
    const long secondId = m_host.nextId();
    vantic_http_complete_request(secondId, 204, nullptr, nullptr, 0, 0);
    EXPECT_EQ(vantic_http_send_data(secondId, "x", 1), 0);
    second.get();
    vantic_http_complete_request(987654321, 200, nullptr, "nobody", 0, 0); // unknown id: ignored
}

TEST_F(HttpApi, FileAnswerAndItsNotFoundPage)
{
    TempDir dir;
    writeFile(dir.file("a.txt"), "file body");
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    auto found = curl("-i " + url("/a"));
    vantic_http_send_file(m_host.nextId(), R"({"Content-Type":"text/plain"})", dir.file("a.txt").c_str());
    EXPECT_EQ(found.get().output, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nfile body");
    auto missing = curl("-i " + url("/b"));
    const long id = m_host.nextId();
    vantic_http_send_file(id, nullptr, dir.file("none").c_str());
    EXPECT_NE(missing.get().output.find("HTTP/1.1 404 Not Found"), std::string::npos);
    // The 404 page is a complete answer as well, so the id is gone afterwards.
    EXPECT_EQ(vantic_http_send_data(id, "x", 1), 0);
}

TEST_F(HttpApi, RestartStopsTheFirstServerAndStopTwiceIsHarmless)
{
    const int first = vantic_http_start(0);
    ASSERT_GT(first, 0);
    const int second = vantic_http_start(0);
    ASSERT_GT(second, 0);
    // The system picks both ports and may hand out the first one again once it is free. Connecting
    // to it would then reach the second server, so the check makes sense only when they differ.
    if (first != second)
    {
        RawSocket old(first);
        EXPECT_FALSE(old.ok());
    }
    m_port = second;
    auto result = curl(url());
    vantic_http_complete_request(m_host.nextId(), 200, nullptr, "second", 0, 0);
    EXPECT_EQ(result.get().output, "second");
    vantic_http_stop();
    vantic_http_stop();
    RawSocket gone(second);
    EXPECT_FALSE(gone.ok());
}

TEST_F(HttpApi, StopDropsWaitingRequestsAndLaterAnswersAreIgnored)
{
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    auto a = curl(url());
    auto b = curl(url());
    // The two curls race, so the first id may belong to either a or b. The outputs are therefore
    // compared as a multiset, without regard to which client got which.
    const long first = m_host.nextId();
    const long second = m_host.nextId();
    vantic_http_complete_request(first, 200, nullptr, "open", 1, 0);
    vantic_http_stop();
    // The stop forgot this id although its answer was kept open, so a further piece is refused.
    EXPECT_EQ(vantic_http_send_data(first, "x", 1), 0);
    vantic_http_complete_request(second, 200, nullptr, "late", 0, 0);
    vantic_http_send_file(second, nullptr, "/etc/hostname");
    // The client answered in part got its first piece, the other nothing.
    std::multiset<std::string> outputs{a.get().output, b.get().output};
    EXPECT_EQ(outputs, (std::multiset<std::string>{"", "open"}));
}

TEST_F(HttpApi, LoadRunKeepsEveryRequestAnswered)
{
    if (runCommand("command -v wrk").exitCode != 0) GTEST_SKIP() << "wrk is not installed";
    // Replaces the Host callback, which would queue the JSON of each request in the load run with
    // nobody taking it out. This one needs no state, hence the null user data.
    vantic_http_set_request_callback(
        [](const char* json, void* userData) {
            rapidjson::Document doc;
            doc.Parse(json);
            vantic_http_complete_request(static_cast<long>(doc["id"].GetInt64()), 200, nullptr, "ok", 0, 0);
        },
        nullptr);
    m_port = vantic_http_start(0);
    ASSERT_GT(m_port, 0);
    const auto run = runCommand("wrk -t2 -c32 -d1s --timeout 2s " + shellQuote(url()) + " 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The summary line shows that wrk really ran. It prints the two lines searched for below only
    // when connections failed or an answer had a status outside 2xx and 3xx.
    EXPECT_NE(run.output.find("requests in"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Socket errors"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Non-2xx"), std::string::npos) << run.output;
}
} // namespace

// The request JSON is written and the answer headers are read by hand; a full
// JSON writer and parser say what they must give.
struct BridgeTextCase
{
    const char* name;
    // A std::string, not a C string, so that a case can hold a zero byte.
    std::string text;
};

class HttpBridgeJson : public ::testing::TestWithParam<BridgeTextCase>
{
};

TEST_P(HttpBridgeJson, RequestJsonIsWhatAFullWriterWrites)
{
    const std::string& text = GetParam().text;
    http_bridge::RequestInfo info;
    info.id = -42;
    info.method = text;
    info.path = "/p" + text;
    info.query = text + "=q";
    info.remoteAddress = "127.0.0.1";
    // The text stands once as a header value and once as a header name, so names have to be
    // cleaned, escaped and sorted too.
    info.headers = {{"x-b", text}, {text, "v"}};
    const std::string json = http_bridge::requestJson(info);

    // The same texts, cleaned, through rapidjson's writer; headers in name
    // order.
    const auto cleaned = [](const std::string& t) { return Utils::CleanedUtf8(t); };
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Passes the length along, so a text with a zero byte is written whole.
    auto string = [&](const std::string& t) { writer.String(t.data(), static_cast<rapidjson::SizeType>(t.size())); };
    writer.StartObject();
    writer.Key("id");
    writer.Int64(-42);
    writer.Key("method");
    string(cleaned(info.method));
    writer.Key("path");
    string(cleaned(info.path));
    writer.Key("query");
    string(cleaned(info.query));
    writer.Key("remoteAddress");
    string(info.remoteAddress);
    writer.Key("headers");
    writer.StartObject();
    std::map<std::string, std::string> headers; // ordered, and a later name replaces an earlier
    // Names are cleaned before they become keys, so the order and the replacing of duplicates
    // follow the cleaned names, not the raw bytes.
    for (const auto& [name, value] : info.headers) headers[cleaned(name)] = cleaned(value);
    for (const auto& [name, value] : headers)
    {
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        string(value);
    }
    writer.EndObject();
    writer.EndObject();
    // Compared as text, not as parsed values: member order, spacing and the spelling of each
    // escape must match the writer's.
    EXPECT_EQ(json, std::string(buffer.GetString(), buffer.GetSize()));
}

// The Nul case gives its length, 3, because a plain literal would end after the a. The control
// characters include \x7f, which lies above the range that JSON requires to be escaped.
INSTANTIATE_TEST_SUITE_P(
    Texts, HttpBridgeJson,
    ::testing::Values(BridgeTextCase{"Empty", ""}, BridgeTextCase{"Plain", "get-this/and that"},
                      BridgeTextCase{"QuotesAndBackslashes", "a\"b\\c\"\\"},
                      BridgeTextCase{"ControlCharacters",
                                     std::string("\x01\x02\x07\b\t\n\x0b\f\r\x0e\x1b\x1f\x7f end")},
                      BridgeTextCase{"Nul", std::string("a\0b", 3)}, BridgeTextCase{"Utf8", "caf\xc3\xa9 \xe2\x82\xac"},
                      BridgeTextCase{"InvalidUtf8", "a\xff\xc3"}),
    [](const auto& info) { return std::string(info.param.name); });

class HttpBridgeHeaders : public ::testing::TestWithParam<BridgeTextCase>
{
};

TEST_P(HttpBridgeHeaders, AnswerHeadersAreThoseOfAFullParse)
{
    const std::string& json = GetParam().text;
    HttpHeaders expected;
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // A text that fails to parse leaves expected empty, so a reader that has already taken "A":"1"
    // must drop it again when a brace is missing, a comma trails or text follows the object.
    // Members that are not strings are skipped, and a repeated name keeps its later value.
    if (!doc.HasParseError() && doc.IsObject())
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
            if (it->value.IsString()) expected[it->name.GetString()] = it->value.GetString();
    EXPECT_EQ(http_bridge::headersFromJson(json.c_str()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HttpBridgeHeaders,
    ::testing::Values(BridgeTextCase{"EmptyObject", "{}"}, BridgeTextCase{"Usual", R"({"Content-Type":"text/plain"})"},
                      BridgeTextCase{"Spaced", " {\n\t\"A\" : \"1\" ,\r\n \"B\":\"2\" } "},
                      BridgeTextCase{"LaterNameReplaces", R"({"A":"1","A":"2"})"},
                      BridgeTextCase{"OtherMembersSkipped", R"({"A":"1","N":5,"T":true,"O":{"x":"y"},"L":["z"]})"},
                      BridgeTextCase{"Escapes", R"({"A":"a\u0041\"\\","B\/":"x"})"},
                      BridgeTextCase{"NonAscii", "{\"A\":\"caf\xc3\xa9\"}"},
                      BridgeTextCase{"TrailingText", R"({"A":"1"} x)"}, BridgeTextCase{"MissingBrace", R"({"A":"1")"},
                      BridgeTextCase{"TrailingComma", R"({"A":"1",})"}, BridgeTextCase{"NotAnObject", R"(["A","1"])"},
                      BridgeTextCase{"Empty", ""}, BridgeTextCase{"ControlInString", "{\"A\":\"a\tb\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The streaming request and the blocking fetches against real servers: the
// fake media server for answers of every kind, nginx for ranges and TLS.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MediaItem.h"
#include "MediaServerFixture.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RawSocket.h"
#include "RingBuffer.h"
#include "Settings.h"
#include "TestServers.h"
#include "vantic.h"

using test_support::FakeMediaServer;
using test_support::LogCapture;
using test_support::NginxServer;
using test_support::TempDir;

namespace
{
// The fake server's generated resource: byte i is i % 251.
std::string pattern(size_t from, size_t to)
{
    std::string out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) out += static_cast<char>(i % 251);
    return out;
}

struct Pumped
{
    std::string body;
    size_t firstOffset = 0;
    size_t maxHeld = 0;
};

// Pumps to the end, draining the ring after each step (bounded in time).
Pumped pumpAll(NetworkRequest& request, std::chrono::seconds limit = std::chrono::seconds(20))
{
    Pumped out;
    bool first = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool running = true;
    while (running && std::chrono::steady_clock::now() < deadline)
    {
        running = request.process();
        RingBuffer& ring = *request.m_buffer;
        out.maxHeld = std::max(out.maxHeld, ring.dataSize());
        if (const size_t n = ring.dataSize())
        {
            if (first) out.firstOffset = ring.offset();
            first = false;
            std::string chunk(n, '\0');
            if (ring.read(chunk.data(), n)) out.body += chunk;
        }
    }
    return out;
}

std::shared_ptr<NetworkConnection> connectionTo(const std::string& uri)
{
    return std::make_shared<NetworkConnection>(uri, true, false);
}

class Streaming : public test_support::MediaServerFixture
{
protected:

    std::shared_ptr<NetworkRequest> request(const std::string& path, uint64_t offset, uint64_t ring = 1048576,
                                            bool growable = false)
    {
        return std::make_shared<NetworkRequest>(connectionTo(server->url()), server->url() + path, offset, ring,
                                                NetworkRequest::Headers{}, growable);
    }
};

struct RangeCase
{
    const char* name;
    std::string behaviours; // prefix for the fake server, "" for none
    uint64_t offset;
    int status;
    uint64_t totalSize;
    bool sizeMissing;
};

class StreamingRanges : public Streaming, public ::testing::WithParamInterface<RangeCase>
{
};
} // namespace

TEST_P(StreamingRanges, BodyStartsAtTheRequestedOffset)
{
    const auto& c = GetParam();
    auto r = request(c.behaviours + "/bytes/10000", c.offset);
    const auto got = pumpAll(*r);
    EXPECT_EQ(r->m_responseCode, c.status) << c.name;
    EXPECT_EQ(r->m_totalSize, c.totalSize) << c.name;
    EXPECT_EQ(r->m_sizeMissing, c.sizeMissing) << c.name;
    EXPECT_EQ(got.firstOffset, c.offset) << c.name;
    EXPECT_TRUE(got.body == pattern(c.offset, 10000)) << c.name << ": " << got.body.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamingRanges,
    ::testing::Values(RangeCase{"whole resource", "", 0, 200, 10000, false},
                      RangeCase{"range honoured", "", 1000, 206, 9000, false},
                      RangeCase{"range ignored, with size", "/_b/norange", 1000, 200, 9000, false},
                      RangeCase{"range ignored, no size", "/_b/norange,nolength", 1000, 200, 0, true},
                      RangeCase{"no size from the start", "/_b/nolength", 0, 200, 0, true},
                      RangeCase{"slow sender", "/_b/throttle=200000", 3000, 206, 7000, false}));

TEST_F(Streaming, IgnoredRangeIsLoggedAndDiscarded)
{
    LogCapture log;
    auto r = request("/_b/norange,nolength/bytes/5000", 1000);
    pumpAll(*r);
    EXPECT_TRUE(log.contains("Cache: HTTP response did not have a size."));
    EXPECT_TRUE(log.contains("Cache: We're gonna have to toss 1000 bytes, because this server can walk but it can't seek."));
    EXPECT_TRUE(log.contains("Cache: Discarded 1000 bytes, 0 left to discard"));
}

TEST_F(Streaming, FullRingPausesTheTransferAndDrainingResumesIt)
{
    const size_t total = 600000;
    auto r = request("/bytes/" + std::to_string(total), 0, 65536);
    // Pump without draining: the ring fills, and then steps stop pumping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r->m_buffer->freeSize() >= 16384 && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(r->process());
    const size_t held = r->m_buffer->dataSize();
    EXPECT_GT(held, 65536u - 32768u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(r->process());
    EXPECT_EQ(r->m_buffer->dataSize(), held); // nothing lost, nothing more taken
    EXPECT_EQ(r->m_buffer->maxDataSize(), 65536u);
    // Draining resumes it; every byte arrives once, in order.
    const auto rest = pumpAll(*r);
    EXPECT_EQ(r->m_responseCode, 200);
    EXPECT_TRUE(rest.body == pattern(0, total)) << rest.body.size() << " bytes";
    EXPECT_LE(rest.maxHeld, 65536u);
}

// The owner pumps on one thread while another drains the ring, both
// sleeping on the ring: the transfer never holds more than the ring, and
// every byte arrives once, in order.
TEST_F(Streaming, ConcurrencyDrainingThreadAndWaitingPumpSeeOneStream)
{
    const size_t total = 3000000;
    auto r = request("/bytes/" + std::to_string(total), 0, 65536);
    std::atomic<bool> done{false};
    std::string body;
    std::thread consumer([&] {
        RingBuffer& ring = *r->m_buffer;
        std::vector<char> chunk(20000);
        for (;;)
        {
            ring.waitForData(chunk.size(), std::chrono::milliseconds(100));
            const size_t n = std::min(ring.dataSize(), chunk.size());
            if (n > 0 && ring.read(chunk.data(), n))
                body.append(chunk.data(), n);
            else if (done.load() && ring.dataSize() == 0)
                break;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r->process() && std::chrono::steady_clock::now() < deadline) r->waitForRoom(std::chrono::milliseconds(100));
    done.store(true);
    consumer.join();
    EXPECT_EQ(r->m_responseCode, 200);
    EXPECT_TRUE(body == pattern(0, total)) << body.size() << " bytes";
    EXPECT_EQ(r->m_buffer->maxDataSize(), 65536u);
}

// A growable request keeps every byte only up to the in-memory bound; an
// answer that decodes to more (a small gzip body) ends as a write error.
TEST_F(Streaming, GrowableRingStopsAtTheInMemoryBound)
{
    test_support::TempDir dir;
    const std::string gz = dir.file("zeros.gz");
    ASSERT_EQ(std::system(("head -c " + std::to_string(NetworkRequest::kMaxBodyInMemory + (1 << 20)) +
                           " /dev/zero | gzip -1 -c > " + gz)
                              .c_str()),
              0);
    const std::string compressed = test_support::readFile(gz);
    test_support::LoopbackListener peer;
    ASSERT_TRUE(peer.ok());
    peer.serve([&](test_support::RawSocket& client, const std::string&) {
        client.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(compressed.size()) + "\r\n\r\n");
        client.send(compressed);
    });
    LogCapture log;
    NetworkRequest fetch(connectionTo(peer.url()), peer.url("/z"), 0, 65536, {}, true);
    std::string body = "stale";
    EXPECT_FALSE(fetch.fetchData(body));
    EXPECT_EQ(fetch.m_responseCode, -CURLE_WRITE_ERROR);
    EXPECT_TRUE(body.empty());
    EXPECT_LE(fetch.m_buffer->maxDataSize(), NetworkRequest::kMaxBodyInMemory);
    EXPECT_TRUE(log.contains("is larger than"));
}

TEST_F(Streaming, GrowableRingKeepsEveryByte)
{
    auto r = request("/bytes/200000", 0, 65536, true);
    std::string body;
    ASSERT_TRUE(r->fetchData(body));
    EXPECT_TRUE(body == pattern(0, 200000));
    EXPECT_EQ(r->m_buffer->maxDataSize(), 262144u);
}

TEST_F(Streaming, HttpErrorGivesStatusAndNoBody)
{
    LogCapture log;
    auto r = request("/_b/status=404/bytes/100", 0, 65536, true);
    std::string body = "stale";
    EXPECT_FALSE(r->fetchData(body));
    EXPECT_EQ(r->m_responseCode, 404);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(r->m_buffer->dataSize(), 0u);
    EXPECT_TRUE(log.contains("Network: Failed request for " + server->url() + "/_b/status=404/bytes/100 with response code 404 and 0 bytes."));
}

TEST_F(Streaming, RefusedConnectionGivesMinusSeven)
{
    const int port = test_support::freeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    NetworkRequest r(connectionTo(url), url + "/x", 0, 65536);
    pumpAll(r);
    EXPECT_EQ(r.m_responseCode, -7);
}

TEST_F(Streaming, DroppedConnectionIsAFailureWithoutBody)
{
    auto r = request("/_b/drop=3000/bytes/10000", 0, 65536, true);
    std::string body;
    EXPECT_FALSE(r->fetchData(body));
    EXPECT_EQ(r->m_responseCode, -18);
    EXPECT_TRUE(body.empty()); // a partial body is not the document
}

TEST_F(Streaming, RedirectIsReportedNotFollowed)
{
    auto r = request("/_b/redirect=once/bytes/100", 0);
    pumpAll(*r);
    EXPECT_TRUE(r->redirected());
    EXPECT_EQ(r->m_responseCode, 302);
    EXPECT_EQ(r->redirectUrl(), server->url() + "/bytes/100");
    EXPECT_EQ(r->m_totalSize, 0u);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Streaming, SpeedCapSlowsReception)
{
    // libcurl reads whatever the socket holds in one go (over a megabyte
    // when the pumping thread was held up) and keeps its average under the
    // cap only between those reads. So the body is well over what one such
    // read takes, and sent at 8 MB/s: at the 1 MB/s cap it needs more than
    // 2 s however the threads are scheduled, against 0.5 s uncapped.
    auto r = request("/_b/throttle=8000000/bytes/4000000", 0);
    r->setTransferSpeedLimit(8); // 1000000 bytes per second
    EXPECT_EQ(r->m_speedLimit, 1000000);
    const auto started = std::chrono::steady_clock::now();
    const auto got = pumpAll(*r, std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(got.body == pattern(0, 4000000));
    EXPECT_GT(took, std::chrono::milliseconds(1500));
    EXPECT_LT(r->transferSpeed(), 2000000u);
    NetworkRequest slowest(connectionTo(server->url()), server->url() + "/bytes/1", 0, 65536);
    slowest.setTransferSpeedLimit(1);
    EXPECT_EQ(slowest.m_speedLimit, 125000);
    // Past 17179 Mbps the bytes per second no longer fit 32 bits; a cap
    // that wrapped negative would have lifted the limit altogether.
    slowest.setTransferSpeedLimit(20000);
    EXPECT_EQ(slowest.m_speedLimit, 2500000000);
    slowest.setTransferSpeedLimit(std::numeric_limits<int>::max());
    EXPECT_EQ(slowest.m_speedLimit, int64_t{std::numeric_limits<int>::max()} * 125000);
}

TEST_F(Streaming, TranscodeStreamsChunkedOggOpus)
{
    auto r = request("/audio/:/transcode/universal/start?path=%2Flibrary%2Fmetadata%2F1", 0);
    const auto got = pumpAll(*r);
    EXPECT_EQ(r->m_responseCode, 200);
    EXPECT_TRUE(r->m_sizeMissing);
    ASSERT_GT(got.body.size(), 1000u);
    EXPECT_EQ(got.body.substr(0, 4), "OggS");
    EXPECT_NE(got.body.find("OpusHead"), std::string::npos);
}

namespace
{
class BlockingFetch : public Streaming
{
protected:
    void SetUp() override
    {
        Streaming::SetUp();
        info = std::make_shared<PlayerInfo>();
        info->clientIdentifier("cid");
        info->product("Vantic Test");
    }
    std::shared_ptr<PlayerInfo> info;
};
} // namespace

TEST_F(BlockingFetch, SendsIdentityTokenLastAndAcceptJson)
{
    auto source = std::make_shared<MediaSource>("server://abc/x", "sekrit", "1", std::vector{connectionTo(server->url())});
    const std::string body = NetworkRequest::Fetch(info, source, "/playQueues/7?window=3&center=2", true);
    EXPECT_NE(body.find("\"MediaContainer\""), std::string::npos);
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/playQueues/7");
    EXPECT_EQ(log[0].query.substr(0, 17), "window=3&center=2");
    EXPECT_NE(log[0].query.find("&X-Orvo-Client-Identifier=cid&"), std::string::npos) << log[0].query;
    const std::string tail = "X-Orvo-Token=sekrit&X-Orvo-Version=";
    EXPECT_EQ(log[0].query.substr(log[0].query.size() - tail.size()), tail) << log[0].query;
    EXPECT_EQ(log[0].headers.at("accept"), "application/json");
    EXPECT_EQ(log[0].headers.at("user-agent"), "VANTIC/2.1");
}

TEST_F(BlockingFetch, SingleFailingConnectionGivesUpAtOnce)
{
    auto source = std::make_shared<MediaSource>("server://abc/x", "", "1",
                                                std::vector{connectionTo(server->url() + "/_b/status=500")});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NetworkRequest::Fetch(info, source, "/playQueues/1", true), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
}

TEST_F(BlockingFetch, RetriesOnceOnTheConnectionTheTestFinds)
{
    LogCapture capture;
    // The first connection breaks off its answer; its probe is slow, so the
    // second connection wins the test.
    auto source = std::make_shared<MediaSource>(
        "server://abc/x", "sekrit", "1",
        std::vector{connectionTo(server->url(0) + "/_b/drop=500,headstall=1500"), connectionTo(server->url(1))});
    const std::string body = NetworkRequest::Fetch(info, source, "/bytes/5000", false);
    EXPECT_TRUE(body == pattern(0, 5000)) << body.size() << " bytes"; // replaced, not appended
    // The probes run in parallel, so only the order of the GETs is fixed.
    std::vector<std::string> gets;
    bool probedSecond = false;
    for (const auto& r : server->requests())
    {
        if (r.method == "GET") gets.push_back(r.address);
        if (r.method == "HEAD" && r.address == "127.0.0.2") probedSecond = true;
    }
    EXPECT_EQ(gets, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_TRUE(probedSecond);
    // Logged URLs never show the token.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("sekrit"), std::string::npos) << line.message;
    EXPECT_TRUE(capture.contains("X-Orvo-Token=<token>"));
}

TEST_F(BlockingFetch, GeneralFormSendsMethodHeadersAndBody)
{
    LogCapture capture;
    std::string output;
    int code = 0;
    EXPECT_TRUE(NetworkRequest::Fetch(server->url(), "/bytes/1000", "PUT", {{"X-B", "2"}, {"X-A", "1"}}, "payload",
                                      output, code));
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(output == pattern(0, 1000));
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].body, "payload");
    EXPECT_EQ(log[0].headers.at("x-a"), "1");
    EXPECT_FALSE(capture.contains("Cache: HTTP response code was"));

    EXPECT_FALSE(NetworkRequest::Fetch(server->url(), "/_b/status=401/x", "GET", {}, "", output, code));
    EXPECT_EQ(code, 401);
}

namespace
{
class Tls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test_support::writeFile(root.file("part.bin"), pattern(0, 300000));
        nginx = std::make_unique<NginxServer>(root.path());
        ASSERT_TRUE(nginx->ok());
    }
    void TearDown() override { NetworkRequest::SetCertPath(""); }

    TempDir root;
    std::unique_ptr<NginxServer> nginx;
};
} // namespace

TEST_F(Tls, CaBundleMakesTheServerTrusted)
{
    const std::string url = nginx->httpsUrl() + "/part.bin";
    vantic_set_cert_path(nginx->caPath().c_str());
    EXPECT_EQ(NetworkRequest::GetCertPath(), nginx->caPath());
    NetworkRequest trusted(connectionTo(nginx->httpsUrl()), url, 100000, 1048576);
    const auto got = pumpAll(trusted);
    EXPECT_EQ(trusted.m_responseCode, 206);
    EXPECT_EQ(trusted.m_totalSize, 200000u);
    EXPECT_TRUE(got.body == pattern(100000, 300000));

    vantic_set_cert_path(nullptr);
    EXPECT_EQ(NetworkRequest::GetCertPath(), "");
    NetworkRequest untrusted(connectionTo(nginx->httpsUrl()), url, 0, 1048576);
    const auto none = pumpAll(untrusted);
    EXPECT_EQ(untrusted.m_responseCode, -static_cast<int>(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_TRUE(none.body.empty());
}

TEST_F(Tls, PlainStaticServerHonoursRanges)
{
    NetworkRequest r(connectionTo(nginx->httpUrl()), nginx->httpUrl() + "/part.bin", 299000, 65536);
    const auto got = pumpAll(r);
    EXPECT_EQ(r.m_responseCode, 206);
    EXPECT_EQ(r.m_totalSize, 1000u);
    EXPECT_TRUE(got.body == pattern(299000, 300000));
}

namespace
{
// The process exits while a thread that set the network layer up still
// runs (a reader's detached thread does): libcrypto is not torn down under
// it by an exit handler, and the thread ends cleanly after the exit began.
// Its own process, so that this is the first set-up of the network layer.
TEST(NetworkExitTest, AThreadThatSetUpTheNetworkEndsCleanlyAfterTheExitBegan)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::mutex mutex;
            static std::condition_variable changed;
            static bool ready = false;
            static bool released = false;
            static std::thread thread;
            // Registered before the set-up: it runs after any exit handler
            // the set-up registers.
            std::atexit([] {
                const bool usable = OPENSSL_init_crypto(0, nullptr) == 1; // 0 once cleaned up
                {
                    std::lock_guard lock(mutex);
                    released = true;
                }
                changed.notify_all();
                thread.join();
                std::_Exit(usable ? 0 : 3);
            });
            thread = std::thread([] {
                NetworkRequest::GlobalInit();
                std::unique_lock lock(mutex);
                ready = true;
                changed.notify_all();
                changed.wait(lock, [] { return released; });
            });
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [] { return ready; });
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace

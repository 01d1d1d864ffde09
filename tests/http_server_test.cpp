// The local HTTP server against real clients on loopback: curl and a raw
// socket for byte-exact checks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpConnection.h"
#include "HttpServer.h"
#include "Logger.h"
#include "RawSocket.h"
#include "TestSupport.h"

using test_support::RawSocket;
using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;
using test_support::waitUntil;
using test_support::writeFile;

namespace
{
// Log lines the engine wrote during a test.
struct LogSink
{
    static std::mutex mutex; // guards lines
    static std::vector<std::string> lines;
    static void callback(LogLevel, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message);
    }
    static size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }
};
std::mutex LogSink::mutex;
std::vector<std::string> LogSink::lines;

// A server whose callback queues every request for the test to answer.
class HttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(LogSink::mutex);
            LogSink::lines.clear();
        }
        Logger::GetShared()->setCallback(LogSink::callback);
        m_server.setCallback(
            [this](const std::shared_ptr<AsyncHttpRequest>& request, void*) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_methods.push_back(request->request()->method());
                    m_requests.push_back(request);
                }
                m_condition.notify_all();
                if (m_onRequest) m_onRequest(request);
            },
            nullptr);
    }
    void TearDown() override { m_server.stop(); }

    int start()
    {
        m_port = m_server.start(0);
        return m_port;
    }

    std::shared_ptr<AsyncHttpRequest> next(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, timeout, [this] { return !m_requests.empty(); })) return nullptr;
        auto request = m_requests.front();
        m_requests.pop_front();
        return request;
    }

    // The methods of the requests seen so far.
    std::vector<std::string> methods()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_methods;
    }

    std::string url(const std::string& path = "/x") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // curl in the background; the result arrives when curl ends.
    std::future<test_support::CommandResult> curl(const std::string& args)
    {
        const std::string command = "curl -s --max-time 10 " + args;
        return std::async(std::launch::async, [command] { return runCommand(command); });
    }

    HttpServer m_server;
    int m_port = -1;
    std::function<void(const std::shared_ptr<AsyncHttpRequest>&)> m_onRequest;
    std::mutex m_mutex; // guards m_requests, m_methods
    std::condition_variable m_condition;
    std::deque<std::shared_ptr<AsyncHttpRequest>> m_requests;
    std::vector<std::string> m_methods;
};

TEST_F(HttpServerTest, StartsOnAFreePortOnceAndRefusesATakenPort)
{
    const int port = start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(m_server.start(0), port);

    HttpServer other;
    EXPECT_EQ(other.start(port), -1);
    EXPECT_EQ(LogSink::count("HTTP: Failed to setup listener on port " + std::to_string(port) + "."), 1u);
    EXPECT_EQ(other.start(-5), -1);

    m_server.stop();
    m_server.stop();
    // A stopped server can start again.
    EXPECT_GT(start(), 0);
}

// A child process the host starts must not inherit the listener or a
// client's connection.
TEST_F(HttpServerTest, ListenerAndConnectionsAreClosedOnExec)
{
    const int port = start();
    ASSERT_GT(port, 0);
    RawSocket client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_NE(next(), nullptr);

    size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind("socket:", 0) != 0) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) continue; // the directory's own descriptor, gone
        ++sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "socket descriptor " << fd << " (" << target << ")";
    }
    // The listener, the accepted connection and the client at least.
    EXPECT_GE(sockets, 3u);
}

TEST_F(HttpServerTest, ServesIpv4AndIpv6OnOnePort)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        request->complete(200, {}, AsyncHttpRequest::AddressAsText(request->getRemoteAddress()), false, false);
    };
    ASSERT_GT(start(), 0);
    EXPECT_EQ(curl(url()).get().output, "127.0.0.1");
    RawSocket v6(m_port, true);
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback";
    v6.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = v6.readAll();
    EXPECT_NE(answer.find("0000:0000:0000:0000:0000:0000:0000:0001"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, IdsCountUpAcrossServersAndOnlyFiveMethodsAreRouted)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        request->complete(200, {}, std::to_string(request->id()), false, false);
    };
    ASSERT_GT(start(), 0);
    std::vector<int64_t> ids;
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"})
        ids.push_back(std::stoll(curl(std::string("-X ") + method + " " + url()).get().output));
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));

    // PATCH reaches no callback; the connection is closed without an answer.
    const auto patch = curl("-X PATCH " + url()).get();
    EXPECT_EQ(patch.output, "");
    EXPECT_EQ(methods().size(), 5u);

    m_server.stop();
    ASSERT_GT(start(), 0);
    EXPECT_EQ(std::stoll(curl(url()).get().output), ids.back() + 1);
}

struct StatusCase
{
    int status;
    const char* line;
    bool body; // HTTP allows a body (and its length) with this status
};

class HttpStatusTest : public HttpServerTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(HttpStatusTest, WritesStatusLineHeadersInNameOrderAndLength)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    ASSERT_TRUE(client.ok());
    client.send("GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    request->complete(GetParam().status, {{"Zeta", "z"}, {"Alpha", "a"}, {"X-Mid", "m"}}, "hello", false, false);
    EXPECT_EQ(client.readAll(), std::string(GetParam().line) + "\r\nAlpha: a\r\nX-Mid: m\r\nZeta: z\r\n" +
                                    (GetParam().body ? "Content-Length: 5\r\n\r\nhello" : "\r\n"));
}

// Statuses HTTP cannot carry become 500; 1xx, 204 and 304 go out without a
// length or body.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         ::testing::Values(StatusCase{200, "HTTP/1.1 200 OK", true},
                                           StatusCase{201, "HTTP/1.1 201 NOT OK", true},
                                           StatusCase{404, "HTTP/1.1 404 NOT OK", true},
                                           StatusCase{500, "HTTP/1.1 500 NOT OK", true},
                                           StatusCase{599, "HTTP/1.1 599 NOT OK", true},
                                           StatusCase{0, "HTTP/1.1 500 NOT OK", true},
                                           StatusCase{-7, "HTTP/1.1 500 NOT OK", true},
                                           StatusCase{99, "HTTP/1.1 500 NOT OK", true},
                                           StatusCase{600, "HTTP/1.1 500 NOT OK", true},
                                           StatusCase{100, "HTTP/1.1 100 NOT OK", false},
                                           StatusCase{204, "HTTP/1.1 204 NOT OK", false},
                                           StatusCase{304, "HTTP/1.1 304 NOT OK", false}),
                         [](const auto& info) {
                             const int status = info.param.status;
                             return (status < 0 ? "Minus" : "Status") + std::to_string(status < 0 ? -status : status);
                         });

TEST_F(HttpServerTest, BodylessStatusKeptOpenSendsNoPieces)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    request->complete(204, {}, "first", true, false);
    request->sendData("more");
    request->sendData("");
    client.send("GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto second = next();
    ASSERT_TRUE(second);
    second->complete(200, {}, "two", false, false);
    EXPECT_EQ(client.readAll(), "HTTP/1.1 204 NOT OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
}

TEST_F(HttpServerTest, RefusesHeadersThatWouldSplitTheResponseOrDoubleItsFraming)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    request->complete(200,
                      {{"Bad\r\nName", "v"},
                       {"Evil", "v\r\nX-Injected: 1"},
                       {"content-length", "999"},
                       {"Transfer-Encoding", "chunked"},
                       {"Spaced Name", "v"},
                       {"Semi;colon", "v"},
                       {"Paren(s)", "v"},
                       {"Quote\"d", "v"},
                       {"Slash/ed", "v"},
                       {"", "v"},
                       {"Good", "yes"}},
                      "ok", false, false);
    EXPECT_EQ(client.readAll(), "HTTP/1.1 200 OK\r\nGood: yes\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(HttpServerTest, KeptOpenAnswerComesInPiecesEndedByAnEmptyPiece)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    request->complete(200, {{"Content-Type", "text/plain"}}, "first", true, false);
    EXPECT_NE(client.readUntil("first\r\n").find("5\r\nfirst\r\n"), std::string::npos);
    EXPECT_TRUE(request->sendData("second"));
    request->complete(200, {{"Ignored", "1"}}, "-third", true, false); // no second head
    EXPECT_TRUE(request->sendData(""));
    const std::string answer = client.readUntil("0\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nfirst\r\n6\r\nsecond\r\n6\r\n-third\r\n0\r\n\r\n");
    // Answers after the end write nothing; the connection serves the next request.
    request->sendData("late");
    client.send("GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto second = next();
    ASSERT_TRUE(second);
    second->complete(200, {}, "two", false, false);
    EXPECT_EQ(client.readAll().substr(answer.size()), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");

    // curl sees the pieces as one body.
    auto result = curl(url());
    auto third = next();
    ASSERT_TRUE(third);
    third->complete(200, {}, "a", true, false);
    third->sendData("b");
    third->sendData("c");
    third->sendData("");
    EXPECT_EQ(result.get().output, "abc");
}

TEST_F(HttpServerTest, ClientThatLeavesAbortsTheRequest)
{
    m_server.setIdleTimeout(std::chrono::milliseconds(300));
    ASSERT_GT(start(), 0);
    {
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto request = next();
        ASSERT_TRUE(request);
        client.close();
        EXPECT_TRUE(waitUntil([&] { return !request->sendData("x"); }));
        request->complete(200, {}, "late", false, false); // dropped
    }
    {
        // Nobody answers: the idle timeout closes the connection and aborts.
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto request = next();
        ASSERT_TRUE(request);
        EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
        EXPECT_TRUE(waitUntil([&] { return !request->sendData("x"); }));
    }
    {
        // A kept-open answer is not timed out.
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto request = next();
        ASSERT_TRUE(request);
        request->complete(200, {}, "open", true, false);
        EXPECT_FALSE(client.waitClosed(std::chrono::milliseconds(800)));
        EXPECT_TRUE(request->sendData("more"));
        EXPECT_NE(client.readUntil("more").find("more"), std::string::npos);
    }
}

// Clients that keep a request open or go quiet on purpose.
struct RawExchangeCase
{
    const char* name;
    const char* request;
    bool halfClose;      // the client ends its sending side after the request
    const char* answer;  // the whole answer to the first request
    bool staysOpen;      // a second request on the connection is answered too
};

class HttpRawExchangeTest : public HttpServerTest, public ::testing::WithParamInterface<RawExchangeCase>
{
};

TEST_P(HttpRawExchangeTest, AnswersAndKeepsOrEndsTheConnection)
{
    const RawExchangeCase& c = GetParam();
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    ASSERT_TRUE(client.ok());
    client.send(c.request);
    if (c.halfClose) client.shutdownWrite();
    auto request = next();
    ASSERT_TRUE(request);
    if (c.halfClose)
    {
        // Let the end of the client's side arrive before the answer does.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    request->complete(200, {}, "ok", false, false);
    const std::string answer = client.readUntil("\r\n\r\nok");
    EXPECT_EQ(answer, c.answer);
    if (!c.staysOpen)
    {
        EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
        return;
    }
    client.send("GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto second = next();
    ASSERT_TRUE(second);
    second->complete(200, {}, "two", false, false);
    EXPECT_EQ(client.readAll().substr(answer.size()), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HttpRawExchangeTest,
    ::testing::Values(
        RawExchangeCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
                        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
        RawExchangeCase{"Http10", "GET / HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                        false},
        RawExchangeCase{"HalfCloseAfterRequest", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        RawExchangeCase{"HalfCloseAfterPost", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", true,
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A head that trickles in is cut off at the head deadline, though each byte
// keeps the idle timeout away; a client that sends nothing meets the idle
// timeout.
struct SlowClientCase
{
    const char* name;
    const char* drip; // sent a byte at a time, 50 ms apart, while open
};

class HttpSlowClientTest : public HttpServerTest, public ::testing::WithParamInterface<SlowClientCase>
{
};

TEST_P(HttpSlowClientTest, IsClosedWithoutAnAnswer)
{
    m_server.setIdleTimeout(std::chrono::milliseconds(1000));
    m_server.setHeadTimeout(std::chrono::milliseconds(400));
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    ASSERT_TRUE(client.ok());
    const std::string drip = GetParam().drip;
    bool closed = false;
    // Ten seconds of dripping at most: far past both limits.
    for (int i = 0; i < 200 && !closed; ++i)
    {
        if (!drip.empty()) client.send(std::string(1, drip[static_cast<size_t>(i) % drip.size()]));
        closed = client.waitClosed(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(methods().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clients, HttpSlowClientTest,
                         ::testing::Values(SlowClientCase{"Silent", ""},
                                           SlowClientCase{"TricklingHead", "GET / HTTP/1.1\r\nX-Slow: aaaaaaaa"},
                                           SlowClientCase{"EndlessHeaderLine", "X"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, ConnectionsPastTheCapAreClosedUntilOneEnds)
{
    // A client that closes while its request waits is let go of at the idle
    // timeout.
    m_server.setIdleTimeout(std::chrono::milliseconds(500));
    m_server.setMaxConnections(3);
    ASSERT_GT(start(), 0);
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < 3; ++i)
    {
        held.push_back(std::make_unique<RawSocket>(m_port));
        held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(next());
    }
    RawSocket refused(m_port);
    EXPECT_TRUE(refused.waitClosed(std::chrono::seconds(5)));
    EXPECT_GE(LogSink::count("connections open; refusing more."), 1u);

    held[0]->close();
    // Once the server has seen the close, a new client is served again.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt)
    {
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto request = next(std::chrono::milliseconds(200));
        if (!request) continue;
        request->complete(200, {}, "in", false, false);
        served = client.readAll().find("\r\n\r\nin") != std::string::npos;
    }
    EXPECT_TRUE(served);
}

// Clients that ended their side while the host had not answered yet: a
// closed client and a half-closed one look alike, so both wait, but apart
// from the cap on open connections.
class HttpEndedClientTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        m_server.setIdleTimeout(std::chrono::seconds(60)); // far past every wait here
    }

    // A client whose request has reached the host, tried again while the
    // server still refuses (it has not seen the end of the one before).
    std::unique_ptr<RawSocket> connectTaken(std::shared_ptr<AsyncHttpRequest>& request,
                                            const std::string& path = "/")
    {
        std::unique_ptr<RawSocket> client;
        const bool taken = waitUntil(
            [&] {
                client = std::make_unique<RawSocket>(m_port);
                client->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
                request = next(std::chrono::milliseconds(200));
                return request != nullptr;
            },
            std::chrono::seconds(5));
        if (!taken) return nullptr;
        return client;
    }
};

TEST_F(HttpEndedClientTest, ClientsThatEndedTheirSideDoNotLockNewOnesOut)
{
    m_server.setMaxConnections(3);
    ASSERT_GT(start(), 0);
    std::shared_ptr<AsyncHttpRequest> halfClosedRequest;
    auto halfClosed = connectTaken(halfClosedRequest);
    ASSERT_TRUE(halfClosed);
    halfClosed->shutdownWrite();
    // Five more than the cap leaves room for, each closed with its request
    // still waiting for the host.
    std::vector<std::shared_ptr<AsyncHttpRequest>> abandoned;
    for (int i = 0; i < 5; ++i)
    {
        std::shared_ptr<AsyncHttpRequest> request;
        auto client = connectTaken(request);
        ASSERT_TRUE(client) << "client " << i << " locked out";
        client->close();
        abandoned.push_back(request);
    }
    std::shared_ptr<AsyncHttpRequest> fresh;
    auto client = connectTaken(fresh);
    ASSERT_TRUE(client);
    fresh->complete(200, {}, "fresh", false, false);
    EXPECT_NE(client->readUntil("\r\n\r\nfresh").find("\r\n\r\nfresh"), std::string::npos);

    // The half-closed client still hears its answer, then the end.
    halfClosedRequest->complete(200, {}, "late answer", false, false);
    EXPECT_EQ(halfClosed->readAll(), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nlate answer");
    EXPECT_TRUE(halfClosed->waitClosed(std::chrono::seconds(5)));
    for (auto& request : abandoned) request->complete(200, {}, "nobody", false, false);
}

TEST_F(HttpEndedClientTest, PastTheirOwnBoundTheOldestIsClosed)
{
    // One open connection at a time: the next client is taken only once the
    // server has seen the end of the one before, so the order is known.
    m_server.setMaxConnections(1);
    m_server.setMaxHalfClosed(2);
    ASSERT_GT(start(), 0);
    const int before = HttpConnection::LiveCount();
    std::vector<std::shared_ptr<AsyncHttpRequest>> requests(3);
    for (auto& request : requests)
    {
        auto client = connectTaken(request);
        ASSERT_TRUE(client);
        client->close();
    }
    // The third end is seen once a fourth client is taken.
    std::shared_ptr<AsyncHttpRequest> fourth;
    auto client = connectTaken(fourth);
    ASSERT_TRUE(client);
    EXPECT_TRUE(waitUntil([&] { return HttpConnection::LiveCount() <= before + 3; }))
        << HttpConnection::LiveCount() - before << " connections alive";
    EXPECT_FALSE(requests[0]->sendData("x"));
    EXPECT_TRUE(requests[1]->sendData("x"));
    EXPECT_TRUE(requests[2]->sendData("x"));
    EXPECT_EQ(LogSink::count("clients that ended their side; closing the oldest."), 1u);
    fourth->complete(200, {}, "", false, false);
}

TEST_F(HttpEndedClientTest, HalfCloseWhileTheAnswerIsStillGoingOutGetsItWhole)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port, false, 65536); // a small window: the answer waits for the client
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    const std::string body(16u << 20, 'b');
    request->complete(200, {}, body, false, false);
    ASSERT_TRUE(waitUntil([&] { return client.queued() > 0; }));
    // The server's next read finds the end of the client's side while most
    // of the answer still waits for the socket.
    client.shutdownWrite();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string answer = client.readAll(std::chrono::seconds(20));
    EXPECT_EQ(answer.size(), head.size() + body.size());
    EXPECT_TRUE(answer == head + body);
    EXPECT_FALSE(client.ok()); // the server closed once it was out
}

// The socket of a client that has ended its side reports its hang-up: the
// connection goes at once, long before the idle timeout.
struct HangUpCase
{
    const char* name;
    bool halfCloseThenReset; // else the client closes and the host writes a piece
};

class HttpHangUpTest : public HttpEndedClientTest, public ::testing::WithParamInterface<HangUpCase>
{
};

TEST_P(HttpHangUpTest, ReleasesTheConnectionAtOnce)
{
    m_server.setMaxConnections(1);
    ASSERT_GT(start(), 0);
    const int before = HttpConnection::LiveCount();
    std::shared_ptr<AsyncHttpRequest> request;
    auto client = connectTaken(request);
    ASSERT_TRUE(client);
    if (GetParam().halfCloseThenReset)
        client->shutdownWrite();
    else
        client->close();
    // A second client is taken once the server has seen that end.
    std::shared_ptr<AsyncHttpRequest> probe;
    auto probeClient = connectTaken(probe, "/probe");
    ASSERT_TRUE(probeClient);
    probe->complete(200, {{"Connection", "close"}}, "", false, false);
    probeClient->close();
    probe.reset();
    if (GetParam().halfCloseThenReset)
        client->reset();
    else
        request->complete(200, {}, "first piece", true, false); // the gone client answers it with a reset
    EXPECT_TRUE(waitUntil([&] { return HttpConnection::LiveCount() <= before; }, std::chrono::seconds(5)))
        << HttpConnection::LiveCount() - before << " connections alive";
    EXPECT_FALSE(request->sendData("x"));
}

INSTANTIATE_TEST_SUITE_P(Ends, HttpHangUpTest,
                         ::testing::Values(HangUpCase{"HalfCloseThenReset", true},
                                           HangUpCase{"ClosedThenWrittenTo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, ClientThatDoesNotReadIsDroppedOnceItsQueueIsFull)
{
    ASSERT_GT(start(), 0);
    RawSocket client(m_port, false, 16384);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    request->complete(200, {}, "first", true, false);
    const std::string piece(1 << 20, 'p');
    int accepted = 0;
    // Socket buffers and the queue hold some MiB; 512 pieces is far beyond.
    while (accepted < 512 && request->sendData(piece)) ++accepted;
    EXPECT_LT(accepted, 512);
    EXPECT_TRUE(waitUntil([&] { return !request->sendData(piece); }));
    // Logged once; the loop and the host may both see the full queue in the
    // same moment, which gives a second line at most.
    EXPECT_GE(LogSink::count("HTTP: Client is not reading; closing its connection"), 1u);
    EXPECT_LE(LogSink::count("HTTP: Client is not reading; closing its connection"), 2u);
    EXPECT_TRUE(client.waitClosed(std::chrono::seconds(10)));
}

TEST_F(HttpServerTest, RequestsTheClientLeftLetGoOfTheirConnections)
{
    m_server.setIdleTimeout(std::chrono::milliseconds(300));
    ASSERT_GT(start(), 0);
    const int before = HttpConnection::LiveCount();
    std::vector<std::shared_ptr<AsyncHttpRequest>> held; // as the host's map holds them
    for (int i = 0; i < 20; ++i)
    {
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        held.push_back(next());
        ASSERT_TRUE(held.back());
    }
    EXPECT_TRUE(waitUntil([&] { return HttpConnection::LiveCount() <= before; }))
        << HttpConnection::LiveCount() - before << " connections still held";
    for (auto& request : held)
    {
        EXPECT_FALSE(request->sendData("late"));
        request->complete(200, {}, "late", false, false);
    }
}

TEST_F(HttpServerTest, AcceptFailuresBackOffAndAreLoggedRarely)
{
    // UndefinedBehaviorSanitizer's type checks open a pipe to probe memory;
    // with every descriptor taken they fail and report types as invalid (a
    // quarter of the runs, code unchanged).
    if (std::string(VANTIC_SANITIZE) == "address")
        GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes all of";
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        request->complete(200, {}, "back", false, false);
    };
    ASSERT_GT(start(), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor taken but one, which the client's socket takes: the
    // server then cannot accept it.
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
        fillers.push_back(fd);
    if (!fillers.empty())
    {
        close(fillers.back());
        fillers.pop_back();
    }
    auto client = std::make_unique<RawSocket>(m_port);
    const bool connected = client->ok();
    if (connected) client->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the window the failures are counted in
    const size_t failures = LogSink::count("HTTP: Accept failed: ");
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 2u);
    // Descriptors are back: the waiting client is served.
    EXPECT_NE(client->readAll(std::chrono::seconds(10)).find("\r\n\r\nback"), std::string::npos);
}

TEST_F(HttpServerTest, AnswersFromInsideTheCallbackAndFromOtherThreads)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        if (request->request()->url() == "/now") request->complete(200, {}, "now", false, false);
    };
    ASSERT_GT(start(), 0);
    auto atOnce = curl(url("/now"));
    EXPECT_EQ(atOnce.get().output, "now");
    next();

    std::vector<std::future<test_support::CommandResult>> results;
    for (int i = 0; i < 4; ++i) results.push_back(curl(url("/later")));
    std::vector<std::thread> answerers;
    for (int i = 0; i < 4; ++i)
    {
        auto request = next();
        ASSERT_TRUE(request);
        answerers.emplace_back([request] { request->complete(200, {}, "later", false, false); });
    }
    for (auto& t : answerers) t.join();
    for (auto& r : results) EXPECT_EQ(r.get().output, "later");
}

// Requests sent in one go on one connection, answered as the host may: at
// once from the callback, from another thread, or in pieces. The answers of a
// turn of the loop go out together, and the connection reads again only after
// them; nothing may be lost, doubled or reordered on the way.
enum class AnswerWay
{
    InCallback,
    OtherThread,
    PiecesInCallback
};

struct PipelineCase
{
    const char* name;
    AnswerWay way;
    int requests;
};

class HttpPipelineTest : public HttpServerTest, public ::testing::WithParamInterface<PipelineCase>
{
};

TEST_P(HttpPipelineTest, AnswersEveryRequestInOrder)
{
    const PipelineCase& c = GetParam();
    m_onRequest = [way = c.way](const std::shared_ptr<AsyncHttpRequest>& request) {
        const std::string path = request->request()->url();
        if (way == AnswerWay::InCallback) request->complete(200, {}, "body" + path, false, false);
        if (way == AnswerWay::PiecesInCallback)
        {
            request->complete(200, {}, "a" + path, true, false);
            request->sendData("b" + path);
            request->sendData(std::string());
        }
    };
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    ASSERT_TRUE(client.ok());
    std::string all;
    std::string expected;
    for (int i = 0; i < c.requests; ++i)
    {
        const std::string path = "/" + std::to_string(i);
        all += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (c.way == AnswerWay::PiecesInCallback)
        {
            const std::string a = "a" + path, b = "b" + path;
            expected += "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::to_string(a.size()) + "\r\n" + a +
                        "\r\n" + std::to_string(b.size()) + "\r\n" + b + "\r\n0\r\n\r\n";
        }
        else
        {
            const std::string body = "body" + path;
            expected += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
    }
    ASSERT_TRUE(client.send(all));
    if (c.way == AnswerWay::OtherThread)
    {
        // The next request is parsed only once this one is answered.
        for (int i = 0; i < c.requests; ++i)
        {
            auto request = next();
            ASSERT_TRUE(request);
            const std::string body = "body/" + std::to_string(i);
            std::thread([request, body] { request->complete(200, {}, body, false, false); }).join();
        }
    }
    EXPECT_EQ(client.readAtLeast(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, HttpPipelineTest,
                         ::testing::Values(PipelineCase{"InCallback", AnswerWay::InCallback, 20},
                                           PipelineCase{"OtherThread", AnswerWay::OtherThread, 5},
                                           PipelineCase{"PiecesInCallback", AnswerWay::PiecesInCallback, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host answers inside its callback while another thread stops the
// server: the answer was given before the stop, so the client gets it.
TEST_F(HttpServerTest, AnswerGivenAsTheServerStopsStillArrives)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        request->complete(200, {}, "bye", false, false);
        // Still inside the callback when the stop's close is queued.
        EXPECT_TRUE(waitUntil([] { return LogSink::count("HTTP: stop() — port") > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    ASSERT_GT(start(), 0);
    RawSocket client(m_port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(next());
    m_server.stop();
    EXPECT_EQ(client.readAll(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye");
}

TEST_F(HttpServerTest, StopWithWaitingRequestsClosesThemAndLaterAnswersAreDropped)
{
    ASSERT_GT(start(), 0);
    std::vector<std::future<test_support::CommandResult>> results;
    for (int i = 0; i < 3; ++i) results.push_back(curl(url()));
    std::vector<std::shared_ptr<AsyncHttpRequest>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(next());
    RawSocket idle(m_port); // one more connection, no request
    ASSERT_TRUE(waitUntil([&] { return idle.ok(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto began = std::chrono::steady_clock::now();
    m_server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    EXPECT_EQ(LogSink::count("HTTP: stop() — deferred close of 4 socket(s) + listener"), 1u);
    EXPECT_EQ(LogSink::count("HTTP: Done serving."), 1u);
    for (auto& r : results) EXPECT_EQ(r.get().output, "");
    for (auto& request : waiting)
    {
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->sendData("x"));
        request->complete(200, {}, "late", false, false);
        request->streamFile("/nonexistent", {}, [] {});
    }
    EXPECT_TRUE(idle.waitClosed(std::chrono::seconds(2)));
}

TEST(HttpAddress, AddressAsText)
{
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(AsyncHttpRequest::AddressAsText({}), "");
    EXPECT_EQ(AsyncHttpRequest::AddressAsText(Bytes{10, 0, 0, 255}), "10.0.0.255");
    EXPECT_EQ(AsyncHttpRequest::AddressAsText(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 5}),
              "192.168.1.5");
    EXPECT_EQ(AsyncHttpRequest::AddressAsText(Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
              "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(AsyncHttpRequest::AddressAsText(Bytes{1, 2, 3}), "");
}

// ---------------------------------------------------------------- file answers

// Descriptors of this process open on the path.
size_t openDescriptorsOn(const std::string& path)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == path) ++count;
    }
    return count;
}

class HttpFileTest : public HttpServerTest
{
protected:
    std::string makeFile(const std::string& name, size_t size)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
        writeFile(m_dir.file(name), data);
        return m_dir.file(name);
    }

    // Serves the file for the next request; returns how often the completion ran.
    std::shared_ptr<std::atomic<int>> serveNext(const std::string& path, const HttpHeaders& headers = {})
    {
        auto completed = std::make_shared<std::atomic<int>>(0);
        auto request = next();
        EXPECT_TRUE(request);
        if (request) request->streamFile(path, headers, [completed] { ++*completed; });
        return completed;
    }

    TempDir m_dir;
};

TEST_F(HttpFileTest, SendsTheFileWithItsLengthAndTheDefaultContentType)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("one.bin", 1048576 + 123);
    const std::string out = m_dir.file("out.bin");
    auto result = curl("-D " + shellQuote(m_dir.file("head.txt")) + " -o " + shellQuote(out) + " " + url());
    auto completed = serveNext(path, {{"X-Extra", "1"}});
    EXPECT_EQ(result.get().exitCode, 0);
    EXPECT_EQ(test_support::readFile(out), test_support::readFile(path));
    EXPECT_EQ(test_support::readFile(m_dir.file("head.txt")),
              "HTTP/1.1 200 OK\r\nX-Extra: 1\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: 1048699\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
}

struct ContentTypeCase
{
    const char* name;
    const char* value;
    const char* expectedHead;
};

class HttpFileTypeTest : public HttpFileTest, public ::testing::WithParamInterface<ContentTypeCase>
{
};

TEST_P(HttpFileTypeTest, HostContentTypeInAnyCaseReplacesTheDefault)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("t.bin", 10);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    serveNext(path, {{GetParam().name, GetParam().value}});
    const std::string answer = client.readAll();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4), GetParam().expectedHead);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFileTypeTest,
    ::testing::Values(
        ContentTypeCase{"Content-Type", "image/jpeg",
                        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n"},
        ContentTypeCase{"content-type", "image/png",
                        "HTTP/1.1 200 OK\r\ncontent-type: image/png\r\nContent-Length: 10\r\n\r\n"},
        ContentTypeCase{"Content-Length", "5",
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\n"}),
    [](const auto& info) { return std::string(info.index == 0 ? "Exact" : info.index == 1 ? "LowerCase" : "Framing"); });

TEST_F(HttpFileTest, MissingFileGetsThe404PageAndEmptyFileAnEmptyAnswer)
{
    ASSERT_GT(start(), 0);
    {
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto completed = serveNext(m_dir.file("missing"));
        EXPECT_EQ(client.readAll(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                                    "Content-Length: 20\r\n\r\n<b>404 Not Found</b>");
        EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
    }
    {
        // A directory opens but is no file to send.
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        serveNext(m_dir.path());
        EXPECT_NE(client.readAll().find("404 Not Found"), std::string::npos);
    }
    {
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto completed = serveNext(makeFile("empty", 0));
        EXPECT_EQ(client.readAll(),
                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
    }
}

// Paths that open as something other than a regular file: none may block the
// host's thread or the server's loop, and each gets the 404 page.
struct NotAFileCase
{
    const char* name;
    std::string (*make)(TempDir& dir);
};

class HttpNotAFileTest : public HttpFileTest, public ::testing::WithParamInterface<NotAFileCase>
{
};

TEST_P(HttpNotAFileTest, GetsThe404PageWithoutStallingAnyone)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        if (request->request()->url() == "/other") request->complete(200, {}, "other", false, false);
    };
    ASSERT_GT(start(), 0);
    const std::string path = GetParam().make(m_dir);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    auto completed = std::make_shared<std::atomic<int>>(0);
    auto answered = std::async(std::launch::async,
                               [&] { request->streamFile(path, {}, [completed] { ++*completed; }); });
    const bool returned = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned)
    {
        // Release a reader stuck on the FIFO, so the test ends.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    ASSERT_TRUE(returned) << "streamFile blocked the calling thread";
    EXPECT_EQ(curl(url("/other")).get().output, "other");
    EXPECT_EQ(client.readAll(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                                "Content-Length: 20\r\n\r\n<b>404 Not Found</b>");
    EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Paths, HttpNotAFileTest,
                         ::testing::Values(NotAFileCase{"FifoWithoutWriter",
                                                        [](TempDir& dir) {
                                                            const std::string path = dir.file("fifo");
                                                            mkfifo(path.c_str(), 0600);
                                                            return path;
                                                        }},
                                           NotAFileCase{"CharacterDevice",
                                                        [](TempDir&) { return std::string("/dev/zero"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpFileTest, SlowClientGetsEveryByteOnceInOrder)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("big.bin", 8 * 1048576);
    const std::string original = test_support::readFile(path);
    {
        // A client with a small window that reads nothing until its window has
        // been shut for a while: the server's socket must push back, whatever
        // the speed of either side.
        RawSocket client(m_port, false, 16384);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto completed = serveNext(path);
        size_t last = 0;
        int stable = 0;
        for (int i = 0; i < 200 && stable < 3; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t now = client.queued();
            stable = now > 0 && now == last ? stable + 1 : 0;
            last = now;
        }
        const std::string answer = client.readAll(std::chrono::seconds(30));
        ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
        EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == original);
        EXPECT_GT(LogSink::count("Http: Streaming file is writable at offset"), 0u);
        EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
    }
    // curl at a limited rate gets the same bytes.
    const std::string out = m_dir.file("slow.bin");
    auto result = curl("--limit-rate 40M -o " + shellQuote(out) + " " + url());
    auto completed = serveNext(path);
    EXPECT_EQ(result.get().exitCode, 0);
    EXPECT_TRUE(test_support::readFile(out) == original);
    EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
}

TEST_F(HttpFileTest, StopRightAfterTheLastByteStillCompletesAndReleasesTheRequest)
{
    // The client has the whole answer and the server stops at once: the
    // completion has run and nothing holds the request any more.
    const std::string path = makeFile("small.bin", 10);
    for (int round = 0; round < 20; ++round)
    {
        ASSERT_GT(start(), 0);
        RawSocket client(m_port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto request = next();
        ASSERT_TRUE(request);
        auto completed = std::make_shared<std::atomic<int>>(0);
        request->streamFile(path, {}, [completed] { ++*completed; });
        std::weak_ptr<AsyncHttpRequest> watch = request;
        request.reset();
        EXPECT_NE(client.readAll().find("Content-Length: 10\r\n"), std::string::npos);
        m_server.stop();
        EXPECT_EQ(*completed, 1) << "round " << round;
        EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "round " << round;
    }
}

TEST_F(HttpFileTest, ClientKilledMidStreamEndsTheReaderWithoutCompletion)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("huge.bin", 64 * 1048576);
    auto result = curl("--limit-rate 2M --max-time 0.5 -o /dev/null " + url());
    auto completed = serveNext(path);
    EXPECT_NE(result.get().exitCode, 0);
    EXPECT_TRUE(waitUntil([] { return LogSink::count("Http: Aborting streaming file.") == 1; }));
    EXPECT_TRUE(waitUntil([] { return LogSink::count("Http: Destroying file streamer.") == 1; }));
    EXPECT_EQ(*completed, 0);
}

TEST_F(HttpFileTest, FileThatShrinksWhileSentClosesTheConnectionShort)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("shrink.bin", 8 * 1048576);
    // A small window, so the server cannot have sent the whole file when it
    // shrinks.
    RawSocket client(m_port, false, 16384);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto completed = serveNext(path);
    client.readUntil("\r\n\r\n");
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    const std::string answer = client.readAll();
    EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
    EXPECT_LT(answer.size(), 8u * 1048576);
    EXPECT_EQ(*completed, 0);
    EXPECT_TRUE(waitUntil([&] { return openDescriptorsOn(path) == 0; }));
    EXPECT_EQ(LogSink::count("ended before its announced length"), 1u);
}

TEST_F(HttpFileTest, FileThatGrowsWhileSentSendsTheAnnouncedLength)
{
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("grow.bin", 1048576);
    const std::string original = test_support::readFile(path);
    FILE* appender = fopen(path.c_str(), "ab");
    ASSERT_TRUE(appender);
    RawSocket client(m_port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto completed = serveNext(path);
    const std::string more(4 * 1048576, 'G');
    fwrite(more.data(), 1, more.size(), appender);
    fclose(appender);
    const std::string answer = client.readAll();
    const size_t body = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_TRUE(answer.substr(body) == original);
    EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
}

// A file answer followed by a second request on the same connection, sent
// together: the file comes byte for byte with its length, then the next
// answer, whatever the file's size and however slowly the client reads.
struct FileOnKeptConnectionCase
{
    const char* name;
    size_t size;
    int receiveBuffer; // > 0: a small window, so the client reads in small pieces
};

class HttpFileKeepAliveTest : public HttpFileTest, public ::testing::WithParamInterface<FileOnKeptConnectionCase>
{
};

TEST_P(HttpFileKeepAliveTest, FileArrivesWholeThenTheNextRequestIsAnswered)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        if (request->request()->url() == "/next") request->complete(200, {}, "after the file", false, false);
    };
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("file.bin", GetParam().size);
    // Made before the request goes out, so the client reads from the start: a
    // client that stops reading for seconds is the slow-client case above.
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(GetParam().size) + "\r\n\r\n" + test_support::readFile(path) +
                                 "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nafter the file";
    RawSocket client(m_port, false, GetParam().receiveBuffer);
    client.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto completed = serveNext(path);
    const std::string answer = client.readAtLeast(expected.size(), std::chrono::seconds(60));
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected);
    EXPECT_TRUE(waitUntil([&] { return *completed == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Files, HttpFileKeepAliveTest,
                         ::testing::Values(FileOnKeptConnectionCase{"Empty", 0, 0},
                                           FileOnKeptConnectionCase{"Large", 40u * 1048576, 0},
                                           FileOnKeptConnectionCase{"SmallPiecesToASmallWindow", 8u * 1048576, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file answer that cannot go on lets go of its file at once, even while the
// host still holds the request, and the server goes on.
struct FileCutShortCase
{
    const char* name;
    bool stopServer; // else the client goes away
};

class HttpFileCutShortTest : public HttpFileTest, public ::testing::WithParamInterface<FileCutShortCase>
{
};

TEST_P(HttpFileCutShortTest, ClosesTheFileWithoutCompletion)
{
    m_onRequest = [](const std::shared_ptr<AsyncHttpRequest>& request) {
        if (request->request()->url() == "/other") request->complete(200, {}, "other", false, false);
    };
    ASSERT_GT(start(), 0);
    const std::string path = makeFile("cut.bin", 64u * 1048576);
    // A small window the client never reads from: the answer stays in the middle.
    RawSocket client(m_port, false, 16384);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto request = next();
    ASSERT_TRUE(request);
    auto completed = std::make_shared<std::atomic<int>>(0);
    request->streamFile(path, {}, [completed] { ++*completed; });
    ASSERT_TRUE(waitUntil([&] { return client.queued() > 0; }));
    EXPECT_EQ(openDescriptorsOn(path), 1u);
    if (GetParam().stopServer)
        m_server.stop();
    else
        client.close();
    EXPECT_TRUE(waitUntil([&] { return openDescriptorsOn(path) == 0; }));
    EXPECT_EQ(*completed, 0);
    if (GetParam().stopServer)
    {
        ASSERT_GT(start(), 0);
    }
    EXPECT_EQ(curl(url("/other")).get().output, "other");
}

INSTANTIATE_TEST_SUITE_P(Ends, HttpFileCutShortTest,
                         ::testing::Values(FileCutShortCase{"ClientGoes", false}, FileCutShortCase{"ServerStops", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- concurrency

class HttpServerConcurrency : public HttpServerTest
{
};

TEST_F(HttpServerConcurrency, ManyClientsAnsweredFromSeveralThreads)
{
    ASSERT_GT(start(), 0);
    constexpr int kClients = 24;
    std::vector<std::future<test_support::CommandResult>> results;
    for (int i = 0; i < kClients; ++i) results.push_back(curl(url("/" + std::to_string(i))));
    std::vector<std::thread> answerers;
    for (int i = 0; i < kClients; ++i)
    {
        auto request = next();
        ASSERT_TRUE(request);
        answerers.emplace_back([request, i] {
            if (i % 2)
            {
                request->complete(200, {}, "p", true, false);
                request->sendData("q");
                request->sendData("");
            }
            else
            {
                request->complete(200, {}, "pq", false, false);
            }
        });
    }
    for (auto& t : answerers) t.join();
    for (auto& r : results) EXPECT_EQ(r.get().output, "pq");
}

TEST_F(HttpServerConcurrency, AnswersRacingStopNeverTouchADeadLoop)
{
    TempDir dir;
    writeFile(dir.file("f"), std::string(300000, 'f'));
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_GT(start(), 0);
        std::vector<std::future<test_support::CommandResult>> results;
        for (int i = 0; i < 6; ++i) results.push_back(curl(url()));
        std::vector<std::shared_ptr<AsyncHttpRequest>> waiting;
        for (int i = 0; i < 6; ++i) waiting.push_back(next());
        std::atomic<bool> go{false};
        std::vector<std::thread> answerers;
        for (size_t i = 0; i < waiting.size(); ++i)
        {
            ASSERT_TRUE(waiting[i]);
            answerers.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                for (int k = 0; k < 50; ++k)
                {
                    if (i % 3 == 0) waiting[i]->sendData("x");
                    if (i % 3 == 1) waiting[i]->complete(200, {}, "y", true, false);
                    if (i % 3 == 2 && k == 0) waiting[i]->streamFile(dir.file("f"), {}, [] {});
                }
            });
        }
        go = true;
        m_server.stop();
        for (auto& t : answerers) t.join();
        for (auto& r : results) r.get();
        waiting.clear();
    }
}
} // namespace

namespace
{
// A bounded wrk run on loopback: every request is answered, none fails.
TEST_F(HttpServerTest, LoadRunWithWrkKeepsEveryRequestAnswered)
{
    if (runCommand("command -v wrk").exitCode != 0) GTEST_SKIP() << "wrk is not installed";
    std::atomic<int64_t> seen{0};
    m_server.setCallback(
        [&seen](const std::shared_ptr<AsyncHttpRequest>& request, void*) {
            ++seen;
            if (request->id() % 2)
                request->complete(200, {{"Content-Type", "text/plain"}}, "hello", false, false);
            else
                std::thread([request] { request->complete(200, {}, "later", false, false); }).detach();
        },
        nullptr);
    ASSERT_GT(start(), 0);
    const auto result = runCommand("wrk -t 2 -c 32 -d 2s --timeout 5s " + url("/load") + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("Socket errors"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Non-2xx"), std::string::npos) << result.output;
    const size_t at = result.output.find(" requests in ");
    ASSERT_NE(at, std::string::npos) << result.output;
    const int64_t answered = std::stoll(result.output.substr(result.output.rfind('\n', at) + 1));
    EXPECT_GT(answered, 0);
    EXPECT_GE(seen.load(), answered);
}
} // namespace

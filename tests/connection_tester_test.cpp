// The connection tester: parallel "HEAD" probes, relays started late, the
// first answer wins, an HTTP refusal or a stop ends the test.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/time.h>
#include <thread>

#include "ConnectionTester.h"
#include "LogCapture.h"
#include "MediaServerFixture.h"
#include "NetworkConnection.h"
#include "TestServers.h"

using test_support::FakeMediaServer;
using test_support::LogCapture;

namespace
{
// Wall-clock seconds since the epoch, with microseconds as the fraction. A steady clock would not
// do here: the relay test subtracts this value from the time stamped on a request by the server.
double now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// A connection whose probe starts at once; relay() passes the same two flags reversed and gets the
// delayed start.
std::shared_ptr<NetworkConnection> direct(const std::string& uri)
{
    return std::make_shared<NetworkConnection>(uri, true, false);
}

std::shared_ptr<NetworkConnection> relay(const std::string& uri)
{
    return std::make_shared<NetworkConnection>(uri, false, true);
}

// Each call asks for a port afresh, so a test that looks for this address in the log keeps the
// connection and reads its uri.
std::string unreachable()
{
    return "http://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort());
}

class ConnectionTesterConcurrency : public test_support::MediaServerFixture
{
protected:

    // Runs a test to its end; the tester is released, and its threads are
    // waited for (bounded) so that none outlives the test.
    std::shared_ptr<NetworkConnection> runToEnd(std::vector<std::shared_ptr<NetworkConnection>> connections,
                                                const std::string& path, std::chrono::milliseconds* took = nullptr)
    {
        auto tester = std::make_shared<ConnectionTester>(connections, path);
        const auto started = std::chrono::steady_clock::now();
        tester->run();
        auto found = tester->waitForCompletion();
        // Measured before the wait for the threads below, so a slow or stalled probe that lost
        // does not count towards the time.
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_TRUE(tester->completed());
        EXPECT_EQ(tester->result(), found);
        // The weak pointer expires once the last worker thread has let go of the tester, which
        // makes it the sign that none is still running.
        std::weak_ptr<ConnectionTester> gone = tester;
        tester.reset();
        EXPECT_TRUE(test_support::waitUntil([&] { return gone.expired(); }, std::chrono::seconds(12)));
        return found;
    }
};
} // namespace

TEST(AsyncResultConcurrency, FirstCompletionWinsAndWakesWaiters)
{
    AsyncResult<int> result;
    // A zero or negative timeout only polls: it returns false at once instead of waiting for ever.
    EXPECT_FALSE(result.waitForCompletion(0));
    EXPECT_FALSE(result.waitForCompletion(-5));
    // Aborting sets a flag of its own and does not complete the result, so the complete(7) below
    // is still accepted.
    result.abort();
    EXPECT_TRUE(result.aborted());
    EXPECT_FALSE(result.completed());
    // Written by the waiter thread and read only after join(), so it needs no lock.
    int seen = 0;
    std::thread waiter([&] { seen = result.waitForCompletion(); });
    std::thread other([&] { EXPECT_TRUE(result.waitForCompletion(10000)); });
    // Gives both threads time to block, so that complete() has to wake them. A thread that comes
    // later finds the result already there, and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result.complete(7);
    result.complete(8);
    waiter.join();
    other.join();
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(result.result(), 7);
}

TEST_F(ConnectionTesterConcurrency, ReachableConnectionWinsOverUnreachableOne)
{
    LogCapture log;
    auto dead = direct(unreachable());
    auto alive = direct(server->url(1));
    // Compares pointers: the tester must hand back the very object it was given, not an equal
    // copy.
    EXPECT_EQ(runToEnd({dead, alive}, "/bytes/10?x=1"), alive);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, "/bytes/10");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);
    const auto success = log.matching("Connection Tester: success for " + alive->uri + "!");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].threadName, "Connection Test"); // "Connection Tester" cut to 15 bytes
    // The dead probe may not even start before the live one wins; it never wins.
    EXPECT_FALSE(log.contains("Connection Tester: success for " + dead->uri));
}

TEST_F(ConnectionTesterConcurrency, RelayStartsLateAndOnlyWhenNeeded)
{
    const double before = now();
    EXPECT_EQ(runToEnd({relay(server->url(2))}, "/bytes/10")->uri, server->url(2));
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The relay waits 2000 ms; the bound of 1.9 s leaves a tenth of a second for timing
    // differences.
    EXPECT_GE(requests[0].time - before, 1.9);

    // Forgets the request of the first half, so the count of one below covers the second half
    // alone.
    server->reset();
    auto local = direct(server->url(0));
    // The relay is listed first to show that the place in the list does not decide the winner.
    auto tester = std::make_shared<ConnectionTester>(std::vector{relay(server->url(2)), local}, "/bytes/10");
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), local);
    std::weak_ptr<ConnectionTester> gone = tester;
    tester.reset();
    // The relay thread wakes after its 2000 ms head start and ends at once.
    EXPECT_TRUE(test_support::waitUntil([&] { return gone.expired(); }, std::chrono::seconds(5)));
    // Read only after the relay thread has gone; any earlier, a late relay request could be
    // missed.
    requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, "127.0.0.1");
}

TEST_F(ConnectionTesterConcurrency, RefusalEndsTheWholeTest)
{
    std::chrono::milliseconds took{};
    EXPECT_EQ(runToEnd({direct(server->url(0) + "/_b/status=401"), direct(server->url(1) + "/_b/stall=1500")},
                       "/bytes/10", &took),
              nullptr);
    // The stalled server answers after 1500 ms, so a shorter time proves that the 401 ended the
    // test without waiting for it.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
}

TEST_F(ConnectionTesterConcurrency, ProbesTheDecisionInsteadOfStartingATranscode)
{
    // Never run: the path is already rewritten on construction, with the query kept, and no
    // request is added to the count below.
    auto tester = std::make_shared<ConnectionTester>(std::vector{direct(server->url())},
                                                     "/audio/:/transcode/universal/start?path=%2Fa&session=s");
    EXPECT_EQ(tester->path(), "/audio/:/transcode/universal/decision?path=%2Fa&session=s");
    tester.reset();
    EXPECT_NE(runToEnd({direct(server->url())}, "/audio/:/transcode/universal/start?path=%2Fa&session=s"), nullptr);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/audio/:/transcode/universal/decision");
    EXPECT_EQ(requests[0].query, "path=%2Fa&session=s");
}

TEST_F(ConnectionTesterConcurrency, AbsoluteUrlIsProbedAsItIs)
{
    // The connection itself cannot be reached, so a result other than null shows that the absolute
    // URL replaced its address.
    EXPECT_NE(runToEnd({direct(unreachable())}, server->url(1) + "/bytes/5"), nullptr);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, "127.0.0.2");
}

TEST_F(ConnectionTesterConcurrency, StopEndsTheTestWithoutAConnection)
{
    LogCapture log;
    auto dead = direct(unreachable());
    auto tester = std::make_shared<ConnectionTester>(std::vector{dead}, "/x");
    tester->run();
    // Waits for the first failure so that stop() falls into the pause before the next attempt.
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return log.contains("Connection Tester: Failure (7, HTTP code 0) for " + dead->uri); }));
    tester->stop();
    // The thread finishes its 5 s pause, then completes the result empty.
    EXPECT_EQ(tester->waitForCompletion(), nullptr);
    std::weak_ptr<ConnectionTester> gone = tester;
    tester.reset();
    EXPECT_TRUE(test_support::waitUntil([&] { return gone.expired(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(log.contains("too many attempts"));
    // Counted after the thread has ended, so a second attempt made after stop() would show up
    // here.
    EXPECT_EQ(log.matching("Connection Tester: Failure (7").size(), 1u);
}

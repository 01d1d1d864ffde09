// Hosts call from several threads at once: four threads queue, play, pause,
// change the rate, seek, remove and stop for a bounded time while short
// tracks join one another. Nothing may deadlock, and the engine still plays
// afterwards. Under ThreadSanitizer (scripts/test --sanitize thread) no race
// may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
class EngineConcurrency : public EngineTest
{
};
} // namespace

TEST_F(EngineConcurrency, HostCallsFromFourThreadsWhileTracksJoin)
{
    ENGINE_TEST_HERE();
    start();
    const std::vector<std::string> paths{
        track("a.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, 1.0),
        track("b.flac", {ChannelSignal::counter(100000), ChannelSignal::counter(100000)}, 0.7),
        track("c.flac", {ChannelSignal::level(0.25), ChannelSignal::level(0.25)}, 1.2),
    };
    std::mutex idsMutex;
    std::vector<std::string> ids; // guarded by idsMutex: the identifiers queued so far
    auto queueOne = [&](const std::string& id, const std::string& path, bool paused) {
        enqueue({.identifier = id, .endpoint = path, .startRamp = id.back() == '3' ? "-15 0.3" : "",
                 .endRamp = "-15 0.2", .paused = paused});
        std::lock_guard<std::mutex> lock(idsMutex);
        ids.push_back(id);
    };
    for (int i = 0; i < 3; ++i) queueOne("s" + std::to_string(i), paths[i], false);

    std::atomic<int> finished{0};
    const double until = nowSeconds() + 6.0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            int n = 0;
            while (nowSeconds() < until)
            {
                const int op = std::uniform_int_distribution<int>(0, 99)(random);
                if (op < 30)
                    queueOne("t" + std::to_string(t) + "-" + std::to_string(n++), paths[random() % paths.size()],
                             random() % 4 == 0);
                else if (op < 42)
                    vantic.resume();
                else if (op < 52)
                    vantic.pause(static_cast<int>(random() % 2));
                else if (op < 58)
                    vantic.play_pause();
                else if (op < 66)
                    vantic.set_rate(std::uniform_real_distribution<float>(0.75f, 1.5f)(random));
                else if (op < 74)
                    vantic.seek_time(static_cast<int>(random() % 1500));
                else if (op < 80)
                    vantic.seek_relative(static_cast<int>(random() % 1000) - 500);
                else if (op < 90)
                {
                    std::string id;
                    {
                        std::lock_guard<std::mutex> lock(idsMutex);
                        if (!ids.empty()) id = ids[random() % ids.size()];
                    }
                    vantic.remove(id.c_str());
                }
                else if (op < 93)
                    vantic.stop();
                else
                {
                    EXPECT_TRUE(stateNow().valid);
                    EXPECT_FALSE(queueText().empty());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 30));
            }
            ++finished;
        });
    // A host call that never returns is a deadlock: report it and end the
    // process, since the threads still use what this test owns.
    if (!waitUntil([&] { return finished.load() == 4; }, 90s))
    {
        fprintf(stderr, "host calls did not return: deadlock (last state %s)\n", stateText().c_str());
        fflush(stderr);
        std::_Exit(2);
    }
    for (auto& thread : threads) thread.join();

    // The engine still plays a queue through to its end.
    vantic.stop();
    ASSERT_TRUE(waitForEnd(20s)) << stateText();
    vantic.set_rate(1.0f);
    vantic.set_looping(0);
    queueOne("last", paths[0], false);
    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "last" && s.state == "playing"; }))
        << stateText();
    ASSERT_TRUE(waitForEnd(20s)) << stateText();
    EXPECT_EQ(stateText(), emptyState());
    for (const auto& report : host.reports()) EXPECT_TRUE(report.doc.valid) << report.json;
}

// The player's locks under threads that call it at once: snapshots taken
// from several threads, and transport calls racing the tracks' own joins.
// Run under ThreadSanitizer too (the names hold "Concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AudioPlayer.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
// Snapshots from four threads at once open the next stream ahead once (the
// mark that it is being opened is taken by one of them only).
TEST_F(PlayerTest, ConcurrencySnapshotsFromFourThreadsOpenTheNextStreamOnce)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 6.0});
    const auto b = track({.identifier = "b", .seconds = 2.0});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Without a pause, from before the current stream is complete
            // to well after.
            for (int i = 0; i < 3000; ++i) snapshot();
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Opening stream b."); }, 20s));
    EXPECT_EQ(log.matching("BASS: Pre-caching next stream b").size(), 1u);
    EXPECT_EQ(log.matching("BASS: Opening stream b.").size(), 1u);
    m_player->stop();
}

// Transport calls from four threads for a bounded time while a queue of
// short tracks joins gaplessly and by crossfade: nothing deadlocks, and the
// player ends stopped and empty.
TEST_F(PlayerTest, ConcurrencyTransportCallsRaceTheJoins)
{
    std::vector<std::shared_ptr<MediaItem>> items;
    for (int i = 0; i < 6; ++i)
    {
        items.push_back(track({.identifier = "t" + std::to_string(i), .seconds = 0.8,
                               .startRamp = i % 2 ? "-15 0.2" : "", .endRamp = "-15 0.2"}));
        ASSERT_TRUE(items.back());
    }
    for (const auto& item : items) m_player->enqueue(item, false);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            if (i % 2) m_player->pause(i % 4 == 1);
            else m_player->play();
            std::this_thread::sleep_for(37ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            m_player->seekTime(i * 97 % 700);
            m_player->seekRelative(-50);
            std::this_thread::sleep_for(23ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            m_player->setRate(i % 3 ? 1.0f : 1.25f);
            m_player->setLooping(i % 5 == 0);
            m_player->setVolume(static_cast<float>(i % 100));
            std::this_thread::sleep_for(29ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            snapshot();
            m_player->queue();
            if (i % 20 == 10) m_player->remove("t" + std::to_string(i / 20 % 6), true, true);
            std::this_thread::sleep_for(11ms);
        }
    });
    std::this_thread::sleep_for(4s);
    stop = true;
    for (auto& thread : threads) thread.join();

    const auto started = std::chrono::steady_clock::now();
    m_player->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(m_player->queue().empty());
    EXPECT_TRUE(waitForState("stopped", 10s));
    // The player plays again afterwards.
    const auto last = track({.identifier = "last", .seconds = 1.0});
    ASSERT_TRUE(last);
    m_player->setRate(1.0f);
    m_player->setVolume(100.0f);
    m_player->enqueue(last, false);
    EXPECT_TRUE(waitForState("playing", 20s));
    EXPECT_TRUE(waitForState("stopped", 20s));
}
} // namespace

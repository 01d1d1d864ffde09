// The play queue inside the real player: the current item the state reports
// bring, the pre-cache that the stream of its item takes over, and the host's
// play-queue and network calls racing a playing queue (run under
// ThreadSanitizer too: the name holds "Concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AudioPlayer.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "PlayQueueFixtures.h"
#include "PlayerFixtures.h"
#include "Settings.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
// The source of the fixture's server tracks (their uuids follow from it).
constexpr const char* kSource = "server://test";

size_t getsOf(const FakeMediaServer& server, const std::string& path)
{
    size_t count = 0;
    // A range from the track's end only confirms its length.
    for (const LoggedRequest& r : server.requests()) count += r.method == "GET" && r.path == path && !r.pastEnd;
    return count;
}

// With 1 playing, the window pre-caches 3; the host then queues 3, whose
// stream takes that download over: the server sees one download of it, and
// 3 plays.
TEST_F(PlayerTest, TheStreamOfAPreCachedItemTakesOverItsDownload)
{
    LogCapture log;
    m_player->onNetworkSwitch(NetworkType::WiFi);
    m_player->setCachingLimitWiFi(1);
    const auto first = serverTrack({.identifier = "1", .seconds = 4.0}, "");
    const auto third = serverTrack({.identifier = "3", .seconds = 4.0, .firstFrame = 192000, .format = "wav"},
                                   "/_b/throttle=150000");
    ASSERT_TRUE(first && third);
    const std::string slowPath = "/_b/throttle=150000/3.wav";
    m_server->setPlayQueue(playQueueWindowJson(
        {{.id = "1", .part = "/1.flac", .container = "flac", .codec = "flac", .bitrate = 1411},
         {.id = "2", .part = "/2.flac", .container = "flac", .codec = "flac", .bitrate = 1411},
         {.id = "3", .part = slowPath, .container = "wav", .codec = "pcm", .bitrate = 1411}}));

    m_player->enqueue(first, false);
    ASSERT_TRUE(waitForState("playing"));
    m_player->setPlayQueue(std::make_shared<MediaSource>(kSource, "secret", "1", first->source->connections),
                           "/playQueues/1");
    ASSERT_TRUE(waitUntil([&] { return log.contains("PQCache: Pre-caching 3 (1 after next)."); }, 30s));

    m_player->enqueue(third, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().identifier == "3" && snapshot().state == "playing"; }, 60s));
    EXPECT_TRUE(log.contains("PQCache: Keeping the pre-cache of " + third->uuid + " for its stream."));
    EXPECT_TRUE(log.contains("PQCache: Well hey, the in-progress pre-cache was called up for service."));
    EXPECT_TRUE(hearMore(1.0));
    EXPECT_EQ(getsOf(*m_server, slowPath), 1u);
    EXPECT_EQ(getsOf(*m_server, "/2.flac"), 0u);
}

// Host threads set play queues, switch networks and change the caching
// limits for a bounded time while a queue plays and its current item moves
// on: nothing deadlocks, and the queue plays on.
TEST_F(PlayerTest, ConcurrencyPlayQueueSetsAndNetworkChangesWhileAQueuePlays)
{
    std::vector<WindowEntry> window;
    for (int i = 0; i < 4; ++i)
    {
        const std::string id = "p" + std::to_string(i);
        const auto item = serverTrack({.identifier = id, .seconds = 0.5}, "");
        ASSERT_TRUE(item);
        window.push_back({.id = std::to_string(10 + i), .part = "/" + id + ".flac", .ratingKey = id,
                          .container = "flac", .codec = "flac", .bitrate = 1411});
    }
    window.push_back({.id = "20", .part = "/_b/throttle=200000/bytes/2000000"});
    m_server->setPlayQueue(playQueueWindowJson(window));
    const auto connections =
        std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(m_server->url(0), true, false)};

    for (int i = 0; i < 4; ++i)
    {
        const auto item = track({.identifier = std::to_string(10 + i), .seconds = 1.5});
        ASSERT_TRUE(item);
        m_player->enqueue(item, false);
    }
    ASSERT_TRUE(waitForState("playing"));

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i)
        {
            m_player->setPlayQueue(std::make_shared<MediaSource>(kSource, "secret", "1", connections),
                                   "/playQueues/" + std::to_string(i % 3));
            std::this_thread::sleep_for(40ms);
        }
    });
    threads.emplace_back([&] {
        const NetworkType types[] = {NetworkType::WiFi, NetworkType::Cellular, NetworkType::Fast, NetworkType::Unset};
        for (int i = 0; i < 60; ++i)
        {
            m_player->onNetworkSwitch(types[i % 4]);
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i)
        {
            m_player->setCachingLimitWiFi(i % 4 - 1);
            m_player->setCachingLimitCellular(i % 3);
            snapshot();
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& thread : threads) thread.join();
    m_player->onNetworkSwitch(NetworkType::WiFi);
    EXPECT_TRUE(hearMore(0.5, 30s));
    m_player->stop();
    EXPECT_TRUE(waitForState("stopped"));
}
} // namespace

// The play queue as it stands: its lock, the player's active items, one
// pre-cache download that a stream takes over, and the network switch.
#include <gtest/gtest.h>

#include <memory>

#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "ItemFixtures.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "MediaServerFixture.h"
#include "NetworkConnection.h"
#include "PlayQueue.h"
#include "Settings.h"

using namespace test_support;

namespace
{
struct NormalizeCase
{
    const char* name;
    std::string text;
    std::string expected;
};

class NormalizeIdentifierTest : public ::testing::TestWithParam<NormalizeCase>
{
};

TEST_P(NormalizeIdentifierTest, KeepsWhatFollowsTheLastSlash)
{
    EXPECT_EQ(PlayQueue::NormalizeIdentifier(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, NormalizeIdentifierTest,
                         ::testing::Values(NormalizeCase{"ThreeLevels", "a/b/c", "c"},
                                           NormalizeCase{"NoSlash", "server", "server"},
                                           NormalizeCase{"EndsInASlash", "a/b/", ""},
                                           NormalizeCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class PlayQueueTest : public MediaServerFixture
{
protected:
    void SetUp() override
    {
        MediaServerFixture::SetUp();
        DiskCacheManager::Get()->setSettings(m_settings);
        writeFile(root().file("slow.bin"), std::string(400000, 'x'));
    }

    // An item of the fake server that arrives slowly.
    std::shared_ptr<MediaItem> slowItem(const std::string& identifier)
    {
        return makeItem(identifier, "/_b/throttle=50000/slow.bin",
                        {std::make_shared<NetworkConnection>(server->url(0), true, false)}, "mp3", "mp3", 44100, 2, 320);
    }

    ScopedHome m_home;
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    std::shared_ptr<PlayQueue> m_queue = std::make_shared<PlayQueue>(m_settings);
    RecordingStreamHandler m_handler;
};

// The running pre-cache goes to a stream of its media uuid, once; a stream
// of another uuid gets nothing, and the pre-cache runs on.
TEST_F(PlayQueueTest, ARunningPreCacheIsHandedOverOnceToAStreamOfItsUuid)
{
    LogCapture log;
    const auto item = slowItem("p");
    m_queue->precache(item->source, item, item->parts.front());
    const std::shared_ptr<CachingFileReader> reader = m_queue->precacheReader();
    ASSERT_TRUE(reader);

    const auto other = std::make_shared<CachingAudioStream>(m_settings, &m_handler, slowItem("other-uuid"));
    EXPECT_EQ(m_queue->attachToStream(other, "another uuid"), nullptr);
    EXPECT_EQ(m_queue->precacheReader(), reader);

    const auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), reader);
    EXPECT_EQ(reader->stream(), stream);
    EXPECT_FALSE(m_queue->precacheReader());
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), nullptr);
    EXPECT_TRUE(log.contains("PQCache: Well hey, the in-progress pre-cache was called up for service."));
    reader->close();
}

// The player's own downloads come first: an active item stops the
// pre-cache; clearing the queue and switching the network stop it too.
TEST_F(PlayQueueTest, ThePlayersDownloadsAClearAndANetworkSwitchStopThePreCache)
{
    for (int way = 0; way < 3; ++way)
    {
        const auto item = slowItem("p" + std::to_string(way));
        m_queue->precache(item->source, item, item->parts.front());
        const std::shared_ptr<CachingFileReader> reader = m_queue->precacheReader();
        ASSERT_TRUE(reader);
        if (way == 0) m_queue->setItemActive("playing", true);
        if (way == 1) m_queue->clear();
        if (way == 2)
        {
            m_settings->networkType = NetworkType::Cellular;
            m_queue->onNetworkSwitch();
        }
        EXPECT_FALSE(m_queue->precacheReader()) << way;
        EXPECT_TRUE(reader->isAborted()) << way;
        m_queue->setItemActive("playing", false);
    }
    EXPECT_TRUE(m_queue->activeItems().empty());
}

// The first current item after start is no change; a later different one is.
TEST_F(PlayQueueTest, TheCurrentItemAndTheSourcesItBrings)
{
    LogCapture log;
    auto source = std::make_shared<MediaSource>("server://host/abc", "token", "1",
                                                std::vector<std::shared_ptr<NetworkConnection>>{});
    m_queue->setCurrentItem("1", source);
    EXPECT_FALSE(log.contains("PQCache: Setting current item to"));
    m_queue->setCurrentItem("1", source);
    EXPECT_FALSE(log.contains("PQCache: Setting current item to"));
    m_queue->setCurrentItem("2", source);
    EXPECT_TRUE(log.contains("PQCache: Setting current item to 2."));
    EXPECT_EQ(m_queue->currentItem(), "2");

    // The same source and path again changes nothing.
    m_queue->set(source, "/playQueues/1");
    m_queue->set(source, "/playQueues/1");
    EXPECT_EQ(log.matching("PQCache: Setting play queue to").size(), 1u);
}
} // namespace

// The real player of the process, driven through its operations with queues
// of generated tracks, heard on the platform's WAV capture device: every
// track's left channel counts frames, so a lost, repeated or reordered frame
// of what was heard shows.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioPlayer.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
class PlayerPlayback : public PlayerTest
{
};

TEST_F(PlayerPlayback, TheFirstItemPlaysBitExactFromFrameZeroAndTheQueueEndsStopped)
{
    const auto a = track({.identifier = "a", .seconds = 2.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().state == "playing"; }, 20s));
    ASSERT_TRUE(waitForState("stopped"));
    const StateSnapshot end = snapshot();
    EXPECT_EQ(end.identifier, "");
    EXPECT_EQ(end.position, -1.0);
    EXPECT_EQ(end.rate, 0.0);
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3)); // what the device held when the queue ended

    const Capture capture = captured();
    ASSERT_EQ(capture.rate, kRate);
    const std::vector<float> left = capture.channel(0);
    EXPECT_EQ(counterFrame(left[static_cast<size_t>(firstWhere(left, 0, [](float v) { return v != 0.0f; }))]), 0);
    EXPECT_TRUE(countsThrough(left, 0, 2 * kRate - 1));
    EXPECT_EQ(lastFrame(left), 2 * kRate - 1);
}
} // namespace

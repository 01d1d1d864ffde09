#pragma once

// The real player of a test process, playing to the platform's WAV capture
// device, and what a test needs around it: tracks that carry a frame counter,
// the capture read back, waiting on what was heard and the state snapshot.
//
// The player is a process-wide singleton that is never destroyed, so each
// test that uses it needs a process of its own: CTest runs every case in one
// (with --gtest_filter). A second case in the same process is skipped.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "StateReporter.h"
#include "TestSupport.h"

class AudioPlayer;
class MediaItem;

namespace test_support
{
// One track of a test queue: a FLAC file whose left channel counts frames
// from `firstFrame` (so tracks joined in order count on across the join) and
// whose right channel holds a constant level (0: silence).
struct TrackRecipe
{
    std::string identifier;
    double seconds = 2.0;
    int64_t firstFrame = 0;
    int rate = 48000;
    double rightLevel = 0.0;
    std::string startRamp = {};
    std::string endRamp = {};
    int startOffsetMs = 0;
    bool longForm = false;
};

class PlayerTest : public ::testing::Test
{
public:
    static constexpr int kRate = 48000;
    // The device's period, and what its buffer holds ahead of what is heard.
    static constexpr int kPeriodMs = 30;
    static constexpr double kDeviceAhead = 0.5;

protected:
    void SetUp() override;

    // The queue item over a freshly written file of the recipe.
    std::shared_ptr<MediaItem> track(const TrackRecipe& recipe);

    // The capture the device writes now (a device opened again writes a
    // numbered sibling).
    std::string capturePath() const;
    // Frames the capture holds so far (what was heard).
    size_t heard() const;
    // Waits until `seconds` more were heard.
    bool hearMore(double seconds, std::chrono::seconds bound = std::chrono::seconds(30)) const;
    // Every capture written so far, in order, as one.
    Capture captured() const;

    StateSnapshot snapshot();
    // Waits until the snapshot's state is the text.
    bool waitForState(const std::string& state, std::chrono::seconds bound = std::chrono::seconds(30));

    TempDir m_dir;
    AudioPlayer* m_player = nullptr;
};
} // namespace test_support

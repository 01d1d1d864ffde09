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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "StateReporter.h"
#include "TestServers.h"
#include "TestSupport.h"

class AudioPlayer;
class MediaItem;

namespace test_support
{
// One track of a test queue: a FLAC file whose left channel (or right, with
// counterOnRight) counts frames from `firstFrame`, so tracks joined in order
// count on across the join; the other channel holds a constant level or a
// tone (0: silence).
struct TrackRecipe
{
    std::string identifier;
    double seconds = 2.0;
    int64_t firstFrame = 0;
    int rate = 48000;
    double otherLevel = 0.0;
    // With otherLevel, a tone of that amplitude at this frequency in place of
    // the constant level.
    double toneHz = 0.0;
    bool counterOnRight = false;
    std::string startRamp = {};
    std::string endRamp = {};
    int startOffsetMs = 0;
    bool longForm = false;
    int bitrate = 1411; // kbps the part claims (the reader's buffering follows it)
    std::string format = "flac"; // or "wav" (24-bit PCM, no probing of the whole file)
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
    // Stops the player and lets its pending work (the end of a fade, pool
    // tasks) finish: the process ends right after, with the player's threads
    // still running, and must not end under them.
    void TearDown() override;
    // Runs before the player is made (an environment of the test's own).
    virtual void beforePlayer() {}

    // The queue item over a freshly written file of the recipe: a local
    // file, or with `serverPrefix` (a behaviour prefix such as
    // "/_b/throttle=100000", or "") a file of the fake media server.
    std::shared_ptr<MediaItem> track(const TrackRecipe& recipe);
    std::shared_ptr<MediaItem> serverTrack(const TrackRecipe& recipe, const std::string& serverPrefix);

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

    // A snapshot with what had been heard just before and just after it.
    struct Look
    {
        size_t before = 0;
        StateSnapshot state;
        size_t after = 0;
    };
    // Takes snapshots every few milliseconds until `done` says so (or the
    // bound passes).
    std::vector<Look> watch(const std::function<bool(const Look&)>& done,
                            std::chrono::seconds bound = std::chrono::seconds(60));
    // Every look whose reported track was heard around it reported the time
    // heard then, within `slack` seconds: the heard time of a track comes
    // from the counter of `channel` (the track's first counter frame is
    // `firstFrames[identifier]`) and the rate it plays at.
    void expectTimesFollowHeard(const std::vector<Look>& looks, const std::vector<float>& channel,
                                const std::map<std::string, int64_t>& firstFrames, double rate = 1.0,
                                double slack = kPeriodMs / 1000.0 * 1.5);
    // Waits until the snapshot's state is the text.
    bool waitForState(const std::string& state, std::chrono::seconds bound = std::chrono::seconds(30));

    TempDir m_dir;
    TempDir m_serverRoot;
    std::unique_ptr<FakeMediaServer> m_server; // started by the first serverTrack
    AudioPlayer* m_player = nullptr;
};
} // namespace test_support

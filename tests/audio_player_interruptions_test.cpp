// Audio interruptions as a host reports them (vantic_on_interruption) to the
// real player while it plays generated tracks to the platform's WAV capture
// device: pausing and resuming, ducking, the idle machine behind them, the
// resume retries and an interruption while nothing is queued.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "AudioPlayer.h"
#include "AudioSession.h"
#include "DeviceFixtures.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"
#include "vantic.h"

using namespace test_support;
using namespace std::chrono_literals;

// The platform's audio session always activates. This program links its own
// (the library's archive then leaves its one out), which refuses a given
// number of activations, so a resume can fail as it may on another platform.
namespace
{
std::atomic<int> g_refusedActivations{0};
std::atomic<int> g_activations{0};
} // namespace

bool SetAudioSessionActive(bool active)
{
    if (!active) return true;
    ++g_activations;
    for (int left = g_refusedActivations.load(); left > 0;)
        if (g_refusedActivations.compare_exchange_weak(left, left - 1)) return false;
    return true;
}

bool SetAudioSessionPreferredNumberOfChannels(int) { return true; }

namespace
{
class PlayerInterruptions : public PlayerTest
{
protected:
    void TearDown() override
    {
        g_refusedActivations = 0;
        PlayerTest::TearDown();
    }

    // Plays a long track until it is heard.
    void startPlaying(double otherLevel = 0.0)
    {
        const auto a = track({.identifier = "a", .seconds = 30.0, .otherLevel = otherLevel});
        ASSERT_TRUE(a);
        m_player->enqueue(a, false);
        ASSERT_TRUE(waitForState("playing", 20s));
        ASSERT_TRUE(hearMore(0.5));
    }

    // The track's frame heard last.
    int64_t heardFrame() const { return lastFrame(captured().channel(0)); }
    // The track goes on: more of it is heard than now.
    bool goesOn() const
    {
        const int64_t now = heardFrame();
        return waitUntil([&] { return heardFrame() > now + kRate / 4; }, 10s);
    }
    // Nothing more of it is heard for a while.
    bool staysPaused() const
    {
        const int64_t now = heardFrame();
        std::this_thread::sleep_for(1s);
        return heardFrame() <= now + kRate * kDeviceAhead + kRate / 10;
    }
    bool pausedOnce(LogCapture& log) { return log.matching("BASS: Pause.").size() == 1; }

    LogCapture m_log;
};

// ---- Pause and resume -------------------------------------------------------------

struct InterruptionCase
{
    const char* name;
    bool pausedBefore;  // the host had paused before the interruption began
    bool beganTwice;    // the start is reported twice
    bool shouldResume;  // at its end
    bool resumes;
};

class PlayerInterruption : public PlayerInterruptions, public ::testing::WithParamInterface<InterruptionCase>
{
};

// An interruption pauses what plays and reads as paused; at its end playback
// resumes only when it ran before and the host says it should.
TEST_P(PlayerInterruption, PausesAndResumesOnlyWhatRanWhenTheHostSaysSo)
{
    const InterruptionCase& c = GetParam();
    startPlaying();
    if (c.pausedBefore)
    {
        m_player->pause(false);
        ASSERT_TRUE(waitForState("paused", 10s));
    }
    m_log.clear();
    vantic_on_interruption(1, 0, 0);
    if (c.beganTwice) vantic_on_interruption(1, 0, 0);
    EXPECT_TRUE(m_log.contains(c.pausedBefore ? "BASS: Audio interruption started (" : "BASS: Audio interruption started (playing)."));
    EXPECT_EQ(m_log.matching("BASS: Pause.").size(), 1u) << "a repeated start pauses again";
    EXPECT_EQ(snapshot().state, "paused");
    ASSERT_TRUE(staysPaused());

    vantic_on_interruption(0, c.shouldResume ? 1 : 0, 0);
    if (c.shouldResume)
    {
        EXPECT_TRUE(m_log.contains("BASS: Audio interruption ended, should resume ("));
    }
    if (c.resumes)
    {
        EXPECT_TRUE(goesOn()) << "playback did not resume";
        EXPECT_EQ(snapshot().state, "playing");
    }
    else
    {
        EXPECT_TRUE(staysPaused()) << "playback resumed";
        EXPECT_EQ(snapshot().state, "paused");
        // The host's own resume plays again.
        EXPECT_TRUE(m_player->play());
        EXPECT_TRUE(goesOn());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerInterruption,
    ::testing::Values(InterruptionCase{"StartPausesAndEndResumes", false, false, true, true},
                      InterruptionCase{"ARepeatedStartPausesOnce", false, true, true, true},
                      InterruptionCase{"AnEndWithoutShouldResumeStaysPaused", false, false, false, false},
                      InterruptionCase{"PausedBeforeItBeganStaysPaused", true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The idle machine behind them -------------------------------------------------------

// An interruption idles the output 3 s after it paused playback; one that
// ends within those 3 s (and resumes) leaves the output running.
TEST_F(PlayerInterruptions, AnInterruptionIdlesTheOutputAfterThreeSecondsUnlessItEndsBefore)
{
    startPlaying();
    vantic_on_interruption(1, 0, 0);
    std::this_thread::sleep_for(1500ms);
    vantic_on_interruption(0, 1, 0);
    EXPECT_TRUE(goesOn());
    std::this_thread::sleep_for(2500ms); // past the 3 s from the pause
    EXPECT_FALSE(m_log.contains("BASS: Pausing audio output")) << "idled although playback resumed within 3 s";

    const auto began = std::chrono::steady_clock::now();
    vantic_on_interruption(1, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return m_log.contains("BASS: Pausing audio output (after delay: 1)"); }, 20s));
    const auto idled = std::chrono::steady_clock::now() - began;
    EXPECT_GE(idled, 2900ms);
    EXPECT_LE(idled, 5s);
    EXPECT_EQ(m_log.matching("BASS: Pausing audio output").size(), 1u);
    vantic_on_interruption(0, 1, 0);
    EXPECT_TRUE(m_log.contains("BASS: Resuming audio output"));
    EXPECT_TRUE(goesOn());
}

// ---- Ducking ---------------------------------------------------------------------------------

struct DuckCase
{
    const char* name;
    float volume;
    float ducked; // the volume while ducked
};

class PlayerDuck : public PlayerInterruptions, public ::testing::WithParamInterface<DuckCase>
{
};

// A duck slides the output to at most 50 and back to the host's volume,
// over about 200 ms each way; the host's volume stays as it set it, and
// playback goes on throughout.
TEST_P(PlayerDuck, SlidesTheOutputDownAndBack)
{
    const DuckCase& c = GetParam();
    constexpr double kLevel = 0.5; // of the right channel
    startPlaying(kLevel);
    m_player->setVolume(c.volume);
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));
    auto heardLevel = [&] {
        const std::vector<float> right = captured().channel(1);
        const size_t span = kRate / 10;
        return right.size() > span ? rms(right, right.size() - span, span) : 0.0;
    };
    const double full = kLevel * c.volume / 100.0;
    EXPECT_NEAR(heardLevel(), full, 0.01);

    const size_t before = captured().frames();
    vantic_on_interruption(1, 0, 1);
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.5));
    EXPECT_NEAR(heardLevel(), kLevel * c.ducked / 100.0, 0.01);
    EXPECT_EQ(snapshot().volume, c.volume) << "the host's volume changed";
    EXPECT_EQ(snapshot().state, "playing");

    vantic_on_interruption(0, 0, 1);
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.5));
    EXPECT_NEAR(heardLevel(), full, 0.01);

    // Slides, not steps: levels between the two were heard on the way down
    // and up, about 200 ms of each; and no silence: playback went on.
    const std::vector<float> right = captured().channel(1);
    size_t between = 0, silent = 0;
    for (size_t i = before; i < right.size(); ++i)
    {
        if (right[i] < full - 0.005 && right[i] > kLevel * c.ducked / 100.0 + 0.005) ++between;
        if (right[i] == 0.0f) ++silent;
    }
    EXPECT_EQ(silent, 0u) << "the duck paused the output";
    if (c.ducked < c.volume)
    {
        EXPECT_GT(between, static_cast<size_t>(kRate * 0.25)) << "the duck stepped";
        EXPECT_LT(between, static_cast<size_t>(kRate * 0.6));
    }
    else
    {
        EXPECT_LT(between, static_cast<size_t>(kRate / 100)) << "a duck below 50 moved the volume";
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, PlayerDuck,
                         ::testing::Values(DuckCase{"At80ItSlidesTo50", 80.0f, 50.0f},
                                           DuckCase{"At30ItStaysAt30", 30.0f, 30.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Resume retries --------------------------------------------------------------------------

struct RetryCase
{
    const char* name;
    int refused;    // activations the session refuses
    int lastTried;  // the attempt number logged last
    bool resumes;
};

class PlayerResumeRetry : public PlayerInterruptions, public ::testing::WithParamInterface<RetryCase>
{
};

// A resume that fails at the end of an interruption is tried again after 50,
// 150, 400, 900 and 1500 ms (attempts 2 to 6), then given up: it resumes at
// the first attempt that succeeds, or stays paused.
TEST_P(PlayerResumeRetry, RetriesOnTheBackoffAndGivesUpAfterTheSixth)
{
    const RetryCase& c = GetParam();
    startPlaying();
    vantic_on_interruption(1, 0, 0);
    // The resume has to bring the output back: it goes down first.
    ASSERT_TRUE(waitUntil([&] { return m_log.contains("BASS: Pausing audio output"); }, 20s));
    g_refusedActivations = c.refused;
    const auto ended = std::chrono::steady_clock::now();
    vantic_on_interruption(0, 1, 0);
    const std::string last = "BASS: Retrying post-interruption resume (attempt " + std::to_string(c.lastTried) + ").";
    ASSERT_TRUE(waitUntil([&] { return m_log.contains(last); }, 20s));
    const auto took = std::chrono::steady_clock::now() - ended;
    int delays = 0;
    for (int attempt = 2, wait = 0; attempt <= c.lastTried; ++attempt)
    {
        wait = std::array<int, 5>{50, 150, 400, 900, 1500}[attempt - 2];
        delays += wait;
    }
    EXPECT_GE(took, std::chrono::milliseconds(delays)) << "retried before its backoff";
    for (int attempt = 2; attempt <= 6; ++attempt)
    {
        const std::string line = "BASS: Retrying post-interruption resume (attempt " + std::to_string(attempt) + ").";
        EXPECT_EQ(m_log.matching(line).size(), attempt <= c.lastTried ? 1u : 0u) << line;
    }
    if (c.resumes)
    {
        EXPECT_TRUE(goesOn());
        EXPECT_FALSE(m_log.contains("BASS: Gave up reactivating"));
    }
    else
    {
        EXPECT_TRUE(waitUntil([&] { return m_log.contains("BASS: Gave up reactivating the audio session after an interruption."); },
                              10s));
        EXPECT_TRUE(staysPaused());
        EXPECT_EQ(snapshot().state, "paused");
        g_refusedActivations = 0;
        EXPECT_TRUE(m_player->play()) << "the host's own resume";
        EXPECT_TRUE(goesOn());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerResumeRetry,
                         ::testing::Values(RetryCase{"TheFourthAttemptResumes", 3, 4, true},
                                           RetryCase{"TheSixthFailureGivesUp", 1000, 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while the retries wait ends them: nothing plays again.
TEST_F(PlayerInterruptions, AStopEndsTheRetries)
{
    startPlaying();
    vantic_on_interruption(1, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return m_log.contains("BASS: Pausing audio output"); }, 20s));
    g_refusedActivations = 1000;
    vantic_on_interruption(0, 1, 0);
    ASSERT_TRUE(waitUntil([&] { return m_log.contains("(attempt 3)."); }, 10s));
    m_player->stop();
    g_refusedActivations = 0;
    std::this_thread::sleep_for(3s); // the last retries' backoff
    EXPECT_FALSE(m_log.contains("(attempt 5)."));
    EXPECT_EQ(m_player->state(), "stopped");
}

// ---- Nothing queued ------------------------------------------------------------------------------

// An interruption that comes while nothing is queued changes nothing: the
// next queue plays (and reads as playing), and the interruption's end
// resumes nothing.
TEST_F(PlayerInterruptions, AnInterruptionWhileStoppedDoesNothing)
{
    const auto a = track({.identifier = "a", .seconds = 1.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(waitForState("stopped", 20s));
    vantic_on_interruption(1, 0, 0);
    EXPECT_EQ(m_player->state(), "stopped");

    const auto b = track({.identifier = "b", .seconds = 10.0});
    ASSERT_TRUE(b);
    m_player->enqueue(b, false);
    EXPECT_TRUE(waitForState("playing", 20s)) << "the next queue reads as " << snapshot().state;
    m_log.clear();
    vantic_on_interruption(0, 1, 0);
    EXPECT_FALSE(m_log.contains("BASS: Resume."));
    EXPECT_EQ(snapshot().state, "playing");
}
} // namespace

// The player's state reports through its engine-side callback, and the parts
// of its output handling that only show in the log: the quiescent device's
// suspension, the JACK route at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "AudioPlayer.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

struct Report
{
    Clock::time_point at;
    StateSnapshot state;
};

// The reports the callback received, with when they came.
struct Reports
{
    std::mutex mutex; // guards list
    std::vector<Report> list;

    static void CALLBACK Callback(void* context, const std::string& identifier, const std::string& state,
                                  double position, double duration, double volume, double buffered, double rate,
                                  bool dynamicBoost, bool silenceCompression, bool transcoding,
                                  const std::string& container, const std::string& codec, int bitrate, bool looping)
    {
        auto* self = static_cast<Reports*>(context);
        StateSnapshot s{identifier, state,      position,  duration, volume, buffered, rate, dynamicBoost,
                        silenceCompression, transcoding, container, codec, bitrate, looping};
        std::lock_guard<std::mutex> lock(self->mutex);
        self->list.push_back({Clock::now(), std::move(s)});
    }

    std::vector<Report> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // The first report after `since` that matches; waits for it.
    bool waitFor(Clock::time_point since, const std::function<bool(const StateSnapshot&)>& match,
                 Clock::time_point* when = nullptr, std::chrono::seconds bound = 10s)
    {
        return waitUntil([&] {
            for (const Report& r : copy())
                if (r.at >= since && match(r.state))
                {
                    if (when) *when = r.at;
                    return true;
                }
            return false;
        }, bound);
    }
};

// A command is reported within one cycle of the state thread (200 ms, given
// room on a busy machine).
constexpr auto kWithinACycle = 600ms;

class PlayerReports : public PlayerTest
{
protected:
    Reports m_reports;
};

TEST_F(PlayerReports, EachCommandIsReportedWithinACycleAndTheEndOfTheQueueClosesTheItem)
{
    m_player->setStateChangeCallback(Reports::Callback, &m_reports);
    const auto a = track({.identifier = "a", .seconds = 4.0});
    ASSERT_TRUE(a);
    const auto queued = Clock::now();
    m_player->enqueue(a, false);
    ASSERT_TRUE(m_reports.waitFor(queued, [](const StateSnapshot& s) { return s.identifier == "a"; }));
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 0.5; }, 20s));

    Clock::time_point seen;
    auto paused = Clock::now();
    m_player->pause(true);
    ASSERT_TRUE(m_reports.waitFor(paused, [](const StateSnapshot& s) { return s.state == "paused"; }, &seen));
    EXPECT_LE(seen - paused, kWithinACycle);

    // Paused, nothing changes: a report comes at the longest interval.
    m_player->setStateChangeMaxInterval(1);
    const auto quiet = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return Clock::now() - quiet > 3500ms; }, 10s));
    std::vector<Clock::time_point> times;
    for (const Report& r : m_reports.copy())
        if (r.at > quiet) times.push_back(r.at);
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 1600ms);

    // Disabled, nothing reaches the callback; enabled, the current state does at once.
    m_player->disableStateChanges();
    const auto disabled = Clock::now();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(m_reports.waitFor(disabled, [](const StateSnapshot&) { return true; }, nullptr, 0s));
    const auto enabled = Clock::now();
    m_player->enableStateChanges();
    ASSERT_TRUE(m_reports.waitFor(enabled, [](const StateSnapshot& s) { return s.state == "paused"; }, &seen));
    EXPECT_LE(seen - enabled, kWithinACycle);

    const auto resumed = Clock::now();
    m_player->setStateChangeMaxInterval(5);
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(m_reports.waitFor(resumed, [](const StateSnapshot& s) { return s.state == "playing"; }, &seen));
    EXPECT_LE(seen - resumed, kWithinACycle);

    // The end: a closing report of A where it stopped, then "stopped".
    ASSERT_TRUE(m_reports.waitFor(resumed, [](const StateSnapshot& s) { return s.state == "stopped"; }, nullptr, 20s));
    const std::vector<Report> all = m_reports.copy();
    size_t stopped = 0;
    while (stopped < all.size() && all[stopped].state.state != "stopped") ++stopped;
    ASSERT_GE(stopped, 1u);
    const StateSnapshot& closing = all[stopped - 1].state;
    EXPECT_EQ(closing.identifier, "a");
    EXPECT_GT(closing.position, 3.0) << "where A stopped";
    const StateSnapshot& end = all[stopped].state;
    EXPECT_EQ(end.identifier, "");
    EXPECT_EQ(end.position, -1.0);
    EXPECT_EQ(end.duration, 0.0);
    EXPECT_EQ(end.rate, 0.0);
}

// ---- The quiescent device ------------------------------------------------------

// Idle for more than 10 s, the device is suspended, also while a queued
// stream waits whose open has not begun.
TEST_F(PlayerTest, TheQuiescentDeviceIsSuspendedWhileAQueuedStreamWaitsUnopened)
{
    LogCapture log;
    // A (288 KB a second) arrives only a little faster than it plays, so it
    // is not complete, and B not opened ahead, while the test runs.
    const auto a = serverTrack(
        {.identifier = "a", .seconds = 40.0, .otherLevel = 0.3, .bitrate = 2304, .format = "wav"},
        "/_b/throttle=400000");
    const auto b = track({.identifier = "b", .seconds = 2.0});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 0.2; }, 30s));
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return log.contains("BASS: Suspending quiescent device."); }, 20s));
    EXPECT_FALSE(log.contains("BASS: Opening stream b."));
}

// ---- A gapless join -------------------------------------------------------------

// At a gapless join the report hands over to the next track when the join is
// heard, not when the mix pulls it (the device still holds half a second of
// the first): while the first is heard it is reported, with the time heard,
// and the next from when it is heard, with the time heard of it.
TEST_F(PlayerTest, AtAGaplessJoinTheReportFollowsWhatIsHeard)
{
    constexpr double kA = 3.0;
    const int64_t join = static_cast<int64_t>(kA * kRate);
    const auto a = track({.identifier = "a", .seconds = kA});
    const auto b = track({.identifier = "b", .seconds = 3.0, .firstFrame = join});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    const std::vector<Look> looks = watch([&](const Look& look) {
        return look.state.identifier == "b" && look.state.position > 1.0;
    });
    m_player->stop();

    const std::vector<float> left = captured().channel(0);
    // The counter frame heard up to each capture frame.
    std::vector<int64_t> heardUpTo(left.size() + 1, -1);
    for (size_t i = 0; i < left.size(); ++i)
        heardUpTo[i + 1] = std::max(heardUpTo[i], counterFrame(left[i]));
    auto frameAt = [&](size_t frames) { return heardUpTo[std::min(frames, left.size())]; };
    constexpr size_t kFileLag = 4096 / 8; // the capture file lags the output by its buffer
    const int64_t period = kRate * kPeriodMs / 1000;
    int aroundTheJoin = 0;
    for (const Look& look : looks)
    {
        const int64_t low = frameAt(look.before);
        const int64_t high = frameAt(look.after + kFileLag + static_cast<size_t>(period));
        if (high >= join - period && low <= join + period) ++aroundTheJoin;
        if (high < join)
        {
            EXPECT_EQ(look.state.identifier, "a") << "reported while A was heard at its frame " << high;
            if (look.state.identifier == "a" && low > 0)
            {
                EXPECT_NEAR(look.state.position, (low + high) / 2.0 / kRate, 0.1) << "A's time at its frame " << low;
            }
        }
        else if (low >= join + period)
        {
            EXPECT_EQ(look.state.identifier, "b") << "reported while B was heard at A's frame " << low;
            if (look.state.identifier == "b")
            {
                EXPECT_NEAR(look.state.position, (low + high) / 2.0 / kRate - kA, 0.1) << "B's time at frame " << low;
            }
        }
    }
    EXPECT_GT(aroundTheJoin, 0) << "no look near the join";
}

// ---- The JACK route at start-up ---------------------------------------------------

class PlayerOnJack : public PlayerTest
{
protected:
    void beforePlayer() override
    {
        setenv("SENDARO_JACK", "", 1);
        m_log = std::make_unique<LogCapture>();
    }
    void TearDown() override
    {
        PlayerTest::TearDown();
        unsetenv("SENDARO_JACK");
    }
    std::unique_ptr<LogCapture> m_log;
};

// The constructor's switch to JACK builds no mixer of its own: the first
// queued item builds the one mixer.
TEST_F(PlayerOnJack, TheRouteSwitchAtStartBuildsNoSecondMixer)
{
    EXPECT_TRUE(m_log->contains("BASS: Switching to audio renderer JACK for route JACK"));
    EXPECT_TRUE(m_log->matching("BASS: Creating a mixer").empty());
    const auto a = track({.identifier = "a", .seconds = 2.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, true);
    EXPECT_EQ(m_log->matching("BASS: Creating a mixer").size(), 1u);
}
} // namespace

// ---- A stop or removal is heard from where the listener is ------------------------

struct FadeOutCase
{
    const char* name;
    bool afterAGaplessJoin; // the track heard was joined gaplessly to the one before
    bool remove;            // the track heard is removed (faded), not the player stopped
};

class PlayerFadeOut : public PlayerTest, public ::testing::WithParamInterface<FadeOutCase>
{
};

// The fade out of a stop, or of the removal of the track heard, starts from
// what is heard, not from what the mix had pulled ahead (the device holds
// half a second): no frame after the call is further on than a few periods
// past the last one heard before it.
TEST_P(PlayerFadeOut, StartsFromWhatIsHeard)
{
    constexpr double kA = 3.0;
    const int64_t join = static_cast<int64_t>(kA * kRate);
    const auto a = track({.identifier = "a", .seconds = kA});
    const auto b = track({.identifier = "b", .seconds = 3.0, .firstFrame = join});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    if (GetParam().afterAGaplessJoin) m_player->enqueue(b, false);
    const std::string heardOne = GetParam().afterAGaplessJoin ? "b" : "a";
    ASSERT_TRUE(waitUntil([&] {
        const StateSnapshot s = snapshot();
        return s.identifier == heardOne && s.position > 1.0;
    }, 30s));
    const size_t calledAt = heard();
    if (GetParam().remove)
        m_player->remove(heardOne, false, true, nullptr);
    else
        m_player->stop();
    ASSERT_TRUE(hearMore(0.6));

    const std::vector<float> left = captured().channel(0);
    ASSERT_GT(left.size(), calledAt);
    int64_t lastBefore = -1;
    for (size_t i = 0; i < calledAt; ++i) lastBefore = std::max(lastBefore, counterFrame(left[i]));
    int64_t furthestAfter = -1;
    for (size_t i = calledAt; i < left.size(); ++i) furthestAfter = std::max(furthestAfter, counterFrame(left[i]));
    const int64_t period = kRate * kPeriodMs / 1000;
    EXPECT_LT(furthestAfter - lastBefore, 6 * period)
        << "frame " << furthestAfter << " sounded after the call, " << lastBefore << " was heard at it";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerFadeOut,
                         ::testing::Values(FadeOutCase{"StopOfOneTrack", false, false},
                                           FadeOutCase{"StopAfterAGaplessJoin", true, false},
                                           FadeOutCase{"RemovalOfTheTrackHeard", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

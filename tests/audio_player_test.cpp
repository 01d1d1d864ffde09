// The real player of the process, driven through its operations with queues
// of generated tracks, heard on the platform's WAV capture device: every
// track's left channel counts frames, so a lost, repeated or reordered frame
// of what was heard shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "AudioPlayer.h"
#include "CacheFixtures.h"
#include "DiskCacheManager.h"
#include "MediaItem.h"
#include "LogCapture.h"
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

namespace
{
// ---- Gapless joins ---------------------------------------------------------

struct GaplessCase
{
    const char* name;
    std::vector<double> seconds; // of each track, joined in order
};

class PlayerGapless : public PlayerTest, public ::testing::WithParamInterface<GaplessCase>
{
};

// Tracks of one format follow one another without a frame lost, repeated
// or a silence between them, through the natural end of each, with the
// follower started by the end of the one before (which must not move the
// channel the follower already sounds on).
TEST_P(PlayerGapless, TracksJoinWithoutAGap)
{
    const GaplessCase& c = GetParam();
    int64_t first = 0;
    std::vector<std::shared_ptr<MediaItem>> items;
    for (size_t i = 0; i < c.seconds.size(); ++i)
    {
        items.push_back(track({.identifier = std::string(1, static_cast<char>('a' + i)), .seconds = c.seconds[i],
                               .firstFrame = first}));
        ASSERT_TRUE(items.back());
        first += static_cast<int64_t>(c.seconds[i] * kRate);
    }
    for (const auto& item : items) m_player->enqueue(item, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    const std::vector<Look> looks = watch([](const Look& look) { return look.state.state == "stopped"; });
    ASSERT_EQ(looks.back().state.state, "stopped");
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));

    const std::vector<float> left = captured().channel(0);
    // Each track's reported time is what was heard of it, also after the
    // join (its channel was not moved under it).
    std::map<std::string, int64_t> firstFrames;
    int64_t at = 0;
    for (size_t i = 0; i < c.seconds.size(); ++i)
    {
        firstFrames[std::string(1, static_cast<char>('a' + i))] = at;
        at += static_cast<int64_t>(c.seconds[i] * kRate);
    }
    expectTimesFollowHeard(looks, left, firstFrames);
    EXPECT_TRUE(countsThrough(left, 0, first - 1));
    EXPECT_EQ(lastFrame(left), first - 1);
    // No silence inside the queue (an output that starved would write
    // zeros, which the counter allows; a join that drops a frame would not
    // count through).
    const int64_t from = firstWhere(left, 0, [](float v) { return v != 0.0f; });
    int64_t gap = 0, longest = 0;
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < left.size(); ++i)
    {
        if (counterFrame(left[i]) == first - 1) break;
        gap = left[i] == 0.0f ? gap + 1 : 0;
        longest = std::max(longest, gap);
    }
    EXPECT_LT(longest, kRate * kPeriodMs / 1000) << "a silence inside the queue";
}

INSTANTIATE_TEST_SUITE_P(Queues, PlayerGapless,
                         ::testing::Values(GaplessCase{"TwoTracks", {1.5, 1.0}},
                                           GaplessCase{"ThreeTracks", {1.0, 0.7, 1.2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Crossfades ------------------------------------------------------------------

// A with an end ramp of 3.25 s and B with a start ramp of 1.5 s overlap by
// 4.75 s: B starts when A has 4.75 s left, and the report goes to B once A
// is heard with 3.25 s left (its end ramp).
TEST_F(PlayerTest, ACrossfadeStartsTheNextTrackAndHandsTheReportOverWhereTheRampsSay)
{
    constexpr double kA = 8.0;
    const auto a = track({.identifier = "a", .seconds = kA, .endRamp = "-15 3.25"});
    const auto b = track({.identifier = "b", .seconds = 5.0, .counterOnRight = true, .startRamp = "-15 1.5"});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    EXPECT_EQ(b->overlapDuration, 4750);
    EXPECT_EQ(b->rampInDuration, 1500);

    struct Look
    {
        size_t before;
        std::string identifier;
        size_t after;
    };
    std::vector<Look> looks;
    ASSERT_TRUE(waitForState("playing", 20s));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until)
    {
        Look look;
        look.before = heard();
        look.identifier = snapshot().identifier;
        look.after = heard();
        looks.push_back(look);
        if (look.identifier == "b" && look.before > static_cast<size_t>((kA - 1.0) * kRate)) break;
        std::this_thread::sleep_for(5ms);
    }
    m_player->stop();

    const Capture capture = captured();
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    // The frame of A heard beside B's first (past B's ramp-in) tells where B began.
    constexpr int64_t kRampIn = kRate * 5 / 1000;
    const int64_t at = firstWhere(right, 0, [](float v) { return counterFrame(v) >= kRampIn; });
    ASSERT_GE(at, 0) << "B was never heard";
    const int64_t aFrame = counterFrame(left[static_cast<size_t>(at)]);
    ASSERT_GE(aFrame, 0) << "A does not sound beside B";
    const int64_t began = aFrame - counterFrame(right[static_cast<size_t>(at)]);
    const int64_t period = kRate * kPeriodMs / 1000;
    EXPECT_NEAR(static_cast<double>(began), (kA - 4.75) * kRate, period) << "B began at A's frame " << began;

    // The report names B from when A is heard 3.25 s before its end.
    auto aHeardAt = [&](size_t frames) {
        int64_t latest = -1;
        for (size_t i = 0; i < std::min(frames, left.size()); ++i) latest = std::max(latest, counterFrame(left[i]));
        return latest;
    };
    const int64_t switchAt = static_cast<int64_t>((kA - 3.25) * kRate);
    bool sawA = false, sawB = false;
    for (const Look& look : looks)
    {
        if (look.identifier == "a")
        {
            sawA = true;
            EXPECT_LE(aHeardAt(look.before), switchAt + period) << "A still reported at A's frame " << aHeardAt(look.before);
        }
        if (look.identifier == "b")
        {
            sawB = true;
            EXPECT_GE(aHeardAt(look.after + static_cast<size_t>(period)), switchAt - period)
                << "B reported at A's frame " << aHeardAt(look.after);
        }
    }
    EXPECT_TRUE(sawA && sawB);
}
} // namespace

namespace
{
// ---- Pause and resume ----------------------------------------------------------

// What the left counter says around the one pause of a capture: the last
// exact frame before it, the first exact one after it, and how many samples
// between them were heard scaled (by the fades).
struct PauseSeen
{
    int64_t before = -1;
    int64_t after = -1;
    int64_t scaled = 0;
    size_t silence = 0; // the longest run of zeros inside
    size_t fadeOut = 0; // samples of the right level falling
    size_t fadeIn = 0;  // and rising
};

// Runs of consecutive counter frames; a scaled sample may now and then
// carry an exact counter value, so only long runs count as heard as is.
struct CounterRun
{
    size_t from, to; // capture indexes, inclusive
    int64_t first, last;
};

std::vector<CounterRun> counterRuns(const std::vector<float>& left)
{
    std::vector<CounterRun> runs;
    for (size_t i = 0; i < left.size();)
    {
        const int64_t f = counterFrame(left[i]);
        if (f < 0)
        {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < left.size() && counterFrame(left[j + 1]) == counterFrame(left[j]) + 1) ++j;
        if (j - i >= 32) runs.push_back({i, j, f, counterFrame(left[j])});
        i = j + 1;
    }
    return runs;
}

PauseSeen seePause(const std::vector<float>& left, const std::vector<float>& right, float level)
{
    PauseSeen seen;
    const std::vector<CounterRun> runs = counterRuns(left);
    // The longest silence between two runs is the pause.
    size_t pauseAt = 0;
    for (size_t r = 0; r + 1 < runs.size(); ++r)
    {
        size_t run = 0, longest = 0;
        for (size_t i = runs[r].to + 1; i < runs[r + 1].from; ++i)
        {
            run = left[i] == 0.0f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        if (longest > seen.silence)
        {
            seen.silence = longest;
            pauseAt = r;
        }
    }
    if (seen.silence == 0) return seen;
    const CounterRun& before = runs[pauseAt];
    const CounterRun& after = runs[pauseAt + 1];
    seen.before = before.last;
    seen.after = after.first;
    bool silent = false;
    for (size_t i = before.to + 1; i < after.from; ++i)
    {
        if (left[i] != 0.0f) ++seen.scaled;
        if (right[i] == 0.0f) silent = true;
        if (right[i] > 0.0f && right[i] < level * 0.99f) ++(silent ? seen.fadeIn : seen.fadeOut);
    }
    return seen;
}

struct PauseCase
{
    const char* name;
    bool immediate;
    bool longForm;
    bool pauseTwice; // a second pause while paused does nothing
    double pausedFor = 1.0; // seconds (3 s idle the output)
};

class PlayerPause : public PlayerTest, public ::testing::WithParamInterface<PauseCase>
{
};

// A pause fades the mix out over 300 ms (or stops it at once), a resume
// fades it back in from silence over 300 ms, and what the mix and the device
// had taken of the track while it faded is heard after the resume: nothing
// is lost, except the 0.9 s a long-form item goes back, once.
TEST_P(PlayerPause, FadesOutAndBackInAndLosesNothing)
{
    const PauseCase& c = GetParam();
    constexpr float kLevel = 0.5f;
    const auto a = track({.identifier = "a", .seconds = 8.0, .otherLevel = kLevel, .longForm = c.longForm});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.5));
    m_player->pause(c.immediate);
    // Paused for a while (the output may go idle: the capture then stands).
    const auto pausedFor = std::chrono::milliseconds(static_cast<int>(c.pausedFor * 1000));
    std::this_thread::sleep_for(pausedFor);
    if (c.pauseTwice)
    {
        m_player->pause(c.immediate);
        std::this_thread::sleep_for(pausedFor);
    }
    EXPECT_EQ(snapshot().state, "paused");
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(hearMore(1.5));
    m_player->stop();
    ASSERT_TRUE(hearMore(0.2));

    const Capture capture = captured();
    const PauseSeen seen = seePause(capture.channel(0), capture.channel(1), kLevel);
    const int64_t period = kRate * kPeriodMs / 1000;
    if (c.immediate)
    {
        // The output went idle at once: the capture stood still while paused
        // (no silence in it), and nothing faded.
        if (seen.silence == 0)
        {
            const std::vector<float> left = capture.channel(0);
            const std::vector<CounterRun> runs = counterRuns(left);
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.front().first, 0);
            EXPECT_GE(runs.back().last, 3 * kRate);
            for (size_t r = 1; r < runs.size(); ++r)
            {
                int64_t between = 0;
                for (size_t i = runs[r - 1].to + 1; i < runs[r].from; ++i) between += left[i] != 0.0f ? 1 : 0;
                EXPECT_LT(between, period) << "an immediate pause does not fade";
                EXPECT_NEAR(static_cast<double>(runs[r].first - runs[r - 1].last - 1 - between), 0.0, 1.5 * period)
                    << "the pause lost or repeated frames: " << runs[r - 1].last << " then " << runs[r].first;
            }
            return;
        }
        EXPECT_LT(seen.fadeOut, static_cast<size_t>(period)) << "an immediate pause does not fade";
    }
    else
    {
        ASSERT_GT(seen.silence, static_cast<size_t>(kRate / 2)) << "no pause heard";
        EXPECT_NEAR(static_cast<double>(seen.fadeOut), 0.3 * kRate, period) << "the pause fades over 300 ms";
        EXPECT_NEAR(static_cast<double>(seen.fadeIn), 0.3 * kRate, period) << "the resume fades in over 300 ms";
    }
    ASSERT_GE(seen.before, 0);
    ASSERT_GE(seen.after, 0);
    // The frames after the pause follow the last one heard before it (the
    // faded ones counted), within the device's period.
    const double rewind = c.longForm ? 0.9 * kRate : 0.0;
    EXPECT_NEAR(static_cast<double>(seen.after - seen.before - 1 - seen.scaled), -rewind, 1.5 * period)
        << "before " << seen.before << ", after " << seen.after << ", " << seen.scaled << " faded";
}

INSTANTIATE_TEST_SUITE_P(Pauses, PlayerPause,
                         ::testing::Values(PauseCase{"WithAFade", false, false, false},
                                           PauseCase{"Immediate", true, false, false},
                                           PauseCase{"SecondPauseDoesNothing", false, false, true},
                                           PauseCase{"LongFormGoesBackOnce", false, true, true},
                                           PauseCase{"ResumedAfterTheOutputWentIdle", false, false, false, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

namespace
{
// The first frame of the first long counter run that begins after capture
// index `from`.
int64_t firstRunAfter(const std::vector<float>& samples, size_t from)
{
    for (const CounterRun& run : counterRuns(samples))
        if (run.from >= from) return run.first;
    return -1;
}

// ---- Seeks -----------------------------------------------------------------------

struct SeekCase
{
    const char* name;
    double at;         // seconds heard of the track when the seek comes
    bool relative;     // seekRelative, else seekTime
    int64_t ms;        // the argument
    int64_t expected;  // the frame heard first after the seek; -1: the queue ends
};

class PlayerSeek : public PlayerTest, public ::testing::WithParamInterface<SeekCase>
{
};

// A seek is heard at its target (clamped to the track), from the frame it
// names on, with nothing of the old place after it.
TEST_P(PlayerSeek, IsHeardAtItsTarget)
{
    const SeekCase& c = GetParam();
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position >= c.at; }, 30s));
    const size_t at = heard();
    if (c.relative)
        m_player->seekRelative(static_cast<int>(c.ms));
    else
        m_player->seekTime(static_cast<int>(c.ms));
    if (c.expected < 0)
    {
        EXPECT_TRUE(waitForState("stopped", 20s));
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return snapshot().position < c.at || snapshot().position > c.at + 1.5; }, 20s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.5));
    m_player->stop();

    const std::vector<float> left = captured().channel(0);
    const int64_t period = kRate * kPeriodMs / 1000;
    const int64_t first = firstRunAfter(left, at);
    EXPECT_GE(first, c.expected);
    EXPECT_LE(first, c.expected + period) << "the seek was heard at frame " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, PlayerSeek,
    ::testing::Values(SeekCase{"ToTenSeconds", 1.0, false, 10000, 10 * PlayerTest::kRate},
                      SeekCase{"BackFifteenSecondsFromTenPointFour", 10.4, true, -15000, 0},
                      SeekCase{"ToTheSmallestInt", 1.0, false, std::numeric_limits<int>::min(), 0},
                      SeekCase{"BackByTheSmallestInt", 1.0, true, std::numeric_limits<int>::min(), 0},
                      SeekCase{"ToTheLargestInt", 1.0, false, std::numeric_limits<int>::max(), -1},
                      SeekCase{"ForwardByTheLargestInt", 1.0, true, std::numeric_limits<int>::max(), -1},
                      SeekCase{"PastTheEnd", 1.0, false, 17000, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A seek of the outgoing track before its crossfade began re-times the
// crossfade: the next track starts when the outgoing one has its overlap
// left again.
TEST_F(PlayerTest, ASeekReTimesAPendingCrossfade)
{
    constexpr double kA = 8.0;
    const auto a = track({.identifier = "a", .seconds = kA, .endRamp = "-15 3.25"});
    const auto b = track({.identifier = "b", .seconds = 3.0, .counterOnRight = true, .startRamp = "-15 1.5"});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position >= 2.0; }, 30s));
    m_player->seekRelative(-1500);
    ASSERT_TRUE(waitUntil([&] { return snapshot().identifier == "b"; }, 30s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.5));
    m_player->stop();

    const Capture capture = captured();
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    constexpr int64_t kRampIn = kRate * 5 / 1000;
    const int64_t at = firstWhere(right, 0, [](float v) { return counterFrame(v) >= kRampIn; });
    ASSERT_GE(at, 0) << "B was never heard";
    const int64_t aFrame = counterFrame(left[static_cast<size_t>(at)]);
    ASSERT_GE(aFrame, 0);
    const int64_t began = aFrame - counterFrame(right[static_cast<size_t>(at)]);
    EXPECT_NEAR(static_cast<double>(began), (kA - 4.75) * kRate, kRate * kPeriodMs / 1000)
        << "B began at A's frame " << began;
}

// ---- Removing ------------------------------------------------------------------

struct RemoveCase
{
    const char* name;
    std::string removed;
    // What is heard, left and right, as counter frames: the left counts on
    // from leftFrom through leftThrough (A then, joined gaplessly, C; or C
    // alone after B), the right starts at B's frame 0 or stays silent.
    int64_t leftFrom;
    int64_t leftThrough;
    bool rightStarts;
    std::vector<std::string> queueAfter;
};

class PlayerRemove : public PlayerTest, public ::testing::WithParamInterface<RemoveCase>
{
};

// A (left) plays, B (right) and C (left, counting on from A) are queued.
TEST_P(PlayerRemove, RemovesWhatItNamesAndStartsOnlyWhatFollowsTheHeardOne)
{
    const RemoveCase& c = GetParam();
    constexpr double kA = 3.0, kB = 2.0, kC = 2.0;
    const auto a = track({.identifier = "a", .seconds = kA});
    const auto b = track({.identifier = "b", .seconds = kB, .counterOnRight = true});
    const auto cc = track({.identifier = "c", .seconds = kC, .firstFrame = static_cast<int64_t>(kA * kRate)});
    ASSERT_TRUE(a && b && cc);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    m_player->enqueue(cc, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position >= 1.0; }, 30s));
    m_player->remove(c.removed, true, true);
    EXPECT_EQ(m_player->queue(), c.queueAfter);
    ASSERT_TRUE(waitForState("stopped", 30s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));

    const Capture capture = captured();
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    EXPECT_TRUE(countsThrough(left, c.leftFrom, c.leftThrough));
    EXPECT_EQ(lastFrame(left), c.leftThrough);
    if (c.rightStarts)
    {
        const int64_t first = firstWhere(right, 0, [](float v) { return v != 0.0f; });
        ASSERT_GE(first, 0) << "B was never heard";
        EXPECT_EQ(counterFrame(right[static_cast<size_t>(first)]), 0) << "B starts from its first frame";
        EXPECT_TRUE(countsThrough(right, 0, static_cast<int64_t>(kB * kRate) - 1));
        if (c.removed != "a") return;
        // A faded out over 150 ms beside B's start.
        const int64_t faded = std::count_if(left.begin() + first, left.end(), [](float v) { return v != 0.0f && counterFrame(v) < 0; });
        EXPECT_NEAR(static_cast<double>(faded), 0.15 * kRate, kRate * kPeriodMs / 1000);
    }
    else
    {
        EXPECT_EQ(lastFrame(right), -1) << "B was heard";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Removals, PlayerRemove,
    ::testing::Values(
        RemoveCase{"TheCurrentOne", "a", 3 * PlayerTest::kRate, 5 * PlayerTest::kRate - 1, true, {"b", "c"}},
        RemoveCase{"TheQueuedNextOne", "b", 0, 5 * PlayerTest::kRate - 1, false, {"a", "c"}},
        RemoveCase{"ALaterOne", "c", 0, 3 * PlayerTest::kRate - 1, true, {"a", "b"}},
        RemoveCase{"AnUnknownOne", "zzz", 3 * PlayerTest::kRate, 5 * PlayerTest::kRate - 1, true, {"a", "b"}},
        RemoveCase{"TheEmptyIdentifier", "", 3 * PlayerTest::kRate, 5 * PlayerTest::kRate - 1, true, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace

namespace
{
// ---- Stop ------------------------------------------------------------------------

// Stopping while playing fades the current track out over 150 ms; while
// paused it goes at once. Either way the state is "stopped" after it.
TEST_F(PlayerTest, StopWhilePlayingFadesOutAndReportsStopped)
{
    constexpr float kLevel = 0.5f;
    const auto a = track({.identifier = "a", .seconds = 6.0, .otherLevel = kLevel});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.0));
    const size_t stoppedAt = heard();
    m_player->stop();
    EXPECT_TRUE(m_player->queue().empty());
    EXPECT_TRUE(waitForState("stopped", 5s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));

    const std::vector<float> right = captured().channel(1);
    const auto faded = std::count_if(right.begin() + static_cast<std::ptrdiff_t>(stoppedAt), right.end(),
                                     [&](float v) { return v > 0.0f && v < kLevel * 0.99f; });
    EXPECT_NEAR(static_cast<double>(faded), 0.15 * kRate, kRate * kPeriodMs / 1000);
    EXPECT_EQ(right.back(), 0.0f);
}

TEST_F(PlayerTest, StopWhilePausedTakesEverythingAtOnce)
{
    const auto a = track({.identifier = "a", .seconds = 6.0, .otherLevel = 0.5});
    const auto b = track({.identifier = "b", .seconds = 2.0});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    m_player->pause(true);
    ASSERT_TRUE(waitForState("paused", 5s));
    m_player->stop();
    EXPECT_TRUE(m_player->queue().empty());
    EXPECT_EQ(snapshot().state, "stopped");
    // Nothing plays after a later enqueue's start but that item.
    const auto c = track({.identifier = "c", .seconds = 1.0, .firstFrame = 1000000});
    ASSERT_TRUE(c);
    m_player->enqueue(c, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(waitForState("stopped", 20s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));
    EXPECT_TRUE(countsThrough(captured().channel(0), 1000000, 1000000 + kRate - 1));
}

// A stream that was still opening when the queue stopped (the next one,
// opened ahead from a slow server) finishes its open without a channel in
// the mix, and is closed.
TEST_F(PlayerTest, AStreamOpeningWhenTheQueueStopsIsClosed)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 6.0});
    const auto b = serverTrack({.identifier = "b", .seconds = 2.0}, "/_b/stall=1500");
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Opening stream b."); }, 20s));
    m_player->stop();
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("BASS: Opening stream b failed") || log.contains("BASS: Dying stream b") ||
               log.contains("BASS: Opened stream b");
    }, 20s));
    ASSERT_TRUE(waitUntil([&] {
        // Closed once its open has ended (the stop's own removal report may
        // come before or after the close).
        bool openEnded = false;
        for (const auto& line : log.lines())
        {
            const std::string& m = line.message;
            if (m.rfind("BASS: Opening stream b failed", 0) == 0 || m.rfind("BASS: Opened stream b", 0) == 0 ||
                m.rfind("BASS: Dying stream b", 0) == 0)
                openEnded = true;
            else if (openEnded && m == "BASS: Closing stream b.")
                return true;
        }
        return false;
    }, 10s)) << "b was left open after its open finished:\n" << [&] {
        std::string about;
        for (const auto& line : log.lines())
            if (line.message.find(" b") != std::string::npos) about += line.message + "\n";
        return about;
    }();
    EXPECT_FALSE(log.contains("Created a gapless source stream for b")) << "b got a channel in the mix";
}

// ---- Looping, volume, rate -----------------------------------------------------------

TEST_F(PlayerTest, ALoopingTrackStartsAgainRightAfterItsLastFrame)
{
    constexpr double kSeconds = 1.2;
    const auto a = track({.identifier = "a", .seconds = kSeconds});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    m_player->setLooping(true);
    EXPECT_TRUE(waitUntil([&] { return snapshot().looping; }, 5s));
    ASSERT_TRUE(hearMore(2 * kSeconds + 0.5));
    m_player->setLooping(false);
    ASSERT_TRUE(waitForState("stopped", 20s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));

    const std::vector<float> left = captured().channel(0);
    const int64_t last = static_cast<int64_t>(kSeconds * kRate) - 1;
    int loops = 0;
    for (size_t i = 1; i < left.size(); ++i)
        if (counterFrame(left[i - 1]) == last)
        {
            // Frame 0 follows at once, or the track ended with the loop off.
            if (counterFrame(left[i]) == 0) ++loops;
            else EXPECT_EQ(left[i], 0.0f) << "after the last frame came " << left[i];
        }
    EXPECT_GE(loops, 2);
}

struct LevelCase
{
    const char* name;
    float volume;     // the host's volume
    float gain;       // the item's gain, dB (NaN: none)
    double expected;  // the level heard, of 0.5
};

class PlayerLevel : public PlayerTest, public ::testing::WithParamInterface<LevelCase>
{
};

// The host's volume scales the mix (50 halves it); an item's gain plus the
// preamp (4 dB) scales the item; a volume that is not a number is ignored.
TEST_P(PlayerLevel, IsHeardAtTheVolumeAndGain)
{
    const LevelCase& c = GetParam();
    auto a = track({.identifier = "a", .seconds = 4.0, .otherLevel = 0.5});
    ASSERT_TRUE(a);
    a->gain = c.gain;
    m_player->setVolume(c.volume);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    const StateSnapshot s = snapshot();
    EXPECT_TRUE(std::isfinite(s.volume));
    EXPECT_EQ(s.volume, std::isfinite(c.volume) ? std::clamp(c.volume, 0.0f, 100.0f) : 100.0f);
    ASSERT_TRUE(hearMore(kDeviceAhead + 1.0));
    m_player->stop();
    const std::vector<float> right = captured().channel(1);
    const int64_t at = firstWhere(right, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(at, 0);
    EXPECT_NEAR(right[static_cast<size_t>(at) + kRate / 2], c.expected, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Levels, PlayerLevel,
                         ::testing::Values(LevelCase{"FullVolume", 100.0f, NAN, 0.5},
                                           LevelCase{"HalfVolume", 50.0f, NAN, 0.25},
                                           LevelCase{"GainMinusEightWithPreampFour", 100.0f, -8.0f, 0.5 * 0.63096},
                                           LevelCase{"VolumeNotANumberIsIgnored", NAN, NAN, 0.5},
                                           LevelCase{"VolumeAboveAHundredIsClamped", 250.0f, NAN, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rate of 0, below 0 or not a number is refused; the track plays on at
// the rate it had.
TEST_F(PlayerTest, ARateThatIsNoSpeedIsRefused)
{
    const auto a = track({.identifier = "a", .seconds = 3.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    for (float rate : {0.0f, -1.0f, NAN, INFINITY}) m_player->setRate(rate);
    EXPECT_EQ(snapshot().rate, 1.0);
    ASSERT_TRUE(waitForState("stopped", 20s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));
    EXPECT_TRUE(countsThrough(captured().channel(0), 0, 3 * kRate - 1));
}
} // namespace

namespace
{
// ---- The idle machine ---------------------------------------------------------------

// The time from now until the log has the line, or -1 ms when it does not
// come within the bound.
std::chrono::milliseconds untilLogged(LogCapture& log, const std::string& line, std::chrono::seconds bound)
{
    const auto start = std::chrono::steady_clock::now();
    if (!waitUntil([&] { return log.contains(line); }, bound)) return std::chrono::milliseconds(-1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The output goes down 3 s after the last request to idle: a pause, a play
// and a pause within the delay idle 3 s after the second pause, not at the
// first one's time.
TEST_F(PlayerTest, TheOutputIdlesThreeSecondsAfterTheLastPause)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 30.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    m_player->pause(false);
    std::this_thread::sleep_for(1500ms);
    m_player->play();
    std::this_thread::sleep_for(500ms);
    m_player->pause(false);
    const auto idled = untilLogged(log, "BASS: Pausing audio output (after delay: 1)", 20s);
    ASSERT_GE(idled.count(), 0) << "the output never idled";
    EXPECT_GE(idled, 2900ms) << "idled " << idled.count() << " ms after the last pause";
    EXPECT_LE(idled, 4500ms);
    EXPECT_EQ(log.matching("BASS: Pausing audio output").size(), 1u);

    // And playing again brings the output back: the track goes on.
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(1.0));
}

// A device that fails while playing is rebuilt when playback resumes, and
// the track goes on from what was heard, in order.
TEST_F(PlayerTest, ADeviceThatFailedIsRebuiltWhenPlaybackResumes)
{
    LogCapture log;
    setenv("VANTIC_BASS_FAULT", "device:1500", 1);
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Device died a painful death."); }, 20s));
    // The device opened next plays without faults.
    setenv("VANTIC_BASS_FAULT", "none", 1);
    m_player->pause(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(1.5, 20s)) << "the rebuilt output does not play";
    m_player->stop();
    unsetenv("VANTIC_BASS_FAULT");

    const std::vector<float> left = captured().channel(0);
    const std::vector<CounterRun> runs = counterRuns(left);
    ASSERT_GE(runs.size(), 2u) << "nothing heard after the rebuild";
    EXPECT_EQ(runs.front().first, 0);
    for (size_t r = 1; r < runs.size(); ++r)
        EXPECT_GT(runs[r].first, runs[r - 1].last - kRate) << "the track went back after the rebuild";
    EXPECT_GT(runs.back().last, runs.front().last + kRate) << "the track did not go on";
}

// ---- The first stream's pause intent ---------------------------------------------------

// A first item queued playing clears the pause intent: play/pause pauses it.
TEST_F(PlayerTest, PlayPauseAfterAPlayingFirstItemPauses)
{
    const auto a = track({.identifier = "a", .seconds = 10.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 0.5; }, 20s));
    EXPECT_FALSE(m_player->playPause()) << "it was playing";
    EXPECT_TRUE(waitForState("paused", 5s));
    EXPECT_TRUE(m_player->playPause()) << "it was paused";
    EXPECT_TRUE(waitForState("playing", 5s));
}

// ---- Threads -----------------------------------------------------------------------------

std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::string name = readFile(entry.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

TEST_F(PlayerTest, ThreadNamesKeepTheirFirstFifteenBytes)
{
    const auto a = track({.identifier = "a", .seconds = 2.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    auto running = [](const std::string& name) {
        return waitUntil([&] {
            const std::vector<std::string> names = threadNames();
            return std::find(names.begin(), names.end(), name) != names.end();
        }, 5s);
    };
    EXPECT_TRUE(running("Player FFT Thre"));
    EXPECT_TRUE(running("Player State Th"));
    EXPECT_TRUE(running("Opening Thread"));
}
} // namespace

namespace
{
// ---- An open that waits for the network ------------------------------------------------

// The next track opens ahead from a server that stalls before its body: the
// open waits, and with it only the opens behind it. Playing after the output
// went idle (which resets the device under the reconfigure lock) and seeking
// (a pool task) go on at once.
TEST_F(PlayerTest, AnOpenWaitingForAStalledServerHoldsUpNeitherPlayNorSeeks)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 20.0});
    const auto b = serverTrack({.identifier = "b", .seconds = 2.0}, "/_b/stallbody=20000");
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Opening stream b."); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 0.5; }, 20s));
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_player->play());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "play waited for the stalled open";
    m_player->seekTime(10000);
    EXPECT_TRUE(waitUntil([&] { const double at = snapshot().position; return at >= 10.0 && at < 12.0; }, 5s))
        << "the seek waited behind the stalled open";
    EXPECT_FALSE(log.contains("BASS: Opened stream b")) << "the server answered early";
    m_player->stop();
}
} // namespace

namespace
{
// ---- Buffering ---------------------------------------------------------------------------

// A first item that arrives slowly opens while its reader buffers: it is
// reported buffering, then plays once the data is there, all of it in order.
TEST_F(PlayerTest, AnItemThatOpensWhileBufferingPlaysOnceTheDataIsThere)
{
    const auto a = serverTrack({.identifier = "a", .seconds = 5.0, .bitrate = 2304, .format = "wav"},
                               "/_b/throttle=350000");
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    const std::vector<Look> looks = watch([](const Look& look) { return look.state.state == "stopped"; }, 60s);
    ASSERT_EQ(looks.back().state.state, "stopped");
    const bool buffered = std::any_of(looks.begin(), looks.end(), [](const Look& l) { return l.state.state == "buffering"; });
    const bool played = std::any_of(looks.begin(), looks.end(), [](const Look& l) { return l.state.state == "playing"; });
    EXPECT_TRUE(buffered);
    EXPECT_TRUE(played);
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.3));
    EXPECT_TRUE(countsThrough(captured().channel(0), 0, 5 * kRate - 1));
}
} // namespace

namespace
{
// ---- The settings the disk cache works with -------------------------------------

// The player hands its settings to the disk cache at construction: an offline
// file is adopted as the player's download policy says.
TEST_F(PlayerTest, TheDiskCacheFollowsThePlayersDownloadPolicy)
{
    TempDir offline;
    const std::string key = cacheKey(0xab000001); // shard "aa"
    ASSERT_TRUE(std::filesystem::create_directories(offline.file("media/aa")));
    writeFile(offline.file("media/aa/" + key), std::string(4096, 'x'));
    writeFile(offline.file("media/aa/" + key + "-media.json"), R"({"bitrate": 256})");
    DiskCacheManager::Get()->setOfflinePaths({offline.path()});
    const std::string target = DiskCacheManager::getCachePath() + "/" + key;
    uint64_t bitrate = 0;
    EXPECT_FALSE(DiskCacheManager::Get()->assimilateOfflineMediaFile(key, target, bitrate)) << "never, by default";
    m_player->setPreferDownloadedMedia(PreferDownloadedMedia::Always);
    EXPECT_TRUE(DiskCacheManager::Get()->assimilateOfflineMediaFile(key, target, bitrate));
    EXPECT_EQ(bitrate, 256u);
}

// ---- The reported time at other rates ---------------------------------------------

// With a tempo (from the start at 1.5, then 2.0 from midway) the reported
// time is still what is heard: the counter, stretched, still names the frame
// of the track it came from.
TEST_F(PlayerTest, TheReportedTimeFollowsWhatIsHeardAtOtherRates)
{
    const auto a = track({.identifier = "a", .seconds = 14.0});
    ASSERT_TRUE(a);
    m_player->setRate(1.5f);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 1.0; }, 20s));
    std::vector<Look> looks = watch([](const Look& look) { return look.state.position > 5.0; });
    m_player->setRate(2.0f);
    std::vector<Look> faster = watch([](const Look& look) { return look.state.position > 10.0; });
    // The stop is heard at once (its fade replaces what the output held):
    // what was heard at the last looks plays first.
    ASSERT_TRUE(hearMore(0.2));
    m_player->stop();

    const std::vector<float> left = captured().channel(0);
    // The stretched frames are heard within a tempo window of their place.
    expectTimesFollowHeard(looks, left, {{"a", 0}}, 1.5, 0.06);
    // Just after the change the tempo stage still gives what it held.
    faster.erase(faster.begin(), faster.begin() + std::min<size_t>(faster.size(), 60));
    expectTimesFollowHeard(faster, left, {{"a", 0}}, 2.0, 0.06);
}
} // namespace

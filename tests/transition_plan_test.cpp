// The join decision, the crossfade take-over and the seek targets, on tables:
// no stream, mixer or clock involved.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "StateReporter.h"
#include "TestSupport.h"
#include "TransitionPlan.h"

using namespace TransitionPlan;

namespace
{
// One row of the join table: the input, then the plan expected for it. The delay is in seconds and
// stays 0 for any join other than a crossfade; replug and rewind are checked apart, because a
// begun crossfade can need neither or both.
struct JoinCase
{
    const char* name;
    JoinInput input;
    Join join;
    double delay;
    bool replug;
    bool rewind;
};

class JoinPlanTest : public ::testing::TestWithParam<JoinCase>
{
};

// Runs once per row and compares all four fields of the plan, so a row that gets the right join
// with a wrong rewind still fails.
TEST_P(JoinPlanTest, DecidesHowTheNextStreamFollows)
{
    const JoinCase& c = GetParam();
    const JoinPlan plan = PlanJoin(c.input);
    EXPECT_EQ(plan.join, c.join);
    // A tolerance, as the delay comes from floating-point division. A NaN delay fails here too,
    // since no comparison with NaN holds; that is what gives the PositionNotANumber row its force.
    EXPECT_NEAR(plan.delay, c.delay, 1e-9);
    EXPECT_EQ(plan.replug, c.replug);
    EXPECT_EQ(plan.rewind, c.rewind);
}

// Builds the usual starting point, two open streams. Fields not set here keep the defaults of
// JoinInput, so the crossfade rows also depend on those defaults meaning compatible formats, no
// looping, no buffering and no begun incoming stream.
JoinInput open(int overlapMs, double position, double duration, double rate = 1.0)
{
    JoinInput input;
    input.bothOpen = true;
    input.overlapMs = overlapMs;
    input.position = position;
    input.duration = duration;
    input.rate = rate;
    return input;
}

// Takes the input by value and returns the changed copy, so a row can alter one flag inside the
// table expression. The parameter is a plain function pointer: only lambdas without captures
// convert to it.
JoinInput with(JoinInput input, void (*change)(JoinInput&))
{
    change(input);
    return input;
}

// The overlap counts in track time: at rate 2 the 44 s left before the overlap are halved to 22,
// rather than 6 s being taken off 25. At 197 s only 3 s remain, 3 - 6 is negative and the delay
// becomes 0. After a seek to 10 s it is 200 - 10 - 6 = 184. The name of each row becomes part of
// the test name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Joins, JoinPlanTest,
    ::testing::Values(
        // Two tracks of 200 s, overlap 6 s: joined at 150 s the second starts in 44 s.
        JoinCase{"CrossfadeDelayAtRateOne", open(6000, 150, 200), Join::Crossfade, 44, true, false},
        JoinCase{"CrossfadeDelayAtRateTwo", open(6000, 150, 200, 2.0), Join::Crossfade, 22, true, false},
        JoinCase{"CrossfadeAtOrPastItsStartIsNow", open(6000, 197, 200), Join::Crossfade, 0, true, false},
        JoinCase{"PositionNotANumberStartsNow", open(6000, NAN, 200), Join::Crossfade, 0, true, false},
        JoinCase{"RateNotAboveZeroCountsAsOne", open(6000, 150, 200, 0.0), Join::Crossfade, 44, true, false},
        JoinCase{"NoOverlapIsGapless", open(0, 150, 200), Join::Gapless, 0, false, false},
        JoinCase{"IncompatibleFormatsAreGapless",
                 with(open(6000, 150, 200), [](JoinInput& i) { i.compatible = false; }), Join::Gapless, 0, false, false},
        JoinCase{"AStreamNotOpenWaits", with(open(6000, 150, 200), [](JoinInput& i) { i.bothOpen = false; }),
                 Join::None, 0, false, false},
        JoinCase{"LoopingHoldsAnOverlappingNext",
                 with(open(6000, 150, 200), [](JoinInput& i) { i.outgoingLooping = true; }), Join::Hold, 0, true, false},
        JoinCase{"LoopingLeavesAGaplessNext", with(open(0, 150, 200), [](JoinInput& i) { i.outgoingLooping = true; }),
                 Join::Gapless, 0, false, false},
        JoinCase{"BufferingHoldsAnOverlappingNext",
                 with(open(6000, 150, 200), [](JoinInput& i) { i.outgoingBuffering = true; }), Join::Hold, 0, true, false},
        JoinCase{"SilenceHoldsEveryNext", with(open(0, 150, 200), [](JoinInput& i) { i.playingSilence = true; }),
                 Join::Hold, 0, true, false},
        // A crossfade that has begun goes on as it sounds: a reschedule
        // neither re-plugs nor rewinds it; a seek of the outgoing one does.
        JoinCase{"BegunCrossfadeGoesOn", with(open(6000, 196, 200), [](JoinInput& i) { i.incomingBegun = true; }),
                 Join::Crossfade, 0, false, false},
        JoinCase{"BegunCrossfadeStartsOverAfterASeek",
                 with(open(6000, 10, 200), [](JoinInput& i) {
                     // Both flags are needed for the rewind: begun alone leaves the incoming
                     // stream as it sounds, and moved alone only gives it a new delay, as it has
                     // played nothing to take back.
                     i.incomingBegun = true;
                     i.outgoingMoved = true;
                 }),
                 Join::Crossfade, 184, true, true},
        JoinCase{"PendingCrossfadeIsReTimedWithoutARewind",
                 with(open(6000, 10, 200), [](JoinInput& i) { i.outgoingMoved = true; }), Join::Crossfade, 184, true,
                 false},
        JoinCase{"BegunHoldPausesWhereItIs",
                 with(open(6000, 196, 200), [](JoinInput& i) {
                     // At 196 s the overlap, which starts at 194 s, is already 2 s old. The hold
                     // therefore expects no re-plug, unlike the holds of a stream that has not
                     // begun.
                     i.incomingBegun = true;
                     i.outgoingBuffering = true;
                 }),
                 Join::Hold, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the take-over table. Positions and durations are in seconds, overlap and ramp in
// milliseconds, so the two must be brought to one unit before they are compared.
struct TakeOverCase
{
    const char* name;
    double heard;
    double duration;
    int overlapMs;
    int rampInMs;
    bool looping;
    bool compatible;
    bool takesOver;
};

class TakeOverTest : public ::testing::TestWithParam<TakeOverCase>
{
};

// The report goes to the incoming stream once the outgoing one is heard with
// (overlap - ramp-in) ms left.
TEST_P(TakeOverTest, HandsTheReportOverAtTheEndRamp)
{
    const TakeOverCase& c = GetParam();
    EXPECT_EQ(TakesOver(c.heard, c.duration, c.overlapMs, c.rampInMs, c.looping, c.compatible), c.takesOver);
}

// An overlap of 4750 ms less a ramp-in of 1500 leaves 3250 ms, so the hand-over point of a 30 s
// track is 26.75 s; the first two rows sit 10 ms on either side. The looping and incompatible rows
// at 29.9 s are well past that point, so only their flag can stop the take-over. A duration of 0
// would put the point below zero and must be ruled out separately.
INSTANTIATE_TEST_SUITE_P(TakeOvers, TakeOverTest,
                         ::testing::Values(TakeOverCase{"BeforeTheEndRamp", 26.74, 30, 4750, 1500, false, true, false},
                                           TakeOverCase{"InTheEndRamp", 26.76, 30, 4750, 1500, false, true, true},
                                           TakeOverCase{"WithoutOverlap", 29.9, 30, 0, 0, false, true, false},
                                           TakeOverCase{"WhileLooping", 29.9, 30, 4750, 1500, true, true, false},
                                           TakeOverCase{"IncompatibleFormats", 29.9, 30, 4750, 1500, false, false, false},
                                           TakeOverCase{"UnknownDuration", 29.9, 0, 4750, 1500, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the seek table. Target and result are 64-bit milliseconds, the duration is in
// seconds.
struct SeekCase
{
    const char* name;
    int64_t targetMs;
    double duration;
    int64_t expected;
};

class SeekTargetTest : public ::testing::TestWithParam<SeekCase>
{
};

TEST_P(SeekTargetTest, IsClampedToTheTrack)
{
    const SeekCase& c = GetParam();
    EXPECT_EQ(ClampSeekMs(c.targetMs, c.duration), c.expected);
}

// The lower bound of 0 holds in each case, the upper one of duration * 1000 only when the duration
// is a number above zero. Otherwise 45000 passes unchanged; clamping to an unknown length of 0
// would send such a seek to the start.
INSTANTIATE_TEST_SUITE_P(
    Targets, SeekTargetTest,
    ::testing::Values(SeekCase{"Inside", 10000, 30, 10000}, SeekCase{"Negative", -4600, 30, 0},
                      SeekCase{"SmallestInt", std::numeric_limits<int>::min(), 30, 0},
                      SeekCase{"LargestInt", std::numeric_limits<int>::max(), 30, 30000},
                      SeekCase{"PastTheEnd", 45000, 30, 30000},
                      SeekCase{"UnknownDurationOnlyNotNegative", 45000, 0, 45000},
                      SeekCase{"DurationNotANumber", 45000, NAN, 45000}),
    [](const auto& info) { return std::string(info.param.name); });

// RelativeSeekMs only adds and may leave the track on either side: 10400 - 15000 gives -4600.
// Bringing the result into range is the task of ClampSeekMs, as the last line chains them.
TEST(RelativeSeek, ComputesFromTheHeardPositionInSixtyFourBits)
{
    EXPECT_EQ(RelativeSeekMs(-15000, 10.4), -4600);
    // The sum lies above the largest 32-bit int, so the addition has to be done in 64 bits; in int
    // it would overflow.
    EXPECT_EQ(RelativeSeekMs(std::numeric_limits<int>::max(), 100.0),
              int64_t(std::numeric_limits<int>::max()) + 100000);
    EXPECT_EQ(RelativeSeekMs(std::numeric_limits<int>::min(), 1.0), int64_t(std::numeric_limits<int>::min()) + 1000);
    // A position that is not a number counts as 0, which leaves the bare offset.
    EXPECT_EQ(RelativeSeekMs(500, NAN), 500);
    EXPECT_EQ(ClampSeekMs(RelativeSeekMs(-15000, 10.4), 30), 0);
}

// ---- When the state thread reports -----------------------------------------------

struct ChangeCase
{
    const char* name;
    // Applied to a copy of the last reported snapshot, so a row differs from it in just the field
    // it sets.
    void (*change)(StateSnapshot&);
    bool kicked;
    int64_t msSince;
    bool reports;
};

class ReportChangeTest : public ::testing::TestWithParam<ChangeCase>
{
};

TEST_P(ReportChangeTest, ReportsOnlyWhatMatters)
{
    const ChangeCase& c = GetParam();
    // The values are positional: the table relies on position 10, volume 100 and buffered 50.
    // Reordering the fields of StateSnapshot would shift them without an error wherever the types
    // still fit.
    StateSnapshot last{"a", "playing", 10.0, 200.0, 100.0, 50.0, 1.0, false, false, false, "flac", "flac", 900, false};
    StateSnapshot now = last;
    c.change(now);
    // The interval of 5 is in seconds but the elapsed time in milliseconds, hence 5001 in the row
    // where it has passed.
    EXPECT_EQ(StateReporter::Changed(last, now, c.kicked, 5, c.msSince), c.reports);
}

// The limits are exclusive: buffered may go from 50 to 52 unreported, 52.01 reports. Position is
// measured against the same 5 as the interval, so 14.9 is within it and 15.1 beyond. A new rate or
// codec does not cause a report by itself.
INSTANTIATE_TEST_SUITE_P(
    Changes, ReportChangeTest,
    ::testing::Values(
        ChangeCase{"Nothing", [](StateSnapshot&) {}, false, 100, false},
        ChangeCase{"Kicked", [](StateSnapshot&) {}, true, 100, true},
        ChangeCase{"AnotherItem", [](StateSnapshot& s) { s.identifier = "b"; }, false, 100, true},
        ChangeCase{"State", [](StateSnapshot& s) { s.state = "paused"; }, false, 100, true},
        ChangeCase{"Volume", [](StateSnapshot& s) { s.volume = 50; }, false, 100, true},
        ChangeCase{"VolumeNotANumber", [](StateSnapshot& s) { s.volume = NAN; }, false, 100, true},
        ChangeCase{"BufferedByExactlyTwo", [](StateSnapshot& s) { s.buffered = 52.0; }, false, 100, false},
        ChangeCase{"BufferedByMoreThanTwo", [](StateSnapshot& s) { s.buffered = 52.01; }, false, 100, true},
        ChangeCase{"PositionDriftWithinTheInterval", [](StateSnapshot& s) { s.position = 14.9; }, false, 100, false},
        ChangeCase{"PositionDriftBeyondTheInterval", [](StateSnapshot& s) { s.position = 15.1; }, false, 100, true},
        ChangeCase{"TheIntervalPassed", [](StateSnapshot&) {}, false, 5001, true},
        ChangeCase{"RateAlone", [](StateSnapshot& s) { s.rate = 1.5; }, false, 100, false},
        ChangeCase{"CodecAlone", [](StateSnapshot& s) { s.codec = "opus"; }, false, 100, false},
        ChangeCase{"DynamicBoost", [](StateSnapshot& s) { s.dynamicBoost = true; }, false, 100, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides are the same snapshot and there is no kick, so the elapsed time alone decides. The
// comparison is strict: 1 ms is more than 0, while a second look within the same millisecond
// reports nothing.
TEST(ReportChange, AnIntervalOfZeroReportsEveryCycle)
{
    const StateSnapshot s{"a", "playing", 10.0, 200.0, 100.0, 50.0, 1.0, false, false, false, "", "", 0, false};
    EXPECT_TRUE(StateReporter::Changed(s, s, false, 0, 1));
    EXPECT_FALSE(StateReporter::Changed(s, s, false, 0, 0));
}

// A kick that comes while the state thread is busy (taking a snapshot, not
// waiting) makes its next cycle report, forced or plain, also when a plain
// kick follows a forced one before that cycle: a state that did not change
// in a watched value (a seek, a pause) would otherwise wait for the longest
// interval.
class StateReporterKicks : public ::testing::TestWithParam<std::vector<bool>>
{
};

TEST_P(StateReporterKicks, WhileBusyReportInTheNextCycle)
{
    // The mutex guards all the flags and the count. One condition variable serves both directions,
    // so waiters use a predicate and notifiers wake all.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false;   // the next snapshot waits until released
        bool holding = false; // a snapshot is waiting
        int reports = 0;
    };
    // The thread runs until the process ends: what it uses lasts as long
    // (one of each per run).
    auto* shared = new Shared;
    auto* reporter = new StateReporter;
    // Far longer than the 5 s the last wait allows, so the second report cannot come from the
    // interval and be mistaken for the kick.
    reporter->setMaxInterval(60);
    reporter->start(
        [shared](StateSnapshot& s) {
            // The same values in every cycle, position included: after the first report no watched
            // value changes, and only a kick can cause another.
            s = StateSnapshot{"a", "playing", 1.0, 200.0, 100.0, 0.0, 1.0, false, false, false, "", "", 0, false};
            std::unique_lock lock(shared->mutex);
            if (!shared->hold) return;
            shared->holding = true;
            shared->changed.notify_all();
            // The wait gives up the mutex, which lets the test clear hold while this thread is
            // stopped inside its snapshot.
            shared->changed.wait(lock, [shared] { return !shared->hold; });
            shared->holding = false;
        },
        [shared](const StateSnapshot&) {
            std::lock_guard lock(shared->mutex);
            ++shared->reports;
            shared->changed.notify_all();
        });
    // The first snapshot differs from the empty one before it and reports.
    ASSERT_TRUE(test_support::waitUntil([shared] {
        std::lock_guard lock(shared->mutex);
        return shared->reports == 1;
    }));
    {
        std::unique_lock lock(shared->mutex);
        shared->hold = true;
        // Proves that the thread is inside the snapshot callback before any kick is sent. Without
        // this a kick could find the thread idle and merely wake it, and the busy case would go
        // untested.
        ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(10), [shared] { return shared->holding; }));
    }
    for (const bool force : GetParam()) reporter->kick(force);
    {
        std::lock_guard lock(shared->mutex);
        // Changed under the mutex, so that the snapshot's wait cannot miss it between testing its
        // predicate and going to sleep.
        shared->hold = false;
    }
    shared->changed.notify_all();
    EXPECT_TRUE(test_support::waitUntil(
        [shared] {
            std::lock_guard lock(shared->mutex);
            return shared->reports == 2;
        },
        std::chrono::seconds(5)))
        << "the kick was lost";
}

INSTANTIATE_TEST_SUITE_P(Kicks, StateReporterKicks,
                         ::testing::Values(std::vector<bool>{true, false}, std::vector<bool>{false}),
                         [](const auto& info) {
                             // The name comes from the number of kicks, so another list of the
                             // same length as an existing one needs a new rule here: duplicate
                             // test names are refused.
                             return info.param.size() == 1 ? std::string("Plain") : std::string("ForcedThenPlain");
                         });
} // namespace

// Transport commands at the seams of the mix, as a host hears them: the
// built library loaded with dlopen, playing into the platform's WAV capture
// device at 48 kHz, with sample-counter tracks. A pause or a seek acts on
// what is heard (the device holds about half a second the listener has not
// heard yet): in the last moments before a gapless join or a crossfade's
// take-over, right after a take-over, at a track's end, and in bursts. Each
// test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <thread>

#include "EngineFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = kDeviceRate;

int64_t frames(double seconds)
{
    return static_cast<int64_t>(seconds * kRate + 0.5);
}
double seconds(int64_t frames)
{
    return static_cast<double>(frames) / kRate;
}

// The first stretch of at least `least` exact zeros from `from` on:
// [begin, end), or {-1, -1}.
std::pair<int64_t, int64_t> silence(const std::vector<float>& samples, size_t from, size_t least)
{
    size_t run = 0;
    for (size_t i = from; i < samples.size(); ++i)
    {
        run = samples[i] == 0.0f ? run + 1 : 0;
        if (run < least) continue;
        size_t end = i + 1;
        while (end < samples.size() && samples[end] == 0.0f) ++end;
        return {int64_t(i + 1 - run), int64_t(end)};
    }
    return {-1, -1};
}

class Seams : public EngineTest
{
protected:
    // Waits until `identifier` is reported playing at `at` seconds or more,
    // or something after it is reported: the moment may pass between polls.
    bool reachOrPass(const std::string& identifier, double at)
    {
        return waitState(
            [&](const StateDoc& s) {
                return s.valid && s.state == "playing" && !s.identifier.empty() &&
                       (s.identifier != identifier || s.time >= at);
            },
            60s);
    }
    std::vector<float> playOut(int channel)
    {
        EXPECT_TRUE(waitForEnd(120s)) << stateText();
        EXPECT_TRUE(capture->hearMore(0.7)); // what the device still held
        return capture->heard().channel(channel);
    }
};

// ---- Pausing before a join ----------------------------------------------------

// Gapless: A (6 s) and B (3 s) count on from one another on both channels,
// joined at A's 6.0 s. Crossfade: A (8 s, counting on the left) ends with
// the ramp "-15 2.0", B (4 s, counting from kBFrom on the right) starts with
// "-15 1.0": B starts at A's 5.0 s and takes the report over at A's 6.0 s.
// The pause comes `before` seconds ahead of that seam, by what is reported.
enum class Seam { Gapless, Crossfade };
constexpr int64_t kBFrom = 2000000;

// When the resume comes: once the reported time has held still for a
// while, as soon as it holds still (the pause's fade may just have ended),
// or a given time after the pause call (its fade or its hold may still be
// under way).
enum class Resume { OnceHeld, AsItHolds, AfterTheCall };

struct PauseSeamRow
{
    const char* name;
    Seam seam;
    double before;
    bool immediate;
    Resume resume = Resume::OnceHeld;
    double resumeAfter = 0; // seconds after the pause call, for AfterTheCall
};

class PauseAtSeam : public Seams, public ::testing::WithParamInterface<PauseSeamRow>
{
};

// Around the pause on one counting channel: the last frame before the pause
// fell silent and the first after its silence; the frames between them are
// those the two fades played (scaled), so the count goes on exactly.
// A frame counted at i: it and the two beside it (on the side given) carry
// consecutive frames. A sample scaled by a fade may carry a frame number by
// chance, never three in a row.
bool counted(const std::vector<float>& channel, int64_t i, int side)
{
    if (i - 2 * (side < 0) < 0 || i + 2 * (side > 0) >= int64_t(channel.size())) return false;
    const int64_t frame = counterFrame(channel[i]);
    return frame >= 0 && counterFrame(channel[i + side]) == frame + side &&
           counterFrame(channel[i + 2 * side]) == frame + 2 * side;
}

void expectResumesWhereHeard(const std::vector<float>& channel, int64_t silentFrom, int64_t silentTo,
                             int64_t lastFrame, const char* what)
{
    int64_t before = silentFrom - 1;
    while (before >= 0 && !counted(channel, before, -1)) --before;
    int64_t after = silentTo;
    while (after < int64_t(channel.size()) && !counted(channel, after, 1)) ++after;
    ASSERT_GE(before, 0) << what << ": nothing counted before the pause";
    ASSERT_LT(after, int64_t(channel.size())) << what << ": nothing counted after the resume";
    const int64_t played = (silentFrom - before - 1) + (after - silentTo);
    const int64_t skipped = counterFrame(channel[after]) - counterFrame(channel[before]) - 1 - played;
    EXPECT_GE(skipped, -kPeriodFrames) << what << ": frames heard twice, from " << counterFrame(channel[before]);
    // Where it was heard is known within the device's period and the
    // moment it was read.
    EXPECT_LE(skipped, 3 * kPeriodFrames) << what << ": frames skipped, from " << counterFrame(channel[before]);
    EXPECT_TRUE(countsThrough(std::vector<float>(channel.begin() + after, channel.end()), counterFrame(channel[after]),
                              lastFrame))
        << what;
}

TEST_P(PauseAtSeam, HoldsWhatIsHeardAndResumesThere)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    start();
    double seamAt = 0;
    int64_t lastA = 0, lastB = 0;
    if (row.seam == Seam::Gapless)
    {
        seamAt = 6.0;
        lastA = frames(6.0) - 1;
        lastB = frames(9.0) - 1;
        enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::counter(0), ChannelSignal::counter(0)}, 6.0)});
        enqueue({.identifier = "B",
                 .endpoint = track("b.flac", {ChannelSignal::counter(frames(6.0)), ChannelSignal::counter(frames(6.0))}, 3.0)});
    }
    else
    {
        seamAt = 6.0;
        lastA = frames(8.0) - 1;
        lastB = kBFrom + frames(4.0) - 1;
        enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::counter(0), {}}, 8.0), .endRamp = "-15 2.0"});
        enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter(kBFrom)}, 4.0),
                 .startRamp = "-15 1.0"});
    }
    ASSERT_TRUE(reachOrPass("A", seamAt - row.before)) << stateText();
    const size_t pausedAt = capture->frames();
    const auto pausedCall = std::chrono::steady_clock::now();
    vantic.pause(row.immediate ? 1 : 0);

    // Paused, where it is heard: the reported time holds still.
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.valid && s.state == "paused"; }, 10s)) << stateText();
    StateDoc held = stateNow();
    if (row.resume == Resume::AfterTheCall)
    {
        // Time is the case here: the resume comes at its moment, whatever
        // the pause is doing then.
        std::this_thread::sleep_until(pausedCall + std::chrono::duration<double>(row.resumeAfter));
        held = stateNow();
    }
    else
    {
        // Still for a while: the same time read across 150 ms (an immediate
        // pause holds it at once, a faded one from its fade's end). Held
        // well past the 0.4 s that tells the pause's silence from a loaded
        // machine's under-runs below (held for 400 ms, the silence heard
        // was longer than that only by what the output holds).
        const auto holdFor = row.resume == Resume::AsItHolds ? 150ms : 650ms;
        StateDoc last = stateNow();
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil(
            [&] {
                const StateDoc now = stateNow();
                if (!now.valid || now.state != "paused" || now.identifier != last.identifier || now.time != last.time)
                {
                    last = now;
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                return std::chrono::steady_clock::now() - since >= holdFor;
            },
            10s))
            << "the time moves while paused: " << stateText();
        held = last;
        EXPECT_EQ(held.state, "paused") << stateText();
    }
    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.valid && s.state == "playing"; }, 10s)) << stateText();

    const auto left = playOut(0);
    const auto right = capture->heard().channel(1);

    // The pause's silence: the first long stretch of it after the call.
    const size_t from = pausedAt > size_t(frames(0.5)) ? pausedAt - size_t(frames(0.5)) : 0;
    // (An immediate pause that stops the output leaves little of it.)
    // A resume soon after the call leaves a shorter silence, or none: one
    // that came within the pause's fade turns it back up where it was, and
    // the count goes on through the fades (no silence at the first sample
    // the fade scaled).
    const size_t least = row.immediate ? 1 : row.resume == Resume::OnceHeld ? size_t(frames(0.4)) : size_t(frames(0.05));
    auto [silentFrom, silentTo] = silence(left, from, least);
    if (row.resume == Resume::AfterTheCall)
    {
        int64_t fadeAt = int64_t(from);
        while (fadeAt < int64_t(left.size()) && counted(left, fadeAt, 1)) ++fadeAt;
        if (silentFrom < 0 || silentFrom > fadeAt + frames(1.0)) silentFrom = silentTo = fadeAt;
    }
    ASSERT_GE(silentFrom, 0) << "never paused: " << describe(runs(left));
    ASSERT_LT(silentTo, int64_t(left.size()) - frames(0.1)) << "never resumed: " << describe(runs(left));

    if (row.seam == Seam::Gapless)
    {
        // One count through both tracks; the pause holds it wherever it fell.
        expectResumesWhereHeard(left, silentFrom, silentTo, lastB, "A then B");
    }
    else
    {
        expectResumesWhereHeard(left, silentFrom, silentTo, lastA, "A");
        expectResumesWhereHeard(right, silentFrom, silentTo, lastB, "B");
    }

    // What was reported while paused is where the pause was heard.
    int64_t heardAt = silentFrom - 1;
    const auto& carrier = row.seam == Seam::Crossfade && held.identifier == "B" ? right : left;
    while (heardAt >= 0 && !counted(carrier, heardAt, -1)) --heardAt;
    ASSERT_GE(heardAt, 0);
    // The frame at which it fell silent: the last counted one and the fade's.
    int64_t frame = counterFrame(carrier[heardAt]) + (silentFrom - heardAt - 1);
    if (row.seam == Seam::Gapless && frame >= frames(6.0))
    {
        EXPECT_EQ(held.identifier, "B");
        frame -= frames(6.0);
    }
    else if (row.seam == Seam::Crossfade && held.identifier == "B")
        frame -= kBFrom;
    else
        EXPECT_EQ(held.identifier, "A");
    if (row.resume != Resume::AfterTheCall)
    {
        EXPECT_NEAR(held.time, seconds(frame), seconds(3 * kPeriodFrames)) << held.identifier;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seams, PauseAtSeam,
    ::testing::Values(PauseSeamRow{"FadingHalfASecondBeforeATakeOver", Seam::Crossfade, 0.5, false},
                      PauseSeamRow{"FadingAFifthBeforeATakeOver", Seam::Crossfade, 0.2, false},
                      PauseSeamRow{"FadingJustBeforeATakeOver", Seam::Crossfade, 0.05, false},
                      PauseSeamRow{"ImmediateHalfASecondBeforeATakeOver", Seam::Crossfade, 0.5, true},
                      PauseSeamRow{"ImmediateAFifthBeforeATakeOver", Seam::Crossfade, 0.2, true},
                      PauseSeamRow{"ImmediateJustBeforeATakeOver", Seam::Crossfade, 0.05, true},
                      // Resumed soon after the pause: as soon as the time
                      // holds, or at a moment after the call.
                      PauseSeamRow{"FadingHalfASecondBeforeATakeOverResumedAsItHolds", Seam::Crossfade, 0.5, false,
                                   Resume::AsItHolds},
                      PauseSeamRow{"FadingAFifthBeforeATakeOverResumedAsItHolds", Seam::Crossfade, 0.2, false,
                                   Resume::AsItHolds},
                      PauseSeamRow{"FadingHalfASecondBeforeATakeOverResumedAfter600ms", Seam::Crossfade, 0.5, false,
                                   Resume::AfterTheCall, 0.6},
                      PauseSeamRow{"FadingHalfASecondBeforeATakeOverResumedAfter450ms", Seam::Crossfade, 0.5, false,
                                   Resume::AfterTheCall, 0.45},
                      PauseSeamRow{"FadingHalfASecondBeforeATakeOverResumedAfter320ms", Seam::Crossfade, 0.5, false,
                                   Resume::AfterTheCall, 0.32},
                      PauseSeamRow{"ImmediateHalfASecondBeforeATakeOverResumedAsItHolds", Seam::Crossfade, 0.5, true,
                                   Resume::AsItHolds}),
    [](const auto& info) { return std::string(info.param.name); });

// Before a gapless join the mix has pulled the end of A, and the join, while
// they are not heard yet: the pause holds A's unheard tail, and B waits for
// it again.
INSTANTIATE_TEST_SUITE_P(
    GaplessSeams, PauseAtSeam,
    ::testing::Values(PauseSeamRow{"FadingHalfASecondBeforeAGaplessJoin", Seam::Gapless, 0.5, false},
                      PauseSeamRow{"FadingAFifthBeforeAGaplessJoin", Seam::Gapless, 0.2, false},
                      PauseSeamRow{"FadingJustBeforeAGaplessJoin", Seam::Gapless, 0.05, false},
                      PauseSeamRow{"ImmediateHalfASecondBeforeAGaplessJoin", Seam::Gapless, 0.5, true},
                      PauseSeamRow{"ImmediateAFifthBeforeAGaplessJoin", Seam::Gapless, 0.2, true},
                      PauseSeamRow{"ImmediateJustBeforeAGaplessJoin", Seam::Gapless, 0.05, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Seeks at the seams ----------------------------------------------------------

// Right after a crossfade's take-over the seek is the incoming track's: B
// (6 s here, so that it outlasts A after the seek) goes on from the target,
// while A's tail plays on from where it was heard to its last frame.
TEST_F(Seams, SeekJustAfterATakeOverKeepsTheOutgoingTail)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::counter(0), {}}, 8.0), .endRamp = "-15 2.0"});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter(kBFrom)}, 6.0),
             .startRamp = "-15 1.0"});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.valid && s.identifier == "B"; }, 60s)) << stateText();
    const size_t calledAt = capture->frames();
    const size_t reportsAt = host.reportCount();
    vantic.seek_time(2500);
    // Reported from the target within a cycle or two.
    EXPECT_TRUE(host.waitReport(
        [](const StateDoc& s) { return s.identifier == "B" && s.time >= 2.5 && s.time < 3.0; }, reportsAt, 3s))
        << stateText();
    const auto left = playOut(0);
    const auto right = capture->heard().channel(1);

    // A: every frame to its last, where the seek came no more than the
    // period the device plays at once heard again.
    const auto a = runs(left);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().first, 0) << describe(a);
    for (size_t r = 1; r < a.size(); ++r)
    {
        EXPECT_LE(a[r].first, a[r - 1].last + 1) << "frames of A lost: " << describe(a);
        EXPECT_GE(a[r].first, a[r - 1].last + 1 - kPeriodFrames) << "frames of A heard twice: " << describe(a);
    }
    EXPECT_EQ(a.back().last, frames(8.0) - 1) << describe(a);
    // B: from the target on, every frame once to its end, and little of the
    // old place after the call.
    const auto got = runs(right);
    size_t i = 0;
    while (i < got.size() && got[i].end < calledAt) ++i;
    ASSERT_LT(i + 1, got.size()) << describe(got);
    EXPECT_EQ(got[i + 1].first, kBFrom + frames(2.5)) << describe(got);
    EXPECT_LT(seconds(int64_t(got[i].end) - int64_t(calledAt)), 0.3) << describe(got);
    EXPECT_TRUE(countsThrough(std::vector<float>(right.begin() + got[i + 1].begin, right.end()), kBFrom + frames(2.5),
                              kBFrom + frames(6.0) - 1))
        << describe(got);
}

// Seeks on A (6 s) gaplessly joined to B (3 s), both counting on from one
// another: one seek, or a burst of them at `at` (A's reported time), each
// to `target` + i × `step` ms. The last one asked is where play goes on,
// from its first frame, through B's last, every frame once.
struct SeekSeamRow
{
    const char* name;
    double at;
    int count;
    int target;
    int step;
};

class SeekAtSeam : public Seams, public ::testing::WithParamInterface<SeekSeamRow>
{
};

TEST_P(SeekAtSeam, GoesOnFromTheLastTarget)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::counter(0), ChannelSignal::counter(0)}, 6.0)});
    enqueue({.identifier = "B",
             .endpoint = track("b.flac", {ChannelSignal::counter(frames(6.0)), ChannelSignal::counter(frames(6.0))}, 3.0)});
    ASSERT_TRUE(waitState([&](const StateDoc& s) { return s.valid && s.identifier == "A" && s.time >= row.at; }, 60s))
        << stateText();
    const size_t calledAt = capture->frames();
    const size_t reportsAt = host.reportCount();
    int last = 0;
    for (int i = 0; i < row.count; ++i)
    {
        last = row.target == INT_MAX ? INT_MAX : row.target + i * row.step;
        vantic.seek_time(last);
    }
    const int64_t next = last == INT_MAX ? frames(6.0) - 1 : frames(last / 1000.0);
    const double reportedFrom = seconds(next);
    EXPECT_TRUE(host.waitReport(
        [&](const StateDoc& s) {
            return (s.identifier == "A" && s.time >= reportedFrom - 0.001 && s.time < reportedFrom + 0.5) ||
                   (next == frames(6.0) - 1 && s.identifier == "B");
        },
        reportsAt, 3s))
        << "the seek was not reported";
    const auto heard = playOut(0);
    const auto got = runs(heard);

    // The run from the last target: the first that begins there after the
    // call, with nothing of an earlier place after it.
    const auto from = std::find_if(got.begin(), got.end(), [&](const FrameRun& r) {
        return r.end > calledAt && r.first == next;
    });
    ASSERT_NE(from, got.end()) << "never went on from " << next << ": " << describe(got);
    EXPECT_TRUE(countsThrough(std::vector<float>(heard.begin() + from->begin, heard.end()), next, frames(9.0) - 1))
        << describe(got);
    EXPECT_EQ(from->last, frames(9.0) - 1) << "a gap after the target: " << describe(got);
    EXPECT_EQ(from + 1, got.end()) << describe(got);
}

INSTANTIATE_TEST_SUITE_P(Seams, SeekAtSeam,
                         ::testing::Values(SeekSeamRow{"ToTheEnd", 2.0, 1, INT_MAX, 0},
                                           SeekSeamRow{"JustBeforeTheJoin", 1.0, 1, 5900, 0},
                                           SeekSeamRow{"BurstOfFifty", 1.0, 50, 500, 100},
                                           SeekSeamRow{"BurstOfFiftyBackwards", 1.0, 50, 5400, -100}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rates -----------------------------------------------------------------------

// A rate the tempo stage cannot run is clamped to one it can, and reported
// as applied: the reported time moves at that rate against what is heard.
struct RateRow
{
    const char* name;
    float asked;
    double applied;
};

class RateAtItsBounds : public Seams, public ::testing::WithParamInterface<RateRow>
{
};

TEST_P(RateAtItsBounds, IsReportedAsApplied)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::level(0.25), {}}, 240.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.valid && s.identifier == "A" && s.state == "playing"; }, 60s));
    vantic.set_rate(row.asked);
    ASSERT_TRUE(waitState([&](const StateDoc& s) { return s.valid && s.rate == row.applied; }, 10s)) << stateText();
    // What the mix held at the old rate is heard first.
    ASSERT_TRUE(capture->hearMore(1.0));
    const double t0 = stateNow().time;
    const size_t c0 = capture->frames();
    ASSERT_TRUE(capture->hearMore(1.0));
    const double t1 = stateNow().time;
    const size_t c1 = capture->frames();
    const double heard = seconds(int64_t(c1 - c0));
    ASSERT_GT(heard, 0.5);
    // Never faster than applied; at the fastest rate a busy machine may
    // not keep the device fed, so only the slow rates are held to it.
    const double ratio = (t1 - t0) / heard;
    EXPECT_LE(ratio, row.applied * 1.35) << t0 << " to " << t1 << " in " << heard << " s";
    if (row.applied <= 1.0)
    {
        EXPECT_GE(ratio, row.applied * 0.65) << t0 << " to " << t1 << " in " << heard << " s";
    }
    EXPECT_EQ(stateNow().rate, row.applied);
}

INSTANTIATE_TEST_SUITE_P(Bounds, RateAtItsBounds,
                         ::testing::Values(RateRow{"BelowTheSlowest", 0.01f, 0.05f},
                                           RateRow{"AboveTheFastest", 100.0f, 51.0f},
                                           RateRow{"TheSlowest", 0.05f, 0.05f}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

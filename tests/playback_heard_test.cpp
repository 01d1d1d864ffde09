// What a host hears: the built library loaded with dlopen, driven through
// its exports, playing into the platform's WAV capture device at 48 kHz.
// Tracks carry a sample counter (each frame its own number, exact through
// the whole path at the device's rate), a constant level or both, so a
// missing, repeated or reordered frame, a fade or a level shows in the
// capture. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <thread>

#include "EngineFixtures.h"
#include "MediaServerFixture.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
using Signal = std::vector<ChannelSignal>;
constexpr int kRate = kDeviceRate;
// A track that is plugged into the mix anew (a crossfade, or the follower of
// a track it could not be joined to) ramps in over 5 ms: its frames after
// that carry their counter unscaled.
constexpr int64_t kRampFrames = kRate * 5 / 1000;

Signal counters(int64_t from = 0)
{
    return {ChannelSignal::counter(from), ChannelSignal::counter(from)};
}
const Signal kLevelLeft{ChannelSignal::level(0.5), {}};

int64_t frames(double seconds, int rate = kRate)
{
    return static_cast<int64_t>(seconds * rate + 0.5);
}
double seconds(int64_t frames)
{
    return static_cast<double>(frames) / kRate;
}

bool playing(const StateDoc& s, const std::string& identifier)
{
    return s.valid && s.identifier == identifier && s.state == "playing";
}

// The capture index that carries the frame, or -1.
int64_t indexOf(const std::vector<float>& samples, int64_t frame, size_t from = 0)
{
    return firstWhere(samples, from, [frame](float v) { return counterFrame(v) == frame; });
}

int64_t firstSound(const std::vector<float>& samples, size_t from = 0)
{
    return firstWhere(samples, from, [](float v) { return v != 0.0f; });
}

// The longest run of exact zeros between two capture indexes.
size_t longestSilence(const std::vector<float>& samples, size_t from, size_t to)
{
    size_t longest = 0, run = 0;
    for (size_t i = from; i < to && i < samples.size(); ++i)
    {
        run = samples[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class Heard : public EngineTest
{
protected:
    // Plays the queue out and returns one channel of what was heard.
    std::vector<float> playOut(int channel = 0)
    {
        EXPECT_TRUE(waitForEnd(120s)) << stateText();
        EXPECT_TRUE(capture->hearMore(0.7)); // what the device still held
        return capture->heard().channel(channel);
    }
    // Waits until the current item's reported position passes `at` seconds.
    bool reach(const std::string& identifier, double at)
    {
        return waitState([&](const StateDoc& s) { return playing(s, identifier) && s.time >= at; }, 60s);
    }
};
} // namespace

// ---- The first item -----------------------------------------------------------

// The offset rows of the item JSON: an integer member is used only when it
// is an integer that fits 32 bits.
struct FirstItemRow
{
    const char* name;
    std::string members; // raw JSON members of the item
    int64_t firstFrame;
};

class HeardFirstItem : public Heard, public ::testing::WithParamInterface<FirstItemRow>
{
};

TEST_P(HeardFirstItem, IsBitExactFromItsFirstFrameToTheEnd)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t total = frames(8.0);
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 8.0), .extra = GetParam().members});
    const auto heard = playOut();
    const int64_t first = firstSound(heard);
    ASSERT_GE(first, 0) << "nothing was heard";
    EXPECT_EQ(counterFrame(heard[first]), GetParam().firstFrame) << heard[first];
    EXPECT_TRUE(countsThrough(heard, GetParam().firstFrame, total - 1));
    EXPECT_EQ(describe(runs(heard)).find("] ["), std::string::npos) << describe(runs(heard));
    // Nothing is current any more: the empty state, time -1.0, rate 0.0.
    EXPECT_EQ(stateText(), emptyState());
}

INSTANTIATE_TEST_SUITE_P(Offsets, HeardFirstItem,
                         ::testing::Values(FirstItemRow{"FromTheStart", "", 0},
                                           FirstItemRow{"StartOffset", R"("startOffset":5000)", frames(5.0)},
                                           FirstItemRow{"DisplayOffsetAdds", R"("startOffset":4000,"displayOffset":1000)",
                                                        frames(5.0)},
                                           FirstItemRow{"StartOffsetAsText", R"("startOffset":"5000")", 0},
                                           FirstItemRow{"StartOffsetWithFraction", R"("startOffset":5000.0)", 0},
                                           FirstItemRow{"StartOffsetBeyond32Bits", R"("startOffset":5000000000)", 0},
                                           FirstItemRow{"NegativeStartOffset", R"("startOffset":-5000)", 0},
                                           FirstItemRow{"EndOffsetWithFraction", R"("endOffset":2.5)", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reported time is what is heard: the frame the device plays now,
// within the capture's lead of two periods and the time between the reads.
TEST_F(Heard, ReportedTimeFollowsWhatIsHeard)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 10.0)});
    ASSERT_TRUE(reach("A", 2.0));
    for (int i = 0; i < 5; ++i)
    {
        const double reported = stateNow().time;
        const size_t written = capture->frames();
        const auto heard = capture->heard().channel(0);
        ASSERT_GE(heard.size(), written);
        const int64_t frame = lastFrame(std::vector<float>(heard.begin(), heard.begin() + written));
        EXPECT_NEAR(reported, seconds(frame), seconds(4 * kPeriodFrames)) << "frame " << frame;
        std::this_thread::sleep_for(300ms);
    }
}

// ---- Gapless joins --------------------------------------------------------------

// The same item may be queued more than once: the three may share an
// identifier, and each is still its own stream in the queue.
struct GaplessRow
{
    const char* name;
    int rates[3];
    const char* ids[3];
};

class HeardGapless : public Heard, public ::testing::WithParamInterface<GaplessRow>
{
};

TEST_P(HeardGapless, ThreeTracksJoinWithoutALostOrRepeatedFrame)
{
    ENGINE_TEST_HERE();
    start();
    const auto& rates = GetParam().rates;
    int64_t from[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) from[i + 1] = from[i] + frames(3.0, rates[i]);
    const auto& ids = GetParam().ids;
    for (int i = 0; i < 3; ++i)
        enqueue({.identifier = ids[i],
                 .endpoint = track(std::to_string(i) + ".flac", counters(from[i]), 3.0, rates[i]),
                 .rate = rates[i]});
    const auto heard = playOut();
    const auto got = runs(heard);

    if (rates[0] == rates[1] && rates[1] == rates[2])
    {
        // One run through all three, with no silence anywhere inside it.
        ASSERT_EQ(got.size(), 1u) << describe(got);
        EXPECT_EQ(got[0].first, 0);
        EXPECT_EQ(got[0].last, from[3] - 1);
        return;
    }
    // A track at another rate is not joined on the same channel: it follows
    // the end of the one before, resampled by the mix. The one after it is
    // started as it ends, ramped in as it is plugged in, while the mix's
    // resampler may still give out the last few milliseconds of it. The
    // tracks at the device's rate still arrive whole, in order, around it.
    constexpr int64_t kResamplerTail = kRate * 30 / 1000;
    ASSERT_GE(got.size(), 2u) << describe(got);
    EXPECT_EQ(got.front().first, 0) << describe(got);
    EXPECT_EQ(got.front().last, from[1] - 1) << describe(got);
    EXPECT_GE(got.back().first, from[2]) << describe(got);
    EXPECT_LE(got.back().first, from[2] + kRampFrames + kResamplerTail) << describe(got);
    EXPECT_EQ(got.back().last, from[3] - 1) << describe(got);
    // Between them: the middle track's counter, resampled, on the straight
    // line of its own rate (a lost or repeated stretch leaves the line; the
    // resampler's float arithmetic moves a value by about a frame), away
    // from the resampler's edges and from where the next track begins.
    const size_t begin = got.front().end, end = got.back().begin;
    const int64_t first = firstSound(heard, begin);
    ASSERT_GE(first, 0);
    const int64_t edge = kRate / 100; // 10 ms
    const double step = double(rates[1]) / kRate;
    const double origin = heard[first + edge] / kCounterStep;
    int64_t last = first + edge;
    double worst = 0;
    int64_t worstAt = 0;
    for (int64_t i = first + edge; i < int64_t(end) && heard[i] / kCounterStep < double(from[2] - edge); ++i)
    {
        const double off = std::abs(heard[i] / kCounterStep - origin - step * double(i - first - edge));
        if (off > worst)
        {
            worst = off;
            worstAt = i;
        }
        last = i;
    }
    EXPECT_LT(worst, 4.0) << "the middle track leaves its line at " << worstAt;
    EXPECT_NEAR(double(last - first) * step, double(from[2] - from[1] - edge), double(2 * edge));
    EXPECT_LT(longestSilence(heard, begin, end), static_cast<size_t>(frames(0.25)));
}

INSTANTIATE_TEST_SUITE_P(Rates, HeardGapless,
                         ::testing::Values(GaplessRow{"AllAtTheDeviceRate", {48000, 48000, 48000}, {"A", "B", "C"}},
                                           GaplessRow{"MiddleAtAnotherRate", {48000, 44100, 48000}, {"A", "B", "C"}},
                                           GaplessRow{"OneItemQueuedThrice", {48000, 48000, 48000}, {"X", "X", "X"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Crossfades -------------------------------------------------------------------

// A (30 s) ends with the ramp "-15 3.25", B starts with "-15 1.5": the
// overlap is 4750 ms with a ramp-in of 1500 ms. B starts when A has 4.75 s
// left; the state names B once A has 3.25 s left. A plays on the left, a
// level that steps up where the overlap begins (a mark that survives the
// tempo stage), B on the right, a counter that ramps in over 5 ms as B is
// plugged into the mix.
struct CrossfadeRow
{
    const char* name;
    float rate;      // set before the items are queued
    double changeAt; // A's position at which the rate changes, 0 for none
    float changedRate;
};

class HeardCrossfade : public Heard, public ::testing::WithParamInterface<CrossfadeRow>
{
};

// Where B's first frame was heard: its first sound, or, when no tempo stage
// changed its frames, where its counter says frame 0 lay (the ramp starts
// from silence), checked to run on unscaled past the ramp.
int64_t startOfB(const std::vector<float>& heardB, bool exact)
{
    const int64_t sound = firstSound(heardB);
    if (sound < 0 || !exact) return sound;
    const int64_t pastRamp = indexOf(heardB, kRampFrames, size_t(sound));
    EXPECT_GE(pastRamp, 0) << "B's counter never ran unscaled";
    if (pastRamp < 0) return sound;
    const int64_t start = pastRamp - kRampFrames;
    EXPECT_LE(sound - start, 1) << "B's first frames are missing";
    EXPECT_GE(sound, start) << "heard before B's first frame";
    EXPECT_TRUE(countsThrough(std::vector<float>(heardB.begin() + pastRamp, heardB.end()), kRampFrames,
                              frames(6.0) - 1));
    return start;
}

TEST_P(HeardCrossfade, NextStartsWhereTheRampsPutIt)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    const double startAt = 30.0 - 4.75, takeOverAt = 30.0 - 3.25;
    if (row.rate != 1.0f) vantic.set_rate(row.rate);
    start();
    const std::string a = track("a0.flac", {ChannelSignal::level(0.25), {}}, startAt);
    const std::string a1 = track("a1.flac", {ChannelSignal::level(0.5), {}}, 4.75);
    ASSERT_EQ(runCommand("sox " + shellQuote(a) + " " + shellQuote(a1) + " " + shellQuote(files.file("a.flac")))
                  .exitCode,
              0);
    enqueue({.identifier = "A", .endpoint = files.file("a.flac"), .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter()}, 6.0),
             .startRamp = "-15 1.5"});
    if (row.changeAt > 0)
    {
        ASSERT_TRUE(reach("A", row.changeAt));
        vantic.set_rate(row.changedRate);
    }
    // Where the state names B, polled.
    double lastA = -1, firstB = -1;
    ASSERT_TRUE(waitState(
        [&](const StateDoc& s) {
            if (s.identifier == "A") lastA = s.time;
            if (s.identifier == "B" && firstB < 0) firstB = s.time;
            return firstB >= 0;
        },
        60s))
        << stateText();
    const auto heard = playOut(0);
    const auto heardB = capture->heard().channel(1);

    // B's first frame lies beside A's step, within a period (two through the
    // tempo stage, which blurs the step).
    const int64_t step = firstWhere(heard, 0, [](float v) { return v > 0.375f; });
    const int64_t bStart = startOfB(heardB, row.rate == 1.0f && row.changeAt == 0);
    ASSERT_GE(step, 0) << "A's mark was never heard";
    ASSERT_GE(bStart, 0) << "B was never heard";
    const bool tempo = row.rate != 1.0f || row.changeAt > 0;
    EXPECT_NEAR(double(bStart), double(step), double((tempo ? 2 : 1) * kPeriodFrames));
    // The state names B once A has played into its end ramp: A's last
    // reported time is just short of that, B's first about its ramp-in.
    EXPECT_LE(lastA, takeOverAt + 0.05);
    EXPECT_GT(lastA, takeOverAt - 0.4);
    EXPECT_NEAR(firstB, takeOverAt - startAt, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Rates, HeardCrossfade,
                         ::testing::Values(CrossfadeRow{"AtNormalSpeed", 1.0f, 0, 0},
                                           CrossfadeRow{"AtOneAndAHalf", 1.5f, 0, 0},
                                           CrossfadeRow{"RateDoubledMidTrack", 1.0f, 10.0, 2.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeking back re-times the crossfade that was waiting: B starts beside A's
// frame at the start of the overlap counted from the new position.
TEST_F(Heard, SeekBackRetimesAPendingCrossfade)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::counter(), {}}, 30.0),
             .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter()}, 6.0),
             .startRamp = "-15 1.5"});
    ASSERT_TRUE(reach("A", 10.4));
    vantic.seek_relative(-15000);
    const auto heard = playOut(0);
    const auto heardB = capture->heard().channel(1);
    const auto got = runs(heard);
    ASSERT_GE(got.size(), 2u) << describe(got);
    EXPECT_EQ(got[1].first, 0) << describe(got); // from the start again
    EXPECT_EQ(got.back().last, frames(30.0) - 1) << describe(got);
    const int64_t aAtStart = indexOf(heard, frames(25.25), got[1].begin);
    const int64_t bStart = startOfB(heardB, true);
    ASSERT_GE(aAtStart, 0);
    ASSERT_GE(bStart, 0);
    EXPECT_NEAR(double(bStart), double(aAtStart), double(kPeriodFrames));
}

// ---- Pause and resume -------------------------------------------------------------

// The left channel holds a level, the right a counter: the fades show on
// the left, the frames played (or rewound) on the right.
struct PauseRow
{
    const char* name;
    bool immediate;
    int pauses;     // pause called this many times
    bool longForm;  // rewound 0.9 s once when paused (a FLAC decoder)
};

class HeardPause : public Heard, public ::testing::WithParamInterface<PauseRow>
{
};

TEST_P(HeardPause, FadesOutAndInAndGoesOnWhereItStopped)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::level(0.5), ChannelSignal::counter()}, 12.0),
             .longFormAudio = row.longForm});
    ASSERT_TRUE(reach("A", 2.0));
    const size_t pausedAt = capture->frames();
    for (int i = 0; i < row.pauses; ++i)
    {
        vantic.pause(row.immediate ? 1 : 0);
        ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "paused"; })) << stateText();
        // The output may stop at once (an immediate pause idles it), so
        // this waits by the clock, within the 3 s before it idles.
        std::this_thread::sleep_for(1s);
    }
    const size_t resumedAt = capture->frames();
    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "A"); })) << stateText();
    ASSERT_TRUE(capture->hearMore(2.0));
    vantic.stop();
    const Capture all = capture->heard();
    const auto left = all.channel(0), right = all.channel(1);

    // Pausing: the level falls to nothing over 300 ms, or at once.
    const int64_t fallFrom = firstWhere(left, pausedAt > 4800 ? pausedAt - 4800 : 0, [](float v) { return v < 0.499f; });
    ASSERT_GE(fallFrom, 0);
    const int64_t silentFrom = firstWhere(left, fallFrom, [](float v) { return v == 0.0f; });
    ASSERT_GE(silentFrom, 0);
    const double fall = seconds(silentFrom - fallFrom);
    if (row.immediate)
        EXPECT_LT(fall, 0.006) << "no fade on an immediate pause";
    else
    {
        EXPECT_GT(fall, 0.2);
        EXPECT_LT(fall, 0.3 + seconds(2 * kPeriodFrames));
    }
    // Silence until the resume, then a fade from nothing to the full level
    // over 300 ms after a faded pause (an immediate pause left the volume
    // where it was).
    const int64_t riseFrom = firstSound(left, silentFrom);
    ASSERT_GE(riseFrom, int64_t(resumedAt)) << "heard while paused";
    const int64_t fullFrom = firstWhere(left, riseFrom, [](float v) { return v >= 0.499f; });
    ASSERT_GE(fullFrom, 0);
    if (!row.immediate)
    {
        EXPECT_GT(seconds(fullFrom - riseFrom), 0.2) << "the resume did not fade in";
        EXPECT_LT(seconds(fullFrom - riseFrom), 0.3 + seconds(2 * kPeriodFrames));
    }

    // The counter goes on from where the fade-out began: the frames of both
    // fades were played (at a lower level), none of those the mix had pulled
    // ahead into the device is lost, and a long-form item goes back 0.9 s
    // once, however many pauses came.
    int64_t lastBefore = fallFrom - 1, firstAfter = fullFrom;
    while (lastBefore > 0 && counterFrame(right[lastBefore]) < 0) --lastBefore;
    while (firstAfter + 1 < int64_t(right.size()) && counterFrame(right[firstAfter]) < 0) ++firstAfter;
    const int64_t before = counterFrame(right[lastBefore]);
    const int64_t after = counterFrame(right[firstAfter]);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    const int64_t played = (silentFrom - lastBefore - 1) + (firstAfter - riseFrom);
    const int64_t rewind = row.longForm ? frames(0.9) : 0;
    const int64_t dropped = (after - before) - (played - rewind);
    EXPECT_GE(dropped, -kPeriodFrames) << "frames heard twice";
    EXPECT_LE(dropped, 2 * kPeriodFrames) << "frames skipped";
    EXPECT_TRUE(countsThrough(std::vector<float>(right.begin() + firstAfter, right.end()), after, after + frames(0.8)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeardPause,
                         ::testing::Values(PauseRow{"WithFade", false, 1, false},
                                           PauseRow{"Immediate", true, 1, false},
                                           PauseRow{"Twice", false, 2, false},
                                           PauseRow{"LongForm", false, 1, true},
                                           PauseRow{"LongFormTwice", false, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Seeks -------------------------------------------------------------------------

// A (12 s) then B (3 s, counted from 2000000). The seek is made once A's
// reported time reaches `at`; what is heard next is `next`, and no more than
// a little of the old place after the call: the mix and the device drop what
// they held. A target at or past the end is the last byte of the track,
// which leaves its last frame to play before B.
constexpr int64_t kBFrom = 2000000;
const int64_t kLastOfA = 12 * kRate - 1;

struct SeekRow
{
    const char* name;
    bool relative;
    int milliseconds;
    double at;
    int64_t next;
};

class HeardSeek : public Heard, public ::testing::WithParamInterface<SeekRow>
{
};

TEST_P(HeardSeek, GoesOnFromTheTarget)
{
    ENGINE_TEST_HERE();
    const auto& row = GetParam();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 12.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", counters(kBFrom), 3.0)});
    ASSERT_TRUE(reach("A", row.at));
    const size_t calledAt = capture->frames();
    if (row.relative)
        vantic.seek_relative(row.milliseconds);
    else
        vantic.seek_time(row.milliseconds);
    const auto heard = playOut();
    const auto got = runs(heard);
    // The run that holds the call, then the one from the target. A run that
    // ends right where the call was made holds it too: the seek dropped what
    // the device held before any more of the old place was heard.
    size_t i = 0;
    while (i < got.size() && got[i].end < calledAt) ++i;
    ASSERT_LT(i + 1, got.size()) << describe(got);
    EXPECT_EQ(got[i + 1].first, row.next) << describe(got);
    EXPECT_LT(seconds(int64_t(got[i].end) - int64_t(calledAt)), 0.3) << "the old place went on: " << describe(got);
    // From there every frame once to the end of A, then B whole at once.
    const std::vector<float> after(heard.begin() + got[i + 1].begin, heard.end());
    EXPECT_TRUE(countsThrough(after, row.next, kLastOfA));
    const auto b = std::find_if(got.begin(), got.end(), [](const FrameRun& r) { return r.first == kBFrom; });
    ASSERT_NE(b, got.end()) << describe(got);
    EXPECT_EQ(b->last, kBFrom + frames(3.0) - 1) << describe(got);
    EXPECT_EQ(b->begin, (b - 1)->end) << "a gap before B: " << describe(got);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HeardSeek,
    ::testing::Values(SeekRow{"ToTenSeconds", false, 10000, 2.0, frames(10.0)},
                      SeekRow{"BackPastTheStart", true, -15000, 10.4, 0},
                      SeekRow{"ToIntMin", false, INT_MIN, 2.0, 0},
                      SeekRow{"RelativeIntMin", true, INT_MIN, 2.0, 0},
                      SeekRow{"ToIntMax", false, INT_MAX, 2.0, kLastOfA},
                      SeekRow{"RelativeIntMax", true, INT_MAX, 2.0, kLastOfA},
                      SeekRow{"PastTheEnd", false, 17000, 2.0, kLastOfA}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Removing ------------------------------------------------------------------------

// A, B and C of 3 s each, counted on from one another. Removing an item that
// is not heard leaves the joins gapless.
struct RemoveRow
{
    const char* name;
    const char* identifier;
    std::vector<std::pair<int64_t, int64_t>> heard; // runs of frames
};

class HeardRemove : public Heard, public ::testing::WithParamInterface<RemoveRow>
{
};

TEST_P(HeardRemove, LeavesTheOthersJoined)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = frames(3.0);
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(0), 3.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", counters(n), 3.0)});
    enqueue({.identifier = "C", .endpoint = track("c.flac", counters(2 * n), 3.0)});
    ASSERT_TRUE(reach("A", 1.0));
    vantic.remove(GetParam().identifier);
    const auto heard = playOut();
    const auto got = runs(heard);
    // An output that starves on a busy machine plays silence, as a sound
    // card does, and goes on with the next frame: a run that goes on from
    // the one before after nothing but silence is one with it.
    std::vector<std::pair<int64_t, int64_t>> seen;
    for (size_t i = 0; i < got.size(); ++i)
    {
        const bool goesOn = i > 0 && got[i].first == got[i - 1].last + 1 &&
                            longestSilence(heard, got[i - 1].end, got[i].begin) == got[i].begin - got[i - 1].end;
        if (goesOn)
            seen.back().second = got[i].last;
        else
            seen.emplace_back(got[i].first, got[i].last);
    }
    EXPECT_EQ(seen, GetParam().heard) << describe(got);
}

INSTANTIATE_TEST_SUITE_P(
    Items, HeardRemove,
    ::testing::Values(RemoveRow{"TheNext", "B", {{0, frames(3.0) - 1}, {2 * frames(3.0), 3 * frames(3.0) - 1}}},
                      RemoveRow{"ALaterOne", "C", {{0, 2 * frames(3.0) - 1}}},
                      RemoveRow{"AnUnknownOne", "Z", {{0, 3 * frames(3.0) - 1}}},
                      RemoveRow{"TheEmptyIdentifier", "", {{0, 3 * frames(3.0) - 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing the item heard fades it out over 150 ms while the next one starts
// at its first frame.
TEST_F(Heard, RemovingTheCurrentFadesItAndStartsTheNextAtItsFirstFrame)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kLevelLeft, 10.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter()}, 3.0)});
    ASSERT_TRUE(reach("A", 1.5));
    const size_t calledAt = capture->frames();
    vantic.remove("A");
    const Capture all = [&] {
        playOut();
        return capture->heard();
    }();
    const auto left = all.channel(0), right = all.channel(1);
    const int64_t fallFrom = firstWhere(left, calledAt > 9600 ? calledAt - 9600 : 0, [](float v) { return v < 0.499f; });
    ASSERT_GE(fallFrom, 0);
    const int64_t silentFrom = firstWhere(left, fallFrom, [](float v) { return v < 0.5f * 1e-3f; });
    ASSERT_GE(silentFrom, 0);
    EXPECT_GT(seconds(silentFrom - fallFrom), 0.08) << "A was cut, not faded";
    EXPECT_LT(seconds(silentFrom - fallFrom), 0.15 + seconds(2 * kPeriodFrames));
    const int64_t bStart = firstSound(right);
    ASSERT_GE(bStart, 0);
    EXPECT_EQ(counterFrame(right[bStart]), 0);
    EXPECT_NEAR(double(bStart), double(fallFrom), double(2 * kPeriodFrames));
    EXPECT_TRUE(countsThrough(right, 0, frames(3.0) - 1));
}

// ---- Stopping ------------------------------------------------------------------------

struct StopRow
{
    const char* name;
    bool paused;
};

class HeardStop : public Heard, public ::testing::WithParamInterface<StopRow>
{
};

TEST_P(HeardStop, FadesWhatPlaysAndReportsTheEnd)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kLevelLeft, 10.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", kLevelLeft, 10.0)});
    ASSERT_TRUE(reach("A", 1.5));
    if (GetParam().paused)
    {
        vantic.pause(1); // the output idles at once
        ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "paused"; }));
        std::this_thread::sleep_for(700ms);
    }
    const size_t calledAt = capture->frames();
    const size_t reportsBefore = host.reportCount();
    vantic.stop();
    ASSERT_TRUE(waitForEnd(5s)) << stateText();
    std::this_thread::sleep_for(700ms); // what the device held, when it plays
    const auto left = capture->heard().channel(0);
    if (GetParam().paused)
        EXPECT_EQ(firstSound(left, calledAt), -1) << "heard after a stop while paused";
    else
    {
        const int64_t fallFrom = firstWhere(left, calledAt > 9600 ? calledAt - 9600 : 0, [](float v) { return v < 0.499f; });
        ASSERT_GE(fallFrom, 0);
        const int64_t silentFrom = firstWhere(left, fallFrom, [](float v) { return v < 0.5f * 1e-3f; });
        ASSERT_GE(silentFrom, 0);
        EXPECT_GT(seconds(silentFrom - fallFrom), 0.08) << "cut, not faded";
        EXPECT_LT(seconds(silentFrom - fallFrom), 0.15 + seconds(2 * kPeriodFrames));
        // The fade ends at -100 dB, and the stream goes once it has.
        EXPECT_EQ(firstWhere(left, silentFrom, [](float v) { return v >= 0.5f * 1e-3f; }), -1)
            << "heard after the fade";
    }
    // A closing report for A, then "stopped" with nothing current.
    const auto stopped = host.waitReport([](const StateDoc& s) { return s.identifier.empty(); }, reportsBefore);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->json, emptyState());
    const auto reports = host.reports();
    size_t at = reportsBefore;
    while (at < reports.size() && reports[at].json != stopped->json) ++at;
    ASSERT_GT(at, reportsBefore) << "no closing report";
    EXPECT_EQ(reports[at - 1].doc.identifier, "A");
}

INSTANTIATE_TEST_SUITE_P(While, HeardStop,
                         ::testing::Values(StopRow{"Playing", false}, StopRow{"Paused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Looping and levels -------------------------------------------------------------

TEST_F(Heard, LoopingPlaysTheFirstFrameRightAfterTheLast)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = frames(2.0);
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 2.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "A"); }));
    vantic.set_looping(1);
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.looping; }));
    ASSERT_TRUE(capture->hearMore(5.0));
    vantic.set_looping(0);
    const auto got = runs(playOut());
    // Whole passes joined end to start: every run but the first and the
    // last goes from frame 0 to the last frame.
    ASSERT_GE(got.size(), 3u) << describe(got);
    for (size_t i = 1; i + 1 < got.size(); ++i)
    {
        EXPECT_EQ(got[i].first, 0) << describe(got);
        EXPECT_EQ(got[i].last, n - 1) << describe(got);
        EXPECT_EQ(got[i].begin, got[i - 1].end) << "a gap before pass " << i << ": " << describe(got);
    }
    EXPECT_EQ(got.back().last, n - 1) << describe(got);
}

// The output volume scales the mix; an item's gain plus the 4 dB preamp
// scales the item (never above unity).
struct LevelRow
{
    const char* name;
    float volume;
    std::string members; // raw JSON members of the item
    double factor;
};

class HeardLevel : public Heard, public ::testing::WithParamInterface<LevelRow>
{
};

TEST_P(HeardLevel, ScalesWhatIsHeard)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kLevelLeft, 8.0), .extra = GetParam().members});
    ASSERT_TRUE(reach("A", 0.5));
    vantic.set_volume(GetParam().volume);
    const size_t from = capture->frames() + frames(0.7);
    ASSERT_TRUE(capture->hearMore(2.0));
    const auto left = capture->heard().channel(0);
    ASSERT_GT(left.size(), from + frames(1.0));
    EXPECT_NEAR(rms(left, from, frames(1.0)), 0.5 * GetParam().factor, 0.5 * GetParam().factor * 0.01 + 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Levels, HeardLevel,
                         ::testing::Values(LevelRow{"Full", 100.0f, "", 1.0},
                                           LevelRow{"HalfVolume", 50.0f, "", 0.5},
                                           LevelRow{"GainMinus8WithPreamp4", 100.0f, R"("gain":-8)", 0.6309573},
                                           LevelRow{"HalfVolumeAndGain", 50.0f, R"("gain":-8)", 0.5 * 0.6309573},
                                           LevelRow{"GainBelowTheLimitIsNone", 100.0f, R"("gain":-1000.5)", 1.0},
                                           LevelRow{"GainAsTextIsZero", 100.0f, R"("gain":"-8")", 1.0},
                                           LevelRow{"NaNVolumeIsIgnored", std::nanf(""), "", 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Idle --------------------------------------------------------------------------------

TEST_F(Heard, OutputPausesThreeSecondsAfterThePause)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kLevelLeft, 20.0)});
    ASSERT_TRUE(reach("A", 1.0));
    const double pausedAt = nowSeconds();
    vantic.pause(0);
    const auto line = host.waitLog("BASS: Pausing audio output (after delay: 1)", 10s);
    ASSERT_TRUE(line.has_value());
    EXPECT_GE(line->at - pausedAt, 3.0);
    EXPECT_LT(line->at - pausedAt, 4.5);
}

TEST_F(Heard, OutputIdlesThreeSecondsAfterTheLastPause)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kLevelLeft, 20.0)});
    ASSERT_TRUE(reach("A", 1.0));
    vantic.pause(0);
    std::this_thread::sleep_for(1s);
    vantic.resume();
    std::this_thread::sleep_for(1s);
    const double lastPause = nowSeconds();
    vantic.pause(0);
    const auto line = host.waitLog("BASS: Pausing audio output", 10s);
    ASSERT_TRUE(line.has_value());
    EXPECT_GE(line->at - lastPause, 3.0) << "idled after an earlier pause";
    EXPECT_LT(line->at - lastPause, 4.5);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(host.logsWith("BASS: Pausing audio output").size(), 1u);
}

// A device that fails while playing is opened again when playback resumes;
// what is heard goes on in order (the frames the failed device held are
// lost with it).
TEST_F(Heard, AFailedDeviceIsRebuiltWhenPlaybackResumes)
{
    ENGINE_TEST_HERE();
    setenv("VANTIC_BASS_FAULT", "device:1500", 1);
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 12.0)});
    ASSERT_TRUE(host.waitLog("BASS: Device died a painful death.", 20s).has_value());
    setenv("VANTIC_BASS_FAULT", "none", 1); // the next device opened plays on
    vantic.resume();
    ASSERT_TRUE(waitUntil([&] { return capture->files().size() >= 2; })) << "the device was not opened again";
    ASSERT_TRUE(capture->hearMore(2.0));
    vantic.stop();
    unsetenv("VANTIC_BASS_FAULT");
    const auto got = runs(capture->heard().channel(0));
    ASSERT_GE(got.size(), 2u) << describe(got);
    EXPECT_EQ(got.front().first, 0);
    for (size_t i = 1; i < got.size(); ++i)
    {
        EXPECT_GT(got[i].first, got[i - 1].last) << "heard again or out of order: " << describe(got);
        // At most what went down with the failed device: its 560 ms, as
        // much again that the mix had taken ahead of it for its input (the
        // rebuilt output goes on from where the mix was), and the periods in
        // flight when it failed.
        EXPECT_LT(got[i].first - got[i - 1].last, frames(2 * 0.56 + 3 * 0.06)) << describe(got);
    }
    EXPECT_GT(got.back().last - got.front().last, frames(1.5)) << describe(got);
}

// ---- Over the network -------------------------------------------------------------------

class HeardOverHttp : public Heard
{
protected:
    static void SetUpTestSuite() { server = std::make_unique<FakeMediaServer>(root().path()); }
    static void TearDownTestSuite() { server.reset(); }
    static const TempDir& root()
    {
        static TempDir dir;
        return dir;
    }
    static std::unique_ptr<FakeMediaServer> server;
};
std::unique_ptr<FakeMediaServer> HeardOverHttp::server;

// One track comes from a server that sends it slower than it plays: the
// state says "buffering" while it waits, playback goes on when data comes,
// and every frame of all three is heard once, in order. As the first track
// it begins buffering before its decoder is open, with the player unpaused.
struct ThrottledRow
{
    const char* name;
    int throttled; // which of the three comes over HTTP
};

class HeardThrottled : public HeardOverHttp, public ::testing::WithParamInterface<ThrottledRow>
{
};

TEST_P(HeardThrottled, BuffersAndLosesNothing)
{
    ENGINE_TEST_HERE();
    ASSERT_TRUE(server && server->ok());
    start();
    const double lengths[3] = {2.0, 4.0, 2.0};
    const char* ids[3] = {"A", "B", "C"};
    int64_t from = 0;
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = std::string(ids[i]) + std::to_string(GetParam().throttled);
        if (i == GetParam().throttled)
        {
            writeTrack(root(), name + ".wav", counters(from), lengths[i], kRate); // 24-bit: 288 kB/s
            enqueue({.identifier = ids[i],
                     .endpoint = server->url() + "/_b/throttle=120000/" + name + ".wav",
                     .container = "wav",
                     .codec = "pcm_s24le"});
        }
        else
            enqueue({.identifier = ids[i], .endpoint = track(name + ".flac", counters(from), lengths[i])});
        from += frames(lengths[i]);
    }
    const std::string slow = ids[GetParam().throttled];
    ASSERT_TRUE(host.waitReport([&](const StateDoc& s) { return s.identifier == slow && s.state == "buffering"; }, 0, 60s))
        << stateText();
    ASSERT_TRUE(host.waitReport([&](const StateDoc& s) { return playing(s, slow); }, 0, 60s)) << stateText();
    const auto heard = playOut();
    EXPECT_TRUE(countsThrough(heard, 0, from - 1));
    const auto got = runs(heard);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, 0);
    EXPECT_EQ(got.back().last, from - 1);
}

INSTANTIATE_TEST_SUITE_P(Tracks, HeardThrottled,
                         ::testing::Values(ThrottledRow{"TheMiddleOne", 1}, ThrottledRow{"TheFirstOne", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- When the first item is heard ---------------------------------------------------

// The first item of an output that starts from idle is heard soon after its
// enqueue, from its first frame: at the front of what the device plays, not
// after the half second of silence the mix buffered while the item opened.
// On an idle machine it comes within about a device period of its open; the
// bound, on the silence the device played after the item opened, leaves
// room for a loaded machine and still lies below the buffered silence alone.
struct StartRow
{
    const char* name;
    bool overHttp;  // from the fake media server on loopback
    bool afterIdle; // a first item has played out and the output paused since
};

class HeardStart : public HeardOverHttp, public ::testing::WithParamInterface<StartRow>
{
};

TEST_P(HeardStart, TheFirstItemIsHeardSoonAfterItsEnqueueFromItsFirstFrame)
{
    ENGINE_TEST_HERE();
    ASSERT_TRUE(server && server->ok());
    start();
    if (GetParam().afterIdle)
    {
        enqueue({.identifier = "Before", .endpoint = track("before.flac", kLevelLeft, 0.5)});
        ASSERT_TRUE(waitForEnd(30s)) << stateText();
        ASSERT_TRUE(host.waitLog("BASS: Pausing audio output", 20s));
    }
    std::string endpoint = track("a.flac", counters(), 2.0);
    if (GetParam().overHttp)
    {
        writeTrack(root(), "a.flac", counters(), 2.0, kRate);
        endpoint = server->url() + "/a.flac";
    }
    const size_t before = capture->heard().channel(0).size();
    const double sent = nowSeconds();
    enqueue({.identifier = "A", .endpoint = endpoint});
    int64_t first = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            first = firstSound(capture->heard().channel(0), before);
            return first >= 0;
        },
        10s))
        << "nothing was heard";
    // Timed by the silence the device played since the enqueue, not by when
    // this thread got to read it, less the time the item took to open (a
    // good part of a second on a busy machine): the silence played once the
    // item was there to play.
    const auto opened = host.waitLog("BASS: Opened stream A in", 10s);
    ASSERT_TRUE(opened);
    const double silence = seconds(first - static_cast<int64_t>(before));
    const double opening = opened->at - sent;
    EXPECT_LT(silence - opening, 0.45) << "the first sample came after " << silence * 1000 << " ms of silence, "
                                       << opening * 1000 << " ms of them while the item opened";
    EXPECT_EQ(counterFrame(capture->heard().channel(0)[first]), 0) << "the item's first frames were lost";
}

INSTANTIATE_TEST_SUITE_P(Starts, HeardStart,
                         ::testing::Values(StartRow{"LocalFile", false, false},
                                           StartRow{"LocalFileAfterTheOutputIdled", false, true},
                                           StartRow{"OverLoopbackHttp", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

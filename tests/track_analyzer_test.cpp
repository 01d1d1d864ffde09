// Loudness analysis: the pure ramp and overview rules on hand-made values, the
// measured loudness against ffmpeg's EBU R128 meter on real files, and the
// analyzer thread's queue, cancellation and result delivery.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "LogCapture.h"
#include "LoudnessAnalyzer.h"
#include "TestSupport.h"
#include "TrackAnalyzer.h"
#include "Utils.h"

using namespace test_support;

namespace
{
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes the segments (sox synth arguments, each with its length) one after
// the other into one file of the given rate and channel count. Noise is the
// same in every run (sox's repeatable mode): the reference meter prints its
// values to a tenth of a dB, and on fresh noise every run its rounded median
// and the analyzer's now and then differ by more than the tests allow.
void makeAudio(const std::string& path, const std::string& format, const std::vector<std::string>& segments)
{
    std::string parts;
    for (size_t i = 0; i < segments.size(); ++i)
    {
        std::string part = path + ".part" + std::to_string(i) + ".wav";
        auto made = runCommand("sox -q -R -n " + format + " " + shellQuote(part) + " " + segments[i] + " 2>&1 && echo ok");
        ASSERT_NE(made.output.find("ok"), std::string::npos) << made.output;
        parts += " " + shellQuote(part);
    }
    auto joined = runCommand("sox -q" + parts + " " + shellQuote(path) + " 2>&1 && echo ok && rm -f" + parts);
    ASSERT_NE(joined.output.find("ok"), std::string::npos) << joined.output;
}

// ffmpeg's momentary loudness of a file, one value per 100 ms.
std::vector<float> ffmpegMomentary(const std::string& path)
{
    auto result = runCommand("ffmpeg -nostdin -nostats -hide_banner -i " + shellQuote(path) +
                             " -af ebur128 -f null - 2>&1");
    std::vector<float> values;
    std::regex line(R"(t:\s*[0-9.]+\s+TARGET:[^M]*M:\s*(-?[0-9.]+|-inf|nan))");
    std::istringstream in(result.output);
    std::string text;
    while (std::getline(in, text))
    {
        std::smatch m;
        if (std::regex_search(text, m, line))
            values.push_back(m[1] == "-inf" || m[1] == "nan" ? -kInf : std::stof(m[1]));
    }
    return values;
}

float median(std::vector<float> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? kNaN : v[v.size() / 2];
}

// ffmpeg's momentary loudness of a file made mono at 11025 Hz the way the
// analyzer reads it: the channels averaged, then resampled.
std::vector<float> ffmpegMonoMomentary(const std::string& path)
{
    const std::string mono = path + ".mono11025.wav";
    auto made = runCommand("ffmpeg -nostdin -v error -y -i " + shellQuote(path) +
                           " -af 'pan=mono|c0=0.5*c0+0.5*c1,aresample=11025' -c:a pcm_f32le " + shellQuote(mono) +
                           " 2>&1 && echo ok");
    if (made.output.find("ok") == std::string::npos)
    {
        ADD_FAILURE() << made.output;
        return {};
    }
    return ffmpegMomentary(mono);
}

// The median of the values whose 400 ms window ends between 1.0 and 2.8 s
// into a segment (away from the level changes at its edges).
float segmentMedian(const std::vector<float>& values, float hop, float segment)
{
    std::vector<float> inside;
    for (size_t j = 0; j < values.size(); ++j)
    {
        float t = (j + 1) * hop;
        if (t > segment + 1.0f && t < segment + 2.8f)
            inside.push_back(values[j]);
    }
    return median(inside);
}

// When a ramp says its track first (start ramp) or last (end ramp, counted
// back from the end) reaches a threshold: the earliest point at or above
// it, which is the threshold's own point; negative when it never does.
float rampTimeOf(const std::vector<RampPoint>& ramp, float threshold)
{
    float best = -1.0f;
    for (const auto& point : ramp)
        if (point.db >= threshold && (best < 0.0f || point.t < best))
            best = point.t;
    return best;
}
} // namespace

// ---------------------------------------------------------------------------
// Overview and ramps on given values
// ---------------------------------------------------------------------------

TEST(LoudnessOverview, ShortTrackKeepsItsValuesWithEveryNonFiniteAtTheFloor)
{
    std::vector<float> values = {-20.0f, -kInf, kNaN, kInf, -250.0f, -199.5f};
    auto out = LoudnessAnalyzer::SubsampleWaveform(values, 128);
    EXPECT_EQ(out, (std::vector<float>{-20.0f, -200.0f, -200.0f, -200.0f, -200.0f, -199.5f}));
    EXPECT_TRUE(LoudnessAnalyzer::SubsampleWaveform({}, 128).empty());
}

TEST(LoudnessOverview, LongTrackGivesBucketMaximaIgnoringNonFiniteValues)
{
    // 256 values into 128 buckets of two: each bucket's larger finite value.
    std::vector<float> values;
    for (int i = 0; i < 256; ++i)
        values.push_back(i % 2 ? -30.0f - i * 0.1f : -40.0f);
    values[10] = kInf;  // never the maximum
    values[11] = kNaN;  // bucket 5 has no finite value above the floor
    values[100] = -300.0f;
    auto out = LoudnessAnalyzer::SubsampleWaveform(values, 128);
    ASSERT_EQ(out.size(), 128u);
    EXPECT_FLOAT_EQ(out[0], -30.1f);
    EXPECT_FLOAT_EQ(out[5], -200.0f);
    EXPECT_FLOAT_EQ(out[50], -30.0f - 101 * 0.1f);
    for (float v : out)
        EXPECT_TRUE(std::isfinite(v));

    // Uneven buckets: 300 values into 128 cover every value exactly once.
    std::vector<float> ramp;
    for (int i = 0; i < 300; ++i)
        ramp.push_back(-100.0f + i * 0.25f);
    auto uneven = LoudnessAnalyzer::SubsampleWaveform(ramp, 128);
    ASSERT_EQ(uneven.size(), 128u);
    EXPECT_FLOAT_EQ(uneven.back(), ramp.back());
    EXPECT_TRUE(std::is_sorted(uneven.begin(), uneven.end()));
}

struct RampCase
{
    const char* name;
    std::vector<float> values;
    float duration;
    std::vector<RampPoint> start;
    std::vector<RampPoint> end;
};

class RampCases : public ::testing::TestWithParam<RampCase>
{
};

bool samePoints(const std::vector<RampPoint>& a, const std::vector<RampPoint>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i].t - b[i].t) > 1e-4f || a[i].db != b[i].db)
            return false;
    return true;
}

std::string describe(const std::vector<RampPoint>& ramp)
{
    std::string s;
    for (auto& p : ramp)
        s += "(" + std::to_string(p.t) + ", " + std::to_string(p.db) + ") ";
    return s;
}

TEST_P(RampCases, FirstAndLastMomentsOfEachThreshold)
{
    const auto& c = GetParam();
    std::vector<RampPoint> start, end;
    LoudnessAnalyzer::ExtractRamps(c.values, 0.1f, c.duration, start, end);
    EXPECT_TRUE(samePoints(start, c.start)) << describe(start);
    EXPECT_TRUE(samePoints(end, c.end)) << describe(end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RampCases,
    ::testing::Values(
        RampCase{"Silent", {-kInf, -kInf, -kInf}, 0.3f, {{0.0f, -51.0f}}, {{0.1f, -51.0f}}},
        // -20 LUFS at once is level -5: one point covers -90 to -6.
        RampCase{"LoudFromTheStart", {-20.0f, -20.0f}, 0.2f, {{0.0f, -5.0f}}, {{0.1f, -5.0f}}},
        // Quiet, then louder: -40 LUFS (level -25) then -12 LUFS (level 3).
        RampCase{"Step",
                 {-40.0f, -40.0f, -12.0f, -12.0f},
                 0.4f,
                 {{0.0f, -25.0f}, {0.2f, 3.0f}},
                 {{0.1f, 3.0f}}},
        // A loud moment in the middle: the end ramp counts back from the end.
        RampCase{"Peak",
                 {-60.0f, 0.0f, -60.0f, -60.0f},
                 0.4f,
                 {{0.0f, -45.0f}, {0.1f, 15.0f}},
                 {{0.1f, -45.0f}, {0.3f, 15.0f}}},
        RampCase{"NoValues", {}, 1.0f, {}, {}},
        RampCase{"NoDuration", {-20.0f}, 0.0f, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoudnessRamps, EndTimesNeverGoNegativeOnLongTracks)
{
    // Two hours of values at the real distance between values.
    size_t count = 72000;
    std::vector<float> values(count, -20.0f);
    float duration = static_cast<float>(count * LoudnessAnalyzer::kHopFrames) / LoudnessAnalyzer::kSampleRate;
    std::vector<RampPoint> start, end;
    LoudnessAnalyzer::ExtractRamps(values, LoudnessAnalyzer::kHopSeconds, duration, start, end);
    ASSERT_FALSE(end.empty());
    for (auto& p : end)
    {
        EXPECT_GE(p.t, 0.0f);
        EXPECT_LT(p.t, 0.2f);
    }
}

// ---------------------------------------------------------------------------
// Real files
// ---------------------------------------------------------------------------

class LoudnessFileTest : public ::testing::Test
{
protected:
    TempDir dir;
    LoudnessAnalyzer analyzer;
    std::atomic<bool> noCancel{false};
};

TEST_F(LoudnessFileTest, SteadyLoudnessAgreesWithFfmpegMeter)
{
    // Three steady levels, each long enough for a settled 400 ms window.
    std::string path = dir.file("levels.wav");
    makeAudio(path, "-r 11025 -c 1", {"synth 3 sine 1000 gain -12", "synth 3 sine 440 gain -30", "synth 3 pinknoise gain -20"});
    auto reference = ffmpegMomentary(path);
    ASSERT_GE(reference.size(), 80u);

    auto result = analyzer.analyzeFile(path, noCancel);
    ASSERT_TRUE(result.valid);
    EXPECT_EQ(result.analysisVersion, 1);
    // 9 s at ten values a second: the overview holds the values themselves.
    ASSERT_GE(result.seekprint.size(), 88u);
    ASSERT_LE(result.seekprint.size(), 128u);

    // Compare the middle of each segment (away from the level changes).
    for (float segment : {0.0f, 3.0f, 6.0f})
        EXPECT_NEAR(segmentMedian(result.seekprint, LoudnessAnalyzer::kHopSeconds, segment),
                    segmentMedian(reference, 0.1f, segment), 0.1)
            << "segment at " << segment << " s";
}

// A stereo file at 44.1 kHz is measured on its channels averaged to mono and
// resampled to 11025 Hz: ffmpeg's meter on the file made mono at 11025 Hz
// that way agrees. The channels differ (two tones, then the left alone, then
// noise on the right alone), so a downmix that sums the channels or keeps
// one of them, or a resampler that changes the gain, is several dB off.
TEST_F(LoudnessFileTest, StereoCdRateFileAgreesWithFfmpegOnItsMonoForm)
{
    std::string path = dir.file("stereo.flac");
    makeAudio(path, "-r 44100 -c 2",
              {"synth 3 sine 1000 sine 440 gain -12", "synth 3 sine 1000 gain -12 remix 1 0",
               "synth 3 pinknoise gain -15 remix 0 1"});
    auto reference = ffmpegMonoMomentary(path);
    ASSERT_GE(reference.size(), 80u);

    auto result = analyzer.analyzeFile(path, noCancel);
    ASSERT_TRUE(result.valid);
    ASSERT_GE(result.seekprint.size(), 88u);
    ASSERT_LE(result.seekprint.size(), 128u);
    for (float segment : {0.0f, 3.0f, 6.0f})
        EXPECT_NEAR(segmentMedian(result.seekprint, LoudnessAnalyzer::kHopSeconds, segment),
                    segmentMedian(reference, 0.1f, segment), 0.1)
            << "segment at " << segment << " s";
}

// A loud stretch between two silences in a stereo 44.1 kHz file, its edges
// at several places against the analyzer's blocks of 4096 frames: the start
// ramp reaches each threshold when ffmpeg's meter on the file's mono form
// first does, and the end ramp counts back from when it last does, each
// within one value. Every value is read at its own moment: values read at
// the end of their block (up to 0.37 s late) would have the ramps hit the
// thresholds up to three values early.
struct StepCase
{
    const char* name;
    float before; // seconds of silence
    float loud;   // seconds of the tone
    float after;  // seconds of silence
    int gain;     // of the tone, dB
};

class LoudnessStepTest : public LoudnessFileTest, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(LoudnessStepTest, RampsMeetTheThresholdsWhenFfmpegsMeterDoes)
{
    const StepCase& step = GetParam();
    std::string path = dir.file("steps.flac");
    makeAudio(path, "-r 44100 -c 2",
              {"trim 0 " + std::to_string(step.before),
               "synth " + std::to_string(step.loud) + " sine 1000 gain " + std::to_string(step.gain),
               "trim 0 " + std::to_string(step.after)});
    const float duration = step.before + step.loud + step.after;
    auto result = analyzer.analyzeFile(path, noCancel);
    ASSERT_TRUE(result.valid);

    ASSERT_GE(result.startRamp.size(), 2u);
    EXPECT_FLOAT_EQ(result.startRamp.front().t, 0.0f);
    EXPECT_FLOAT_EQ(result.startRamp.front().db, -51.0f);
    // The loud part is reached within one 400 ms window of its start ...
    const RampPoint& loud = result.startRamp.back();
    EXPECT_GT(loud.db, 0.0f);
    EXPECT_GE(loud.t, step.before - 0.1f);
    EXPECT_LE(loud.t, step.before + 0.45f);
    // ... and last heard when the silence after it begins.
    const RampPoint& lastLoud = result.endRamp.back();
    EXPECT_GT(lastLoud.db, 0.0f);
    EXPECT_GE(lastLoud.t, step.after - 0.1f);
    EXPECT_LE(lastLoud.t, step.after + 0.2f);
    for (size_t i = 1; i < result.startRamp.size(); ++i)
        EXPECT_GE(result.startRamp[i].t, result.startRamp[i - 1].t);
    for (size_t i = 1; i < result.endRamp.size(); ++i)
        EXPECT_GE(result.endRamp[i].t, result.endRamp[i - 1].t);

    auto reference = ffmpegMonoMomentary(path);
    ASSERT_GE(reference.size(), static_cast<size_t>(duration * 10) - 2);
    std::vector<RampPoint> referenceStart, referenceEnd;
    LoudnessAnalyzer::ExtractRamps(reference, 0.1f, duration, referenceStart, referenceEnd);
    // The tone's level; a threshold within half a dB of it may be reached
    // by one meter and not the other.
    const float plateau = segmentMedian(reference, 0.1f, step.before - 1.0f + step.loud / 2 - 0.9f) + 15.0f;
    constexpr float kOneValue = 0.11f;
    for (float threshold : RAMP_THRESHOLDS)
    {
        if (std::fabs(threshold - plateau) < 0.5f) continue;
        const float ourStart = rampTimeOf(result.startRamp, threshold);
        const float theirStart = rampTimeOf(referenceStart, threshold);
        const float ourEnd = rampTimeOf(result.endRamp, threshold);
        const float theirEnd = rampTimeOf(referenceEnd, threshold);
        EXPECT_EQ(ourStart < 0.0f, theirStart < 0.0f) << "threshold " << threshold;
        EXPECT_NEAR(ourStart, theirStart, kOneValue) << "first reaching " << threshold << " (level " << plateau << ")";
        EXPECT_NEAR(ourEnd, theirEnd, kOneValue) << "last reaching " << threshold << " (level " << plateau << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LoudnessStepTest,
                         ::testing::Values(StepCase{"TwoSecondsIn", 2.0f, 4.0f, 2.0f, -6},
                                           StepCase{"EdgesEarlyInTheirBlocks", 1.12f, 2.5f, 1.5f, -10},
                                           StepCase{"EdgesLateInTheirBlocks", 1.33f, 2.2f, 1.3f, -10},
                                           StepCase{"EdgesMidBlock", 1.23f, 2.35f, 1.4f, -3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoudnessFileTest, LongTrackGivesBucketMaxima)
{
    std::string path = dir.file("long.flac");
    makeAudio(path, "-r 22050 -c 1", {"synth 30 sine 1000 gain -20", "synth 30 sine 1000 gain -40"});
    auto result = analyzer.analyzeFile(path, noCancel);
    ASSERT_TRUE(result.valid);
    ASSERT_EQ(result.seekprint.size(), 128u);
    // The first half is 20 dB louder than the second.
    EXPECT_NEAR(result.seekprint[30] - result.seekprint[100], 20.0f, 0.5f);
}

TEST_F(LoudnessFileTest, UnreadableFileGivesAnInvalidResultAndAWarning)
{
    LogCapture log;
    std::string path = dir.file("not-audio.flac");
    writeFile(path, std::string(4096, 'x'));
    auto result = analyzer.analyzeFile(path, noCancel);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.analysisVersion, 0);
    EXPECT_TRUE(result.seekprint.empty());
    EXPECT_TRUE(waitUntil([&] { return log.contains("Analyzer: Failed to open file " + path + " for analysis"); }));
}

// A file shorter than the distance between two values gives no value: no
// result, and the warning that says so; one a little longer gives one.
struct ShortCase
{
    const char* name;
    const char* length; // seconds of the tone
    bool valid;
};

class LoudnessShortFileTest : public LoudnessFileTest, public ::testing::WithParamInterface<ShortCase>
{
};

TEST_P(LoudnessShortFileTest, UnderOneValueGivesNoSamplesProduced)
{
    LogCapture log;
    std::string path = dir.file("short.flac");
    makeAudio(path, "-r 44100 -c 2", {std::string("synth ") + GetParam().length + " sine 1000 gain -12"});
    auto result = analyzer.analyzeFile(path, noCancel);
    EXPECT_EQ(result.valid, GetParam().valid);
    const std::string warning = "Analyzer: No samples produced for " + path + ".";
    if (GetParam().valid)
    {
        EXPECT_EQ(result.seekprint.size(), 1u);
        EXPECT_FALSE(log.contains(warning));
    }
    else
    {
        EXPECT_EQ(result.analysisVersion, 0);
        EXPECT_TRUE(result.seekprint.empty());
        EXPECT_TRUE(result.startRamp.empty());
        EXPECT_TRUE(waitUntil([&] { return log.contains(warning); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LoudnessShortFileTest,
                         ::testing::Values(ShortCase{"TwentyMilliseconds", "0.02", false},
                                           ShortCase{"JustUnderOneValue", "0.095", false},
                                           ShortCase{"JustOverOneValue", "0.12", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The analyzer thread
// ---------------------------------------------------------------------------

class TrackAnalyzerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        shortFile = dir.file("short.flac");
        makeAudio(shortFile, "-r 44100 -c 2", {"synth 2 sine 1000 gain -12"});
    }

    // A file that takes a while to analyse, so that it can be cancelled running.
    std::string longFile()
    {
        std::string path = dir.file("long.flac");
        makeAudio(path, "-r 8000 -c 1", {"trim 0 3600"});
        return path;
    }

    TrackAnalyzer::ResultCallback recorder()
    {
        return [this](const std::string& uuid, const AnalysisResult& result) {
            std::lock_guard<std::mutex> lock(mutex);
            results[uuid] += 1;
            threadName = Utils::GetThreadName();
            niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
            valid = valid && result.valid;
        };
    }

    int resultsFor(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results[uuid];
    }

    TempDir dir;
    std::string shortFile;
    std::mutex mutex;
    std::map<std::string, int> results;
    std::string threadName;
    int niceness = 0;
    bool valid = true;
    LogCapture log;
};

TEST_F(TrackAnalyzerTest, DeliversOneResultPerUuidOnTheLowPriorityThread)
{
    TrackAnalyzer analyzer(recorder());
    analyzer.submit("a", dir.file("missing.flac")); // fails, the next job runs
    analyzer.submit("b", shortFile);
    analyzer.submit("b", shortFile); // already queued: ignored
    ASSERT_TRUE(waitUntil([&] { return resultsFor("b") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return log.contains("Analyzer: Skipped result for a (cancelled=0 valid=0)."); }));
    EXPECT_EQ(resultsFor("a"), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(threadName, "vantic-analyzer");
        EXPECT_EQ(niceness, 5);
        EXPECT_TRUE(valid);
    }
    // Done uuids can be analysed again.
    analyzer.submit("b", shortFile);
    EXPECT_TRUE(waitUntil([&] { return resultsFor("b") == 2; }));
    EXPECT_EQ(log.matching("Analyzer: Starting analysis of b.").size(), 2u);
}

TEST_F(TrackAnalyzerTest, CancelsQueuedAndRunningJobs)
{
    std::string slow = longFile();
    TrackAnalyzer analyzer(recorder());
    analyzer.submit("slow", slow);
    analyzer.submit("queued", shortFile);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Starting analysis of slow."); }));
    analyzer.cancel("queued");
    analyzer.cancel("slow");
    EXPECT_TRUE(waitUntil([&] { return log.contains("Analyzer: Skipped result for slow (cancelled=1 valid=0)."); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(log.contains("Analyzer: Cancelled during analysis of " + slow + "."));

    analyzer.submit("after", shortFile);
    ASSERT_TRUE(waitUntil([&] { return resultsFor("after") == 1; }));
    EXPECT_EQ(resultsFor("slow"), 0);
    EXPECT_EQ(resultsFor("queued"), 0);
    EXPECT_FALSE(log.contains("Analyzer: Starting analysis of queued."));
}

// The host took a uuid out of its set and put it back while it was being
// analysed: the cancelled analysis winds down and the uuid runs again.
TEST_F(TrackAnalyzerTest, CancelThenResubmitOfTheRunningUuidAnalysesItAgain)
{
    std::string slow = longFile();
    TrackAnalyzer analyzer(recorder());
    analyzer.submit("slow", slow);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Starting analysis of slow."); }));
    analyzer.cancel("slow");
    analyzer.submit("slow", shortFile);
    analyzer.submit("slow", shortFile); // queued once
    ASSERT_TRUE(waitUntil([&] { return resultsFor("slow") == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(log.contains("Analyzer: Skipped result for slow (cancelled=1 valid=0)."));
    EXPECT_EQ(log.matching("Analyzer: Starting analysis of slow.").size(), 2u);

    // Out and back in again while it is queued behind a running one: the
    // queued job goes with the cancel, the new submit queues it once more.
    analyzer.submit("other", slow);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Starting analysis of other."); }));
    analyzer.submit("slow", shortFile);
    analyzer.cancel("slow");
    analyzer.submit("slow", shortFile);
    analyzer.cancel("other");
    ASSERT_TRUE(waitUntil([&] { return resultsFor("slow") == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(log.matching("Analyzer: Starting analysis of slow.").size(), 3u);
}

TEST_F(TrackAnalyzerTest, CancelAllThenResubmitOfTheRunningUuidQueuesNothing)
{
    std::string slow = longFile();
    TrackAnalyzer analyzer(recorder());
    analyzer.submit("slow", slow);
    analyzer.submit("queued", shortFile);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Starting analysis of slow."); }));
    analyzer.cancelAll();
    analyzer.submit("slow", slow); // still winding down: ignored
    analyzer.submit("next", shortFile);
    ASSERT_TRUE(waitUntil([&] { return resultsFor("next") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(log.matching("Analyzer: Starting analysis of slow.").size(), 1u);
    EXPECT_FALSE(log.contains("Analyzer: Starting analysis of queued."));
}

TEST_F(TrackAnalyzerTest, DestructionStopsARunningAnalysis)
{
    std::string slow = longFile();
    {
        TrackAnalyzer analyzer(recorder());
        analyzer.submit("slow", slow);
        analyzer.submit("queued", shortFile);
        ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Starting analysis of slow."); }));
    }
    EXPECT_EQ(resultsFor("slow"), 0);
    EXPECT_EQ(resultsFor("queued"), 0);
}

// Whatever the result callback throws is caught and logged on the analyzer
// thread, which goes on with the next job; the uuid can be submitted again.
struct ThrowCase
{
    const char* name;
    std::function<void()> raise;
    const char* logged;
};

class TrackAnalyzerThrowTest : public TrackAnalyzerTest, public ::testing::WithParamInterface<ThrowCase>
{
};

TEST_P(TrackAnalyzerThrowTest, ACallbackThatThrowsLeavesTheThreadRunning)
{
    auto record = recorder();
    TrackAnalyzer analyzer([&](const std::string& uuid, const AnalysisResult& result) {
        record(uuid, result);
        if (uuid == "throws") GetParam().raise();
    });
    analyzer.submit("throws", shortFile);
    analyzer.submit("next", shortFile);
    ASSERT_TRUE(waitUntil([&] { return resultsFor("next") == 1; })) << "the analyzer thread did not go on";
    EXPECT_EQ(resultsFor("throws"), 1);
    EXPECT_TRUE(log.contains(std::string("Analyzer: Result callback for throws failed: ") + GetParam().logged));

    analyzer.submit("throws", shortFile);
    EXPECT_TRUE(waitUntil([&] { return resultsFor("throws") == 2; })) << "the uuid stayed pending";
}

INSTANTIATE_TEST_SUITE_P(
    Throws, TrackAnalyzerThrowTest,
    ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("receiver broke"); }, "receiver broke"},
                      ThrowCase{"OutOfMemory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                      ThrowCase{"NotAnException", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

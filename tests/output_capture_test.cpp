// The whole output mix heard where a listener hears it: playing items over
// generated files, their gapless channels and the mixer in playing mode on
// the platform's WAV capture device, which plays into a file at the pace of
// the clock. The items carry counters (every frame its own number), levels
// or tones, so a lost or repeated sample, a wrong level or a wrong spectrum
// bin shows in what was captured.
//
// Most mixes put one item on the left and another on the right: the item
// that keeps playing is the clock by which the other's events are placed,
// whatever a busy machine does to the capture's own timeline (an output that
// starves plays silence, as a sound card does).
#include <gtest/gtest.h>

#include <bass.h>
#include <bassmix.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioDeviceManager.h"
#include "AudioFixtures.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "DiskCacheManager.h"
#include "ItemFixtures.h"
#include "Mixer.h"
#include "Settings.h"
#include "TestSupport.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 48000;
// The platform ramps an input re-plugged without BASS_MIXER_NORAMPIN in over
// 5 ms; frames after that carry their counter unscaled.
constexpr int64_t kRampFrames = kRate * 5 / 1000;
// The device keeps 500 ms queued ahead of what is heard; a change made at the
// mix is heard within that (plus a period and the capture's file buffer).
constexpr double kAhead = 0.6;

using Signal = std::vector<ChannelSignal>;

bool contains(const std::vector<std::string>& list, const std::string& identifier)
{
    return std::find(list.begin(), list.end(), identifier) != list.end();
}
const Signal kLeftCounter{ChannelSignal::counter(), {}};
const Signal kRightCounter{{}, ChannelSignal::counter()};

class CaptureMixTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DiskCacheManager::Get()->setSettings(m_settings);
        setenv("VANTIC_BASS_CAPTURE", m_dir.file("capture.wav").c_str(), 1);
        m_devices = std::make_shared<AudioDeviceManager>(m_settings);
        m_mixer = std::make_shared<Mixer>(m_devices, m_settings, nullptr, nullptr);
    }

    void TearDown() override
    {
        stop();
        unsetenv("VANTIC_BASS_CAPTURE");
    }

    // Opens the device and builds the playing mix on it (not started yet).
    void build(int rate = kRate)
    {
        int latency = 0;
        m_mixer->initializeAudioPipeline(rate, 2, false, latency, false);
        ASSERT_NE(m_mixer->getStream(), 0u);
        ASSERT_FALSE(capturePath().empty()) << "the device writes no capture";
        BASS_INFO info{};
        ASSERT_TRUE(BASS_GetInfo(&info));
        m_deviceRate = static_cast<int>(info.freq);
    }

    // The capture the device writes now. Each opening of a device in the
    // process writes a file of its own: "capture.wav" first, then
    // "capture-<n>.wav" with the opening's number.
    std::string capturePath() const
    {
        std::string newest;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("capture", 0) != 0 || entry.path().extension() != ".wav") continue;
            if (newest.empty() || captureNumber(name) > captureNumber(newest)) newest = entry.path().string();
        }
        return newest;
    }
    static int captureNumber(const std::string& path)
    {
        const std::string name = std::filesystem::path(path).stem().string();
        const auto dash = name.rfind('-');
        return dash == std::string::npos ? 1 : std::atoi(name.c_str() + dash + 1);
    }

    // An item over a file of the signal, opened on the mix.
    std::shared_ptr<CachingAudioStream> item(const std::string& name, const Signal& signal, double seconds, bool paused,
                                             int rate = kRate)
    {
        auto stream = openSignalItem(m_settings, m_events, m_mixer, name, m_dir.file(name + ".flac"), signal, seconds,
                                     rate, paused);
        if (stream) m_items.push_back(stream);
        return stream;
    }

    size_t heard() const { return capturedFrames(capturePath()); }
    // Waits until the capture holds `seconds` more than now.
    bool hearMore(double seconds) const
    {
        const size_t until = heard() + static_cast<size_t>(seconds * m_deviceRate);
        return waitUntil([&] { return heard() >= until; }, 30s);
    }
    // Waits until the item gave its last byte to the mix and that was heard.
    bool hearToTheEnd(const std::string& identifier) const
    {
        return waitUntil([&] { return contains(m_events.gaveLastByte(), identifier); }, 30s) && hearMore(kAhead);
    }

    // Frames of an item's decoder pulled by the mix so far.
    static int64_t pulled(const std::shared_ptr<CachingAudioStream>& stream)
    {
        return static_cast<int64_t>(BASS_ChannelGetPosition(stream->sourceChannel(), BASS_POS_BYTE) / 8);
    }

    // Closes the items, frees the mix and the device (which finishes the
    // capture file) and reads what was heard.
    Capture stopAndRead()
    {
        const std::string path = capturePath();
        stop();
        return readCapture(path);
    }

    void stop()
    {
        for (const auto& stream : m_items) stream->close();
        m_items.clear();
        if (m_mixer)
        {
            BASS_StreamFree(m_mixer->getStream());
            m_mixer.reset();
        }
        m_devices.reset();
        while (BASS_GetDevice() != DWORD(-1))
            if (!BASS_Free()) break;
    }

    TempDir m_dir;
    ScopedHome m_home;
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    RecordingStreamHandler m_events; // outlives the items that report to it
    std::shared_ptr<AudioDeviceManager> m_devices;
    std::shared_ptr<Mixer> m_mixer;
    std::vector<std::shared_ptr<CachingAudioStream>> m_items;
    int m_deviceRate = kRate; // the rate the device runs at
};

// ---- A delayed start ---------------------------------------------------------

struct DelayCase
{
    const char* name;
    double delay;      // seconds
    bool whilePlaying; // the first item already plays when the second is plugged in
};

class DelayedStartTest : public CaptureMixTest, public ::testing::WithParamInterface<DelayCase>
{
};

// The second item's first frame lands the delay (floor(delay x rate) mix
// frames) after the point of the mix at which it was plugged in: exactly,
// when both were plugged in before the mix started; within the frames the
// mix pulled while the call ran, when the first one was already playing.
TEST_P(DelayedStartTest, SecondItemStartsExactlyAtTheDelay)
{
    const DelayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(build());
    auto first = item("first", kLeftCounter, 3.0, true);
    auto second = item("second", kRightCounter, 1.0, true);
    ASSERT_TRUE(first && second);
    const auto delayFrames = static_cast<int64_t>(std::floor(c.delay * kRate));

    int64_t earliest = 0, latest = 0;
    m_mixer->playStream(first, false, 0);
    if (c.whilePlaying)
    {
        ASSERT_TRUE(m_mixer->start());
        ASSERT_TRUE(waitUntil([&] { return pulled(first) > kRate / 2; }, 30s));
        earliest = pulled(first);
        m_mixer->playStream(second, false, c.delay);
        latest = pulled(first);
    }
    else
    {
        m_mixer->playStream(second, false, c.delay);
        ASSERT_TRUE(m_mixer->start());
    }
    ASSERT_TRUE(hearToTheEnd("second"));

    const Capture capture = stopAndRead();
    ASSERT_EQ(capture.rate, kRate);
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    // Where the second item's frames are past its ramp, the first item's
    // frame beside them tells at which point of the mix the second began.
    const int64_t at = firstWhere(right, 0, [](float v) { return counterFrame(v) >= kRampFrames; });
    ASSERT_GE(at, 0) << "the second item was never heard";
    const int64_t firstFrame = counterFrame(left[static_cast<size_t>(at)]);
    ASSERT_GE(firstFrame, 0) << "the first item does not sound beside the second";
    const int64_t began = firstFrame - counterFrame(right[static_cast<size_t>(at)]);
    EXPECT_GE(began, earliest + delayFrames);
    EXPECT_LE(began, latest + delayFrames);
    // Before that point of the mix the second item was silent.
    size_t early = 0;
    for (int64_t i = 0; i < at; ++i)
    {
        const int64_t frame = counterFrame(left[static_cast<size_t>(i)]);
        if (frame >= 0 && frame < began && right[static_cast<size_t>(i)] != 0.0f) ++early;
    }
    EXPECT_EQ(early, 0u) << "frames of the second item heard before its start";
    // Both play on in order to the second item's end.
    EXPECT_TRUE(countsThrough(right, kRampFrames, kRate - 1));
    EXPECT_TRUE(countsThrough(left, kRampFrames, began + kRate - 1));
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayedStartTest,
                         ::testing::Values(DelayCase{"QuarterSecondBeforeTheMixStarts", 0.25, false},
                                           DelayCase{"DelayOfAFractionOfAFrame", 0.33334, false},
                                           DelayCase{"HalfSecondWhileTheFirstPlays", 0.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Fades -------------------------------------------------------------------

class FadeTest : public CaptureMixTest, public ::testing::WithParamInterface<bool>
{
};

// A fade slides the level down in decibels, evenly in time (a logarithmic
// slide to the platform's floor of -100 dB), ends in silence after its
// duration and calls its procedure once, with the faded channel.
TEST_P(FadeTest, FallsEvenlyInDecibelsAndCallsTheEndOnce)
{
    const bool singleStream = GetParam();
    constexpr int kFadeMs = 1000;
    constexpr double kLevel = 0.5;
    ASSERT_NO_FATAL_FAILURE(build());
    auto faded = item("faded", {ChannelSignal::level(kLevel), {}}, 4.0, false);
    auto clock = item("clock", kRightCounter, 4.0, false);
    ASSERT_TRUE(faded && clock);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(hearMore(0.5));

    SyncCalls call;
    m_mixer->fadeOutStream(faded, kFadeMs, singleStream, SyncCalls::Proc, &call);
    ASSERT_TRUE(waitUntil([&] { return call.count.load() > 0; }, 30s)) << "the fade never ended";
    ASSERT_TRUE(hearMore(kAhead + 0.25));
    EXPECT_EQ(call.count.load(), 1);
    EXPECT_EQ(call.channel.load(), singleStream ? faded->channel() : m_mixer->getStream());

    const Capture capture = stopAndRead();
    const std::vector<float> left = capture.channel(0);
    const int64_t start = firstWhere(left, 0, [&](float v) { return v > 0.0f && v < kLevel * 0.999; });
    ASSERT_GT(start, 0) << "no fade heard";
    int64_t end = static_cast<int64_t>(left.size());
    while (end > start && left[static_cast<size_t>(end - 1)] == 0.0f) --end;
    ASSERT_LT(end, static_cast<int64_t>(left.size()) - kRate / 10) << "the fade did not end in silence";
    // The fade as the mix made it: its level never reaches 0 before the end
    // (the floor is -100 dB), so a zero inside is an output that starved.
    std::vector<float> fade;
    std::copy_if(left.begin() + start, left.begin() + end, std::back_inserter(fade), [](float v) { return v != 0.0f; });
    EXPECT_NEAR(static_cast<double>(fade.size()), kRate * kFadeMs / 1000.0, kRate * 0.05);
    for (double part : {0.2, 0.4, 0.6, 0.8})
    {
        const auto at = static_cast<size_t>(part * fade.size());
        EXPECT_NEAR(toDb(rms(fade, at - 24, 48) / kLevel), -100.0 * part, 4.0) << part << " of the way";
    }
    if (singleStream)
    {
        // The other input went on untouched.
        const std::vector<float> right = capture.channel(1);
        EXPECT_TRUE(countsThrough(right, kRate / 4, lastFrame(right)));
    }
}

INSTANTIATE_TEST_SUITE_P(Fades, FadeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneInput" : "WholeMix"; });

// ---- Pause and resume --------------------------------------------------------

// One input paused and resumed: it goes on with the frame after the last
// one heard, while the other input plays on throughout.
TEST_F(CaptureMixTest, PausingOneInputLosesAndRepeatsNothing)
{
    ASSERT_NO_FATAL_FAILURE(build());
    auto paused = item("paused", kLeftCounter, 2.0, false);
    auto playing = item("playing", kRightCounter, 4.0, false);
    ASSERT_TRUE(paused && playing);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(hearMore(0.5));
    paused->setMixerState(false);
    EXPECT_EQ(BASS_Mixer_ChannelFlags(paused->channel(), 0, 0) & BASS_MIXER_PAUSE, DWORD(BASS_MIXER_PAUSE));
    ASSERT_TRUE(hearMore(kAhead + 0.5));
    paused->setMixerState(true);
    ASSERT_TRUE(hearToTheEnd("paused"));

    const Capture capture = stopAndRead();
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    EXPECT_TRUE(countsThrough(left, 0, 2 * kRate - 1));
    EXPECT_TRUE(countsThrough(right, 0, lastFrame(right)));
    // The pause was heard: the other input played on for a while in silence of this one.
    int64_t longestGap = 0, gap = 0;
    const int64_t firstLeft = firstWhere(left, 0, [](float v) { return v != 0.0f; });
    for (size_t i = static_cast<size_t>(std::max<int64_t>(firstLeft, 0)); i < left.size(); ++i)
    {
        gap = (left[i] == 0.0f && counterFrame(right[i]) >= 0) ? gap + 1 : 0;
        longestGap = std::max(longestGap, gap);
    }
    EXPECT_GT(longestGap, kRate / 3);
}

// The whole mix paused as the player pauses it (its inputs paused, then the
// mixer flushed and paused once that was heard) and started again: every
// input goes on where it stopped.
TEST_F(CaptureMixTest, PausingTheMixLosesAndRepeatsNothing)
{
    ASSERT_NO_FATAL_FAILURE(build());
    auto left = item("left", kLeftCounter, 2.0, false);
    auto right = item("right", kRightCounter, 2.0, false);
    ASSERT_TRUE(left && right);
    ASSERT_TRUE(m_mixer->start());
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(hearMore(0.5));
    left->setMixerState(false);
    right->setMixerState(false);
    ASSERT_TRUE(hearMore(kAhead));
    m_mixer->flushAndPause();
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PAUSED));
    ASSERT_TRUE(hearMore(0.25));
    ASSERT_TRUE(m_mixer->startIfPaused());
    left->setMixerState(true);
    right->setMixerState(true);
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(hearToTheEnd("left"));
    ASSERT_TRUE(hearToTheEnd("right"));

    const Capture capture = stopAndRead();
    EXPECT_TRUE(countsThrough(capture.channel(0), 0, 2 * kRate - 1));
    EXPECT_TRUE(countsThrough(capture.channel(1), 0, 2 * kRate - 1));
}

// ---- A gapless join on the device's mixing thread ------------------------------

// What the player threads do with the mixer's lock while the join happens.
enum class LockHolders
{
    PlugsAndEffects, // re-plug a paused item, set a sync on it, configure the flat equaliser and the preamp
    SoftResets,      // suspend and resume the mix (freeing the mixer stream waits for the mixing thread)
};

class GaplessJoinConcurrencyTest : public CaptureMixTest, public ::testing::WithParamInterface<LockHolders>
{
};

// Two items joined gaplessly while player threads keep taking the mixer's
// lock: the hand-over on the device's mixing thread waits for none of them.
// Without resets the join is heard without a missing or repeated frame;
// a reset drops what the device had queued, but nothing is heard twice or
// out of order.
TEST_P(GaplessJoinConcurrencyTest, HandOverNeverWaitsForTheMixersLock)
{
    const bool resets = GetParam() == LockHolders::SoftResets;
    // Long enough for the join to come well after the device's first half second.
    constexpr int64_t kFirst = 2 * kRate;
    ASSERT_NO_FATAL_FAILURE(build());
    auto first = item("first", kLeftCounter, 2.0, false);
    auto next = item("next", {ChannelSignal::counter(kFirst), {}}, 1.0, true);
    auto waiting = item("waiting", kRightCounter, 1.0, true);
    ASSERT_TRUE(first && next && waiting);
    ASSERT_TRUE(first->connectGaplessly(next));
    static SyncCalls never; // outlives every sync set on the waiting item
    std::atomic<int> resetsDone{0};
    ASSERT_TRUE(m_mixer->start());
    {
        std::atomic<bool> joined{false};
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            while (!joined) m_mixer->playStream(waiting, true, 0.1);
        });
        threads.emplace_back([&] {
            for (int i = 0; !joined; ++i)
            {
                if (resets)
                {
                    // Each new mix plays a little before the next reset.
                    if (m_mixer->getPosition() < QWORD(kRate / 20) * 8) continue;
                    m_mixer->resetDevice(kRate, 2, true, false, true);
                    m_mixer->start();
                    ++resetsDone;
                    continue;
                }
                m_mixer->configureEqualizer();
                m_mixer->configurePreamp();
                if (i % 64 == 0) m_mixer->setChannelSync(waiting->channel(), BASS_SYNC_END, 0, SyncCalls::Proc, &never);
            }
        });
        EXPECT_TRUE(waitUntil([&] { return contains(m_events.sprang(), "next"); }, 30s)) << "the join never happened";
        joined = true;
    }
    ASSERT_TRUE(m_mixer->startIfPaused() || m_mixer->getState() == BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(hearToTheEnd("next"));
    const std::vector<float> left = stopAndRead().channel(0);
    EXPECT_EQ(never.count.load(), 0);
    if (!resets)
    {
        EXPECT_TRUE(countsThrough(left, 0, kFirst + kRate - 1));
        return;
    }
    EXPECT_GT(resetsDone.load(), 0);
    int64_t previous = -1;
    for (size_t i = 0; i < left.size(); ++i)
    {
        const int64_t frame = counterFrame(left[i]);
        if (frame < 0) continue;
        ASSERT_GT(frame, previous) << "sample " << i << " heard again or out of order";
        previous = frame;
    }
    EXPECT_EQ(previous, kFirst + kRate - 1) << "the second item was not heard to its end";
}

INSTANTIATE_TEST_SUITE_P(Holders, GaplessJoinConcurrencyTest,
                         ::testing::Values(LockHolders::PlugsAndEffects, LockHolders::SoftResets),
                         [](const auto& info) {
                             return info.param == LockHolders::SoftResets ? "SoftResets" : "PlugsAndEffects";
                         });

// After a gapless hand-over the finishing item has a fresh channel while its
// last frames are still in the device's buffer, heard on the channel it
// played on: its heard time is where that channel is heard, not its end,
// until its last frame has been heard.
TEST_F(CaptureMixTest, AFinishingItemsHeardTimeFollowsItsLastFramesAfterAHandOver)
{
    constexpr double kSeconds = 1.0;
    ASSERT_NO_FATAL_FAILURE(build());
    auto first = item("first", kLeftCounter, kSeconds, false);
    auto next = item("next", {ChannelSignal::counter(kRate), {}}, 1.0, true);
    ASSERT_TRUE(first && next);
    ASSERT_TRUE(first->connectGaplessly(next));
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(waitUntil([&] { return contains(m_events.ended(), "first"); }, 30s)) << "no hand-over";
    // The device holds a good part of a second ahead of what is heard: the
    // hand-over came well before the end of the first item was heard. The
    // heard time is held against what the device had played by the time it
    // was read (this thread may come to read it late on a busy machine).
    const double atHandOver = first->heardPosition();
    const int64_t played = lastFrame(readCapture(capturePath()).channel(0));
    if (played >= kRate - 1)
        GTEST_SKIP() << "the machine was too busy: the heard time was read once the device had played the end";
    // (The capture file lags what the device played by its write buffer.)
    EXPECT_LE(atHandOver, double(played + 1) / kRate + 0.05)
        << "the finishing item reports more than the device played (frame " << played << ")";
    EXPECT_GT(atHandOver, 0.0);
    ASSERT_TRUE(hearMore(kAhead));
    EXPECT_NEAR(first->heardPosition(), kSeconds, 0.01) << "heard to its end";
}

// A rate set while the mix holds a good part of a second of the item ahead
// of the device: the frames taken before it are still timed as they were, so
// the heard time goes on from where it was and does not jump to what the mix
// has taken (setting the same rate again, as the player does once an item
// has opened, changes nothing at all).
class HeardTimeAtARateTest : public CaptureMixTest, public ::testing::WithParamInterface<float>
{
};

TEST_P(HeardTimeAtARateTest, FramesTakenBeforeTheRateKeepTheirTimes)
{
    ASSERT_NO_FATAL_FAILURE(build());
    auto a = item("a", kLeftCounter, 6.0, false);
    ASSERT_TRUE(a);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(waitUntil([&] { return a->heardPosition() > 0.05 && a->pulledPosition() - a->heardPosition() > 0.3; },
                          30s))
        << "the mix never held the item ahead of the device";
    const double before = a->heardPosition();
    a->setRate(GetParam());
    const double after = a->heardPosition();
    EXPECT_LT(after - before, 0.15) << "the heard time jumped from " << before << " to " << after;
    EXPECT_GE(after, before - 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, HeardTimeAtARateTest, ::testing::Values(1.0f, 1.25f),
                         [](const auto& info) { return info.param == 1.0f ? "Same" : "Faster"; });

// ---- Preamp and equaliser ----------------------------------------------------

struct LevelCase
{
    const char* name;
    float preampDb;
    std::vector<int> frequencies;
    std::vector<float> gains;
    double toneHz;
    double expectedDb;
    double toleranceDb;
};

class PreampAndEqualizerTest : public CaptureMixTest, public ::testing::WithParamInterface<LevelCase>
{
};

// The level of a tone heard from an item through the playing mix's preamp
// and peaking equaliser (the mixer's own tests cover the rules of when each
// acts, on the decode-only mix).
TEST_P(PreampAndEqualizerTest, ToneIsHeardAtTheExpectedLevel)
{
    const LevelCase& c = GetParam();
    constexpr double kAmplitude = 0.25;
    m_settings->equalizerPreampGain = c.preampDb;
    m_settings->setEqualizerValues(c.frequencies, c.gains);
    ASSERT_NO_FATAL_FAILURE(build());
    auto tone = item("tone", {ChannelSignal::tone(kAmplitude, c.toneHz), ChannelSignal::tone(kAmplitude, c.toneHz)},
                     1.5, false);
    ASSERT_TRUE(tone);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(hearToTheEnd("tone"));

    const Capture capture = stopAndRead();
    const std::vector<float> left = capture.channel(0);
    const int64_t start = firstWhere(left, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(start, 0) << "nothing heard";
    // Well inside the tone, past the filter's settling.
    const double heardDb = toDb(toneAmplitude(left, static_cast<size_t>(start + kRate / 4), kRate / 2, c.toneHz, kRate) /
                                kAmplitude);
    EXPECT_NEAR(heardDb, c.expectedDb, c.toleranceDb);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PreampAndEqualizerTest,
    ::testing::Values(
        LevelCase{"PreampActsWithAnActiveEqualizer", -6.0f, {8000}, {6.0f}, 250, -6.0, 0.5},
        LevelCase{"BandRaisesAToneAtItsCentre", 0.0f, {1000}, {6.0f}, 1000, 6.0, 0.5},
        LevelCase{"BandCutsAToneAtItsCentre", 0.0f, {1000}, {-12.0f}, 1000, -12.0, 0.7},
        LevelCase{"PreampAndBandTogether", -6.0f, {250, 4000}, {6.0f, 0.0f}, 250, 0.0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Spectrum ----------------------------------------------------------------

class SpectrumTest : public CaptureMixTest, public ::testing::WithParamInterface<double>
{
};

// The 256 values of a sine heard: all written, the mix rate returned, and
// the peak at bin round(f x 512 / rate).
TEST_P(SpectrumTest, SinePeaksAtItsBin)
{
    const double hz = GetParam();
    ASSERT_NO_FATAL_FAILURE(build());
    auto tone = item("tone", {ChannelSignal::tone(0.5, hz), ChannelSignal::tone(0.5, hz)}, 3.0, false);
    ASSERT_TRUE(tone);
    ASSERT_TRUE(m_mixer->start());
    // The first request starts the analysis; the next one sees what was heard since.
    std::vector<float> values(256, -1.0f);
    m_mixer->getFrequencyData(values.data());
    ASSERT_TRUE(hearMore(0.5));
    std::fill(values.begin(), values.end(), -1.0f);
    EXPECT_EQ(m_mixer->getFrequencyData(values.data()), kRate);
    for (size_t k = 0; k < values.size(); ++k) ASSERT_GE(values[k], 0.0f) << "value " << k << " not written";
    const auto peak = static_cast<size_t>(std::max_element(values.begin(), values.end()) - values.begin());
    EXPECT_EQ(peak, static_cast<size_t>(std::lround(hz * 512 / kRate)));
    for (size_t k = 0; k < values.size(); ++k)
    {
        if (k + 3 < peak || k > peak + 3)
        {
            EXPECT_LT(values[k], values[peak] / 10) << "bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, SpectrumTest, ::testing::Values(1000.0, 2812.5, 9100.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

// ---- Devices -----------------------------------------------------------------

// Every listed device can be chosen by its uuid: the mix opens that device
// and is heard there; a uuid that no device has gives the system default.
TEST_F(CaptureMixTest, EachListedDeviceIsChosenByItsUuid)
{
    const auto devices = m_devices->getDevices();
    ASSERT_FALSE(devices.empty());
    std::vector<std::pair<std::string, int>> choices;
    for (const auto& device : devices)
        if (device->enabled && !device->uuid.empty()) choices.emplace_back(device->uuid, device->index);
    choices.emplace_back("no-such-device", 1);

    for (const auto& [uuid, index] : choices)
    {
        SCOPED_TRACE(uuid);
        m_settings->setAudioDevice(uuid);
        m_devices = std::make_shared<AudioDeviceManager>(m_settings);
        m_mixer = std::make_shared<Mixer>(m_devices, m_settings, nullptr, nullptr);
        ASSERT_NO_FATAL_FAILURE(build());
        EXPECT_EQ(BASS_GetDevice(), DWORD(index));
        auto tone = item("tone-" + std::to_string(index), {ChannelSignal::tone(0.5, 1000), {}}, 0.5, false);
        ASSERT_TRUE(tone);
        ASSERT_TRUE(m_mixer->start());
        ASSERT_TRUE(hearToTheEnd(tone->identifier()));
        const Capture capture = stopAndRead();
        const std::vector<float> left = capture.channel(0);
        const int64_t start = firstWhere(left, 0, [](float v) { return v != 0.0f; });
        ASSERT_GE(start, 0) << "nothing heard there";
        EXPECT_NEAR(toDb(toneAmplitude(left, static_cast<size_t>(start), kRate / 4, 1000, kRate) / 0.5), 0.0, 0.5);
    }
}

// Switching to another device while the mix plays: the device left is
// closed (its capture finished) and the item goes on there with the frames
// that follow what was heard, losing at most what the device left had queued.
TEST_F(CaptureMixTest, SwitchingDevicesMovesTheMixOnInOrder)
{
    std::vector<std::pair<std::string, int>> choices;
    for (const auto& device : m_devices->getDevices())
        if (device->enabled && !device->uuid.empty()) choices.emplace_back(device->uuid, device->index);
    if (choices.size() < 2) GTEST_SKIP() << "fewer than two devices to switch between";
    const auto [fromUuid, fromIndex] = choices.front();
    const auto [toUuid, toIndex] = choices.back();

    m_settings->setAudioDevice(fromUuid);
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_EQ(BASS_GetDevice(), DWORD(fromIndex));
    const std::string fromCapture = capturePath();
    auto playing = item("playing", kLeftCounter, 4.0, false);
    ASSERT_TRUE(playing);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(hearMore(0.5));

    m_settings->setAudioDevice(toUuid);
    m_mixer->resetDevice(kRate, 2, false, false, true);
    EXPECT_EQ(BASS_GetDevice(), DWORD(toIndex));
    ASSERT_TRUE(m_mixer->start());
    ASSERT_NE(capturePath(), fromCapture);
    ASSERT_TRUE(hearMore(0.5));
    // The capture of the device left was finished: its header tells its size.
    EXPECT_NE(readFile(fromCapture).substr(54, 4), std::string(4, '\0')) << "the device left is still open";
    const int64_t lastHeardThere = lastFrame(readCapture(fromCapture).channel(0));
    ASSERT_GE(lastHeardThere, 0) << "nothing heard on the first device";

    const std::vector<float> heardHere = readCapture(capturePath()).channel(0);
    const int64_t at = firstWhere(heardHere, 0, [](float v) { return counterFrame(v) >= 0; });
    ASSERT_GE(at, 0) << "the mix was not heard on the new device";
    const int64_t frame = counterFrame(heardHere[static_cast<size_t>(at)]);
    EXPECT_GT(frame, lastHeardThere) << "frames heard twice";
    EXPECT_LE(frame, lastHeardThere + kRate * 8 / 10) << "more lost than the device left had queued";
    EXPECT_TRUE(countsThrough(heardHere, frame, frame + kRate / 4));
}

// ---- Source-rate matching ----------------------------------------------------

struct RateCase
{
    const char* name;
    DeviceSourceMatching mode;
    int itemRate;
    int deviceRate;
};

class SourceRateTest : public CaptureMixTest, public ::testing::WithParamInterface<RateCase>
{
};

// With matching on, the device runs at the item's rate and the item's frames
// are heard unchanged; with it off the device runs at 48 kHz and the item is
// resampled to it (its tone keeps its pitch).
TEST_P(SourceRateTest, DeviceRunsAtTheItemsRateWhenMatching)
{
    const RateCase& c = GetParam();
    m_settings->sourceMatchingMode = c.mode;
    ASSERT_NO_FATAL_FAILURE(build(c.itemRate));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(static_cast<int>(info.freq), c.deviceRate);
    const bool exact = c.deviceRate == c.itemRate;
    auto played = item("played", {exact ? ChannelSignal::counter() : ChannelSignal::tone(0.5, 1000), {}}, 1.0, false,
                       c.itemRate);
    ASSERT_TRUE(played);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_TRUE(hearToTheEnd("played"));

    const Capture capture = stopAndRead();
    EXPECT_EQ(capture.rate, c.deviceRate);
    const std::vector<float> left = capture.channel(0);
    if (exact)
    {
        EXPECT_TRUE(countsThrough(left, 0, c.itemRate - 1));
    }
    else
    {
        const int64_t start = firstWhere(left, 0, [](float v) { return v != 0.0f; });
        ASSERT_GE(start, 0);
        EXPECT_NEAR(toDb(toneAmplitude(left, static_cast<size_t>(start + c.deviceRate / 8), c.deviceRate / 2, 1000,
                                       c.deviceRate) / 0.5),
                    0.0, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SourceRateTest,
                         ::testing::Values(RateCase{"MatchOnOpen44100", DeviceSourceMatching::MatchOnOpen, 44100, 44100},
                                           RateCase{"MatchEveryStream96000", DeviceSourceMatching::MatchEveryStream, 96000, 96000},
                                           RateCase{"Off44100", DeviceSourceMatching::Off, 44100, 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Matching every stream: an item whose rate differs from the mix is not
// format-compatible, and resetting the device at its rate re-opens the
// device there, with the playing inputs carried over.
TEST_F(CaptureMixTest, ResetAtTheNextItemsRateReopensTheDeviceThere)
{
    m_settings->sourceMatchingMode = DeviceSourceMatching::MatchEveryStream;
    ASSERT_NO_FATAL_FAILURE(build(44100));
    auto next = item("next", kLeftCounter, 1.0, true, 48000);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->isMixerFormatCompatible(false));

    m_mixer->resetDevice(48000, 2, false, false, true);
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_TRUE(next->isMixerFormatCompatible(false));
    ASSERT_TRUE(m_mixer->start());
    next->setMixerState(true);
    ASSERT_TRUE(hearToTheEnd("next"));
    const Capture capture = stopAndRead();
    EXPECT_EQ(capture.rate, 48000);
    EXPECT_TRUE(countsThrough(capture.channel(0), 0, 48000 - 1));
}
} // namespace

// A channel played on a device acts on what is heard: its volume, the end of
// a volume slide (SLIDE sync), its spectrum and its position follow the audio
// as it leaves for the output, not what the device has pulled ahead. The
// output is the WAV capture, paced in real time; its file grows as periods
// are handed over, so its size at a moment tells what had been heard then.
#include "BassTestUtil.h"
#include "bass.h"
#include "bassmix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// The device timing the engine sets: 30 ms periods, 500 ms buffered ahead.
constexpr int kPeriodMs = 30;
constexpr int64_t kPeriod = kRate * kPeriodMs / 1000;
// The capture's stdio buffer: the file may lag what was handed over by this much.
constexpr int64_t kFileLag = 4096 / (4 * kChannels);

// How soon after a restart or flush the new mix is heard: the periods the
// device hands over while it takes in the first of the new mix (silence, as
// a sound card would play) and the period in hand at the call. Far below the
// 500 ms the device buffers.
constexpr int64_t kSoon = kFileLag + 3 * kPeriod;

// Spectrum bin 40 at this rate, and its tone.
constexpr int kBin = 40;
constexpr double kToneHz = kBin * double(kRate) / 512;

// A decode input: `silentFrames` of silence, then either a constant 0.5 or
// a tone of amplitude 0.5 on bin kBin, without end.
struct Signal
{
    int64_t silentFrames = 0;
    bool tone = false;
    int64_t next = 0;

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* s = static_cast<Signal*>(user);
        auto* out = static_cast<float*>(buffer);
        const DWORD frames = length / (4 * kChannels);
        for (DWORD f = 0; f < frames; ++f, ++s->next) {
            float v = 0.0f;
            if (s->next >= s->silentFrames)
                v = s->tone ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneHz * s->next / kRate)) : 0.5f;
            for (int c = 0; c < kChannels; ++c)
                out[f * kChannels + c] = v;
        }
        return frames * 4 * kChannels;
    }
};

// A decode input that counts: frame n carries (n + 1) / 2^23 on every
// channel, exact in float, so each frame heard names the input frame it was
// (and the first one heard, where the input began).
struct Counter
{
    int64_t next = 0;

    static float value(int64_t frame) { return static_cast<float>(frame + 1) / 8388608.0f; }

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* c = static_cast<Counter*>(user);
        auto* out = static_cast<float*>(buffer);
        const DWORD frames = length / (4 * kChannels);
        for (DWORD f = 0; f < frames; ++f, ++c->next)
            for (int ch = 0; ch < kChannels; ++ch)
                out[f * kChannels + ch] = value(c->next);
        return frames * 4 * kChannels;
    }
};

class HeardOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = {BASS_GetConfig(BASS_CONFIG_DEV_PERIOD), BASS_GetConfig(BASS_CONFIG_UPDATEPERIOD),
                   BASS_GetConfig(BASS_CONFIG_BUFFER)};
        BASS_SetConfig(BASS_CONFIG_DEV_PERIOD, kPeriodMs);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 25);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
        setenv("VANTIC_BASS_CAPTURE", m_dir.file("capture.wav").c_str(), 1);
        ASSERT_TRUE(BASS_Init(-1, kRate, BASS_DEVICE_FREQ, nullptr, nullptr));
        unsetenv("VANTIC_BASS_CAPTURE");
        // Later openings in the process write a numbered sibling: take the one there is.
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
            m_capture = entry.path().string();
        ASSERT_FALSE(m_capture.empty());
        m_dataOffset = basstest::captureDataOffset(basstest::readAll(m_capture));
        ASSERT_GT(m_dataOffset, 0u);
    }

    void TearDown() override
    {
        m_input.free();
        m_mixer.free();
        while (BASS_GetDevice() != DWORD(-1))
            BASS_Free();
        BASS_SetConfig(BASS_CONFIG_DEV_PERIOD, m_saved[0]);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, m_saved[1]);
        BASS_SetConfig(BASS_CONFIG_BUFFER, m_saved[2]);
    }

public:
    // Frames in the capture so far: heard, give or take kFileLag.
    int64_t heard() const
    {
        std::error_code error;
        auto size = std::filesystem::file_size(m_capture, error);
        if (error || size < m_dataOffset)
            return 0;
        return static_cast<int64_t>((size - m_dataOffset) / (4 * kChannels));
    }

protected:
    bool waitHeard(int64_t frames) const
    {
        return basstest::waitUntil([&] { return heard() >= frames; }, 20s);
    }

    // A mixer playing on the device with m_signal as its only input.
    void play()
    {
        m_mixer = basstest::Stream(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP));
        ASSERT_NE(m_mixer, 0u);
        m_input = basstest::Stream(
            BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Signal::proc, &m_signal));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(m_mixer, m_input, BASS_MIXER_NORAMPIN));
        ASSERT_TRUE(BASS_ChannelPlay(m_mixer, FALSE));
    }

    // A mixer with no input yet, playing on the device long enough for the
    // device to hold all it buffers ahead.
    void playEmptyMixer()
    {
        m_mixer = basstest::Stream(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP));
        ASSERT_NE(m_mixer, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(m_mixer, FALSE));
        ASSERT_TRUE(waitHeard(heard() + kRate * 3 / 4));
    }

    // Closes the output and reads what it played (left channel).
    std::vector<float> stopAndRead()
    {
        m_input.free();
        m_mixer.free();
        EXPECT_TRUE(BASS_Free());
        int rate = 0;
        std::vector<float> samples = basstest::captureSamples(m_capture, rate);
        EXPECT_EQ(rate, kRate);
        std::vector<float> left(samples.size() / kChannels);
        for (size_t f = 0; f < left.size(); ++f)
            left[f] = samples[f * kChannels];
        return left;
    }

    // Frees the streams when it goes: declared after what their syncs use.
    struct StreamsFreed
    {
        HeardOutputTest& test;
        ~StreamsFreed()
        {
            test.m_input.free();
            test.m_mixer.free();
        }
    };

    // The mixer's position between two looks at what the capture holds.
    struct PositionLook
    {
        int64_t before;
        int64_t position;
        int64_t after;
    };

    // Looks at the mixer's position every few milliseconds until `done`.
    std::vector<PositionLook> watchPosition(const std::function<bool(const PositionLook&)>& done) const
    {
        std::vector<PositionLook> looks;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            PositionLook look;
            look.before = heard();
            const QWORD bytes = BASS_ChannelGetPosition(m_mixer, BASS_POS_BYTE);
            look.after = heard();
            EXPECT_NE(bytes, QWORD(-1));
            look.position = static_cast<int64_t>(bytes / (4 * kChannels));
            looks.push_back(look);
            if (done(look))
                break;
            std::this_thread::sleep_for(2ms);
        }
        return looks;
    }

    // Each position lies between the mix frames the file showed heard before
    // and after the look, give or take a period being handed over;
    // `mixHeard[f]` is the mix frames heard in the capture's first f frames.
    static void expectPositionsHeard(const std::vector<PositionLook>& looks, const std::vector<int64_t>& mixHeard)
    {
        auto mixHeardAt = [&](int64_t frames) {
            return mixHeard[static_cast<size_t>(std::clamp<int64_t>(frames, 0, static_cast<int64_t>(mixHeard.size()) - 1))];
        };
        int counted = 0;
        for (const PositionLook& look : looks) {
            if (mixHeardAt(look.before) < kPeriod)
                continue;
            ++counted;
            EXPECT_GE(look.position, mixHeardAt(look.before) - kPeriod)
                << "the position lags what was heard, " << mixHeardAt(look.before) << " frames into the mix";
            EXPECT_LE(look.position, mixHeardAt(look.after + kFileLag + kPeriod) + kPeriod) << look.after;
        }
        EXPECT_GT(counted, 10);
    }

    static int64_t firstFrame(const std::vector<float>& left, int64_t from, const std::function<bool(float)>& match)
    {
        for (int64_t f = std::max<int64_t>(from, 0); f < static_cast<int64_t>(left.size()); ++f)
            if (match(left[f]))
                return f;
        return -1;
    }

    // A Counter input joined after frame before is heard from its first
    // frame, as soon as the device has its first periods of it (not 500 ms
    // later), and from there on without a gap or a repeat.
    static void expectCounterHeardAtOnce(const std::vector<float>& left, int64_t before, const char* after)
    {
        const int64_t first = firstFrame(left, 0, [](float v) { return v != 0.0f; });
        ASSERT_GE(first, 0);
        EXPECT_EQ(left[first], Counter::value(0)) << "frames of the input were lost: the first heard is frame "
                                                  << std::lround(left[first] * 8388608.0f) - 1;
        EXPECT_LE(first - before, kSoon) << "heard " << (first - before) * 1000 / kRate << " ms after " << after;
        for (int64_t f = first; f < first + kRate / 4 && f < static_cast<int64_t>(left.size()); ++f)
            ASSERT_EQ(left[f], Counter::value(f - first)) << "at frame " << f - first << " of the input";
    }

    basstest::TempDir m_dir;
    std::string m_capture;
    size_t m_dataOffset = 0;
    std::array<DWORD, 3> m_saved{};
    Signal m_signal; // outlives the streams that read it
    basstest::Stream m_mixer;
    basstest::Stream m_input;
};

TEST_F(HeardOutputTest, AVolumeChangeIsHeardWithinOnePeriod)
{
    ASSERT_NO_FATAL_FAILURE(play());
    // Well into playback, with the device's buffer full.
    ASSERT_TRUE(waitHeard(heard() + kRate));
    const int64_t before = heard();
    ASSERT_TRUE(BASS_ChannelSetAttribute(m_mixer, BASS_ATTRIB_VOL, 0.25f));
    const int64_t after = heard();
    ASSERT_TRUE(waitHeard(after + kRate / 2));

    const std::vector<float> left = stopAndRead();
    const int64_t quieter = firstFrame(left, 0, [](float v) { return std::fabs(v - 0.125f) < 1e-6f; });
    ASSERT_GE(quieter, 0);
    // Everything heard before the call was at the old volume; the period
    // being handed over at the call may still be.
    EXPECT_GE(quieter, before);
    EXPECT_LE(quieter, after + kFileLag + kPeriod);
}

TEST_F(HeardOutputTest, AFadeFiresItsSlideSyncOnceTheFadeIsHeard)
{
    struct Fired
    {
        const HeardOutputTest* test;
        std::atomic<int> count{0};
        std::atomic<int64_t> heardThen{-1};
    } fired{this};
    StreamsFreed freed{*this};
    ASSERT_NO_FATAL_FAILURE(play());
    ASSERT_NE(BASS_ChannelSetSync(m_mixer, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0,
                                  [](HSYNC, DWORD, DWORD, void* user) {
                                      auto* f = static_cast<Fired*>(user);
                                      f->heardThen = f->test->heard();
                                      ++f->count;
                                  },
                                  &fired),
              0u);
    ASSERT_TRUE(waitHeard(heard() + kRate));
    const int64_t start = heard();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(m_mixer, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 0.0f, 300));
    ASSERT_TRUE(basstest::waitUntil([&] { return fired.count.load() == 1; }, 20s));
    ASSERT_TRUE(waitHeard(heard() + kRate / 4));
    EXPECT_EQ(fired.count.load(), 1);

    const std::vector<float> left = stopAndRead();
    // The fade is over where the output stays silent (a zero before that is
    // an under-run of a busy machine).
    int64_t silent = static_cast<int64_t>(left.size());
    while (silent > 0 && left[silent - 1] == 0.0f)
        --silent;
    ASSERT_GT(silent, start);
    // The fade lasted its 300 ms in what was heard...
    const int64_t fadeStart = firstFrame(left, start, [](float v) { return v > 0.0f && v < 0.5f; });
    EXPECT_NEAR(static_cast<double>(silent - fadeStart), kRate * 0.3, kPeriod + kFileLag);
    // ...and the sync came once it had been heard, not while it was still
    // waiting in the device's buffer.
    EXPECT_GE(fired.heardThen.load(), silent - kPeriod - kFileLag);
}

TEST_F(HeardOutputTest, TheSpectrumIsOfTheSoundHeard)
{
    // Silence for 1.5 s, then the tone.
    m_signal.silentFrames = kRate * 3 / 2;
    m_signal.tone = true;
    std::vector<float> fft(256);
    ASSERT_NO_FATAL_FAILURE(play());
    // A first request while only silence was heard.
    ASSERT_NE(BASS_ChannelGetData(m_mixer, fft.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), DWORD(-1));
    struct Look
    {
        int64_t before;
        int64_t after;
        bool peak;
    };
    std::vector<Look> looks;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        Look look;
        look.before = heard();
        ASSERT_EQ(BASS_ChannelGetData(m_mixer, fft.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC),
                  256 * sizeof(float));
        look.after = heard();
        look.peak = fft[kBin] > 0.05f;
        looks.push_back(look);
        if (look.before > m_signal.silentFrames * 2)
            break;
        std::this_thread::sleep_for(2ms);
    }

    const std::vector<float> left = stopAndRead();
    const int64_t toneHeard = firstFrame(left, 0, [](float v) { return std::fabs(v) > 1e-3f; });
    ASSERT_GT(toneHeard, 0);
    int quietLooks = 0, toneLooks = 0;
    for (const Look& look : looks) {
        // Not ahead: no peak before the tone was handed to the output.
        if (look.after + kFileLag + kPeriod < toneHeard) {
            ++quietLooks;
            EXPECT_FALSE(look.peak) << "heard " << look.after << ", tone from " << toneHeard;
        }
        // Not behind: a peak once a whole FFT window of it was heard.
        if (look.before > toneHeard + 512) {
            ++toneLooks;
            EXPECT_TRUE(look.peak) << "heard " << look.before << ", tone from " << toneHeard;
        }
    }
    EXPECT_GT(quietLooks, 0);
    EXPECT_GT(toneLooks, 0);
}

TEST_F(HeardOutputTest, ThePositionOfAPlayedMixerIsWhatWasHeard)
{
    ASSERT_NO_FATAL_FAILURE(play());
    const int64_t end = heard() + kRate * 3 / 2;
    const std::vector<PositionLook> looks = watchPosition([&](const PositionLook& look) { return look.after >= end; });

    const std::vector<float> left = stopAndRead();
    // Every sounding frame of the output is a frame of the mix (a silent one
    // before the mix started or in an under-run of a busy machine is not).
    std::vector<int64_t> mixFrames(left.size() + 1, 0);
    for (size_t f = 0; f < left.size(); ++f)
        mixFrames[f + 1] = mixFrames[f] + (left[f] != 0.0f ? 1 : 0);
    expectPositionsHeard(looks, mixFrames);
}

// The output's writer is woken once for two periods, and yet the position
// moves on with the clock a period at a time, as the card's buffer takes
// them: a position that jumped two periods at each wake-up would run ahead
// of what the clock has heard by a period, and whatever the player times by
// it (the next track's start, a fade's end) would come early.
TEST_F(HeardOutputTest, ThePositionMovesWithTheClockAPeriodAtATime)
{
    ASSERT_NO_FATAL_FAILURE(play());
    ASSERT_TRUE(waitHeard(heard() + kRate / 2));
    std::vector<int64_t> steps;
    int64_t last = -1;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        const QWORD bytes = BASS_ChannelGetPosition(m_mixer, BASS_POS_BYTE);
        ASSERT_NE(bytes, QWORD(-1));
        const int64_t position = static_cast<int64_t>(bytes / (4 * kChannels));
        if (last >= 0 && position != last)
            steps.push_back(position - last);
        last = position;
        std::this_thread::sleep_for(1ms);
    }
    // About one step per period. A writer late on a busy machine catches
    // up with a larger one now and then.
    ASSERT_GT(steps.size(), 20u);
    const auto whole = std::count_if(steps.begin(), steps.end(), [](int64_t step) { return step > 0 && step <= kPeriod; });
    EXPECT_GE(static_cast<double>(whole), 0.8 * static_cast<double>(steps.size()))
        << "steps of more than a period: " << steps.size() - static_cast<size_t>(whole) << " of " << steps.size();
}

// ---- The position of a mixer input -----------------------------------------

struct InputPositionCase
{
    const char* name;
    int inputRate;
    bool pauseMidway; // the input sits paused in the mix for a while
};

class InputPositionTest : public HeardOutputTest, public ::testing::WithParamInterface<InputPositionCase>
{
};

// BASS_Mixer_ChannelGetPosition of an input is the input frame being heard:
// it leaves out what the mixer's conversion holds and what the device pulled
// ahead, also while the input is paused (its frames already heard stay
// heard, the silence after them adds nothing). BASS_ChannelGetPosition of
// the same input runs the device's buffer ahead of that.
TEST_P(InputPositionTest, IsTheInputFrameHeard)
{
    const InputPositionCase& c = GetParam();
    Counter counter;
    m_mixer = basstest::Stream(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP));
    ASSERT_NE(m_mixer, 0u);
    m_input = basstest::Stream(
        BASS_StreamCreate(c.inputRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(m_mixer, m_input, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(m_mixer, FALSE));

    struct Look
    {
        int64_t before;
        int64_t position;
        int64_t pulled;
        int64_t after;
    };
    std::vector<Look> looks;
    const int64_t start = heard();
    const int64_t end = start + kRate * 5 / 2;
    bool paused = false, resumed = false;
    while (heard() < end) {
        if (c.pauseMidway && !paused && heard() > start + kRate) {
            ASSERT_NE(BASS_Mixer_ChannelFlags(m_input, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE), DWORD(-1));
            paused = true;
        }
        if (paused && !resumed && heard() > start + kRate * 7 / 4) {
            ASSERT_NE(BASS_Mixer_ChannelFlags(m_input, 0, BASS_MIXER_PAUSE), DWORD(-1));
            resumed = true;
        }
        Look look;
        look.before = heard();
        const QWORD bytes = BASS_Mixer_ChannelGetPosition(m_input, BASS_POS_BYTE);
        look.pulled = static_cast<int64_t>(BASS_ChannelGetPosition(m_input, BASS_POS_BYTE) / (4 * kChannels));
        look.after = heard();
        ASSERT_NE(bytes, QWORD(-1));
        look.position = static_cast<int64_t>(bytes / (4 * kChannels));
        looks.push_back(look);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(m_mixer, BASS_POS_BYTE), QWORD(-1)) << "the mixer is no input";

    const std::vector<float> left = stopAndRead();
    // The input frames heard up to each output frame.
    std::vector<int64_t> heardUpTo(left.size() + 1, 0);
    for (size_t f = 0; f < left.size(); ++f)
        heardUpTo[f + 1] = std::max(heardUpTo[f], static_cast<int64_t>(std::lround(left[f] * 8388608.0f)));
    auto inputHeardAt = [&](int64_t frames) {
        return heardUpTo[static_cast<size_t>(std::clamp<int64_t>(frames, 0, static_cast<int64_t>(left.size())))];
    };
    // A period of the output in input frames, and the input frames one
    // block of the conversion may hold.
    const int64_t slack = kPeriod * c.inputRate / kRate + 64;
    int counted = 0, ahead = 0;
    for (const Look& look : looks) {
        if (inputHeardAt(look.before) < kPeriod)
            continue;
        ++counted;
        EXPECT_GE(look.position, inputHeardAt(look.before) - slack) << look.before;
        EXPECT_LE(look.position, inputHeardAt(look.after + kFileLag + kPeriod) + slack) << look.after;
        if (look.pulled > inputHeardAt(look.after + kFileLag + kPeriod) + slack)
            ++ahead;
    }
    EXPECT_GT(counted, 10);
    EXPECT_GT(ahead, counted / 2) << "the pulled position should run ahead of what is heard";
}

// A resampled input's position is the input frame the mix's output has come
// to, not what the resampler has taken ahead of it (a chunk sized by the
// pull, and its filter's delay): pulled in blocks of any size, the
// position names the frame after the one the last output frame carries.
TEST_F(HeardOutputTest, AResampledInputsPositionIsWhatTheMixHasGivenOfIt)
{
    Counter counter;
    m_mixer = basstest::Stream(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(m_mixer, 0u);
    m_input = basstest::Stream(
        BASS_StreamCreate(44100, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(m_mixer, m_input, BASS_MIXER_NORAMPIN));
    for (const int frames : {4800, 12000, 480, 7001, 24000}) {
        std::vector<float> block(static_cast<size_t>(frames) * kChannels);
        const DWORD bytes = static_cast<DWORD>(block.size() * sizeof(float));
        ASSERT_EQ(BASS_ChannelGetData(m_mixer, block.data(), bytes), bytes);
        // A resampled ramp keeps its values: the last frame names the input
        // frame it stands for.
        const int64_t last = std::lround(block[block.size() - kChannels] * 8388608.0f) - 1;
        const QWORD position = BASS_Mixer_ChannelGetPosition(m_input, BASS_POS_BYTE);
        ASSERT_NE(position, QWORD(-1));
        EXPECT_NEAR(static_cast<double>(position / (4 * kChannels)), static_cast<double>(last + 1), 4.0)
            << "after a pull of " << frames << " frames, " << counter.next << " taken from the input";
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputPositionTest,
                         ::testing::Values(InputPositionCase{"AtTheMixerRate", kRate, false},
                                           InputPositionCase{"PausedMidway", kRate, true},
                                           InputPositionCase{"ResampledFrom44100", 44100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeardOutputTest, ConcurrencyVolumeSpectrumAndPositionWhileTheOutputTakesBlocks)
{
    // The writer applies the volume and feeds the spectrum while other
    // threads change the volume, slide it, read the spectrum and the
    // position, and move the mix back to its start.
    m_signal.tone = true;
    ASSERT_NO_FATAL_FAILURE(play());
    const HSTREAM mixer = m_mixer;
    std::atomic<int> slides{0};
    StreamsFreed freed{*this};
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_SLIDE, 0,
                                  [](HSYNC, DWORD, DWORD, void* user) { ++*static_cast<std::atomic<int>*>(user); },
                                  &slides),
              0u);
    const int64_t end = heard() + kRate;
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&](std::stop_token stop) {
            for (int i = 0; !stop.stop_requested(); ++i) {
                BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_VOL, (i % 4) / 4.0f);
                BASS_ChannelSlideAttribute(mixer, BASS_ATTRIB_VOL, 1.0f, 20);
                std::this_thread::sleep_for(3ms);
            }
        });
        threads.emplace_back([&](std::stop_token stop) {
            std::vector<float> fft(256);
            while (!stop.stop_requested()) {
                EXPECT_NE(BASS_ChannelGetData(mixer, fft.data(), BASS_DATA_FFT512), DWORD(-1));
                EXPECT_NE(BASS_ChannelGetPosition(mixer, BASS_POS_BYTE), QWORD(-1));
                std::this_thread::sleep_for(1ms);
            }
        });
        threads.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
                std::this_thread::sleep_for(7ms);
            }
        });
        EXPECT_TRUE(waitHeard(end));
    }
    // The last slide ends and fires like every other.
    EXPECT_TRUE(basstest::waitUntil([&] { return !BASS_ChannelIsSliding(mixer, BASS_ATTRIB_VOL); }, 10s));
    EXPECT_GT(slides.load(), 0);
}

// A flush while an input plays drops what the device held of the mix at
// once: the input's frames heard jump ahead by what was dropped within a few
// periods, not after the device's next top-up.
TEST_F(HeardOutputTest, AFlushDropsWhatTheDeviceHeldAtOnce)
{
    Counter counter; // outlives the streams that read it
    basstest::Stream input;
    m_mixer = basstest::Stream(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP));
    ASSERT_NE(m_mixer, 0u);
    input = basstest::Stream(
        BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(m_mixer, input, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(m_mixer, FALSE));
    ASSERT_TRUE(waitHeard(heard() + kRate * 3 / 4));
    const int64_t before = heard();
    ASSERT_TRUE(BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE));
    ASSERT_TRUE(waitHeard(heard() + kRate / 2));

    input.free();
    const std::vector<float> left = stopAndRead();
    const int64_t first = firstFrame(left, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(first, 0);
    const float step = Counter::value(1) - Counter::value(0);
    int64_t jump = -1;
    for (int64_t f = first; f + 1 < static_cast<int64_t>(left.size()); ++f)
        if (left[f + 1] != left[f] + step) {
            jump = f + 1;
            break;
        }
    ASSERT_GE(jump, 0) << "nothing was dropped";
    EXPECT_GE(jump, before - kPeriod) << "dropped before the call";
    EXPECT_LE(jump - before, kSoon) << "the old mix was heard " << (jump - before) * 1000 / kRate
                                                    << " ms after the call";
    // What comes after the drop is the input going on, ahead of what was heard.
    EXPECT_GT(left[jump], left[jump - 1] + step * (kRate / 10)) << "too little was dropped";
}

// A mixer that has been playing silence holds half a second of it at the
// device. An input that joins it and is then heard through a restart (a
// play with restart, also after a pause) or a flush (the position set to 0)
// comes out at once, from its first frame, not behind that silence. The join
// and the restart or flush are one step for the mix (under the mixer's
// lock, as a caller makes them): a mixing pass between them would pull the
// input's first frames into the buffer the restart then drops.
enum class Join { RestartWhilePlaying, RestartAfterPause, FlushWhilePlaying };

class HeardJoinTest : public HeardOutputTest, public ::testing::WithParamInterface<Join>
{
};

TEST_P(HeardJoinTest, AnInputJoiningThroughARestartOrFlushIsHeardAtOnce)
{
    Counter counter; // outlives the streams that read it
    basstest::Stream input;
    ASSERT_NO_FATAL_FAILURE(playEmptyMixer());
    if (GetParam() == Join::RestartAfterPause) {
        ASSERT_TRUE(BASS_ChannelPause(m_mixer));
    }

    input = basstest::Stream(
        BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    ASSERT_TRUE(BASS_ChannelLock(m_mixer, TRUE));
    const bool added = BASS_Mixer_StreamAddChannel(m_mixer, input, BASS_MIXER_NORAMPIN);
    const int64_t before = heard();
    const bool heardThrough =
        GetParam() == Join::FlushWhilePlaying ? BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE) : BASS_ChannelPlay(m_mixer, TRUE);
    ASSERT_TRUE(BASS_ChannelLock(m_mixer, FALSE));
    ASSERT_TRUE(added && heardThrough);
    ASSERT_TRUE(waitHeard(heard() + kRate / 2));

    input.free();
    expectCounterHeardAtOnce(stopAndRead(), before, "the call");
}

// An input joined and the mix flushed while the caller holds the mixer's
// lock (BASS_ChannelLock), long enough for the mixing thread to come for a
// top-up and wait for the lock: the block that thread then pulls is the
// first after the flush, and it is kept. The input is heard from its first
// frame, at once.
TEST_F(HeardOutputTest, AFlushUnderTheMixersLockKeepsTheBlockPulledAfterIt)
{
    Counter counter; // outlives the streams that read it
    basstest::Stream input;
    ASSERT_NO_FATAL_FAILURE(playEmptyMixer());

    ASSERT_TRUE(BASS_ChannelLock(m_mixer, TRUE));
    // A quarter of the buffer heard: the device has asked for a top-up, and
    // its mixing thread waits for the lock.
    const bool waited = waitHeard(heard() + kRate / 4);
    input = basstest::Stream(
        BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    const bool added = BASS_Mixer_StreamAddChannel(m_mixer, input, BASS_MIXER_NORAMPIN);
    const bool flushed = BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE);
    const int64_t before = heard();
    ASSERT_TRUE(BASS_ChannelLock(m_mixer, FALSE));
    ASSERT_TRUE(waited && added && flushed);
    ASSERT_TRUE(waitHeard(heard() + kRate / 2));

    input.free();
    expectCounterHeardAtOnce(stopAndRead(), before, "the unlock");
}

// A mix that starts over the silence the device began with (a first item's
// flush) is heard at once, and its position is what is heard from the first
// frame on: the silence the device threw away to start it sooner is never
// counted as still to come.
TEST_F(HeardOutputTest, AMixStartedOverTheDevicesFirstSilenceHasThePositionHeard)
{
    Counter counter; // outlives the streams that read it
    basstest::Stream input;
    ASSERT_NO_FATAL_FAILURE(playEmptyMixer());
    input = basstest::Stream(
        BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter));
    ASSERT_TRUE(BASS_ChannelLock(m_mixer, TRUE));
    const bool added = BASS_Mixer_StreamAddChannel(m_mixer, input, BASS_MIXER_NORAMPIN);
    const bool flushed = BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE);
    ASSERT_TRUE(BASS_ChannelLock(m_mixer, FALSE));
    ASSERT_TRUE(added && flushed);
    const std::vector<PositionLook> looks =
        watchPosition([](const PositionLook& look) { return look.position > kRate / 2; });
    input.free();

    const std::vector<float> left = stopAndRead();
    // The mix frames heard up to each capture frame: the counter's latest.
    std::vector<int64_t> mixHeard(left.size() + 1, 0);
    for (size_t f = 0; f < left.size(); ++f)
        mixHeard[f + 1] = left[f] != 0.0f ? std::lround(left[f] * 8388608.0f) : mixHeard[f];
    expectPositionsHeard(looks, mixHeard);
}

INSTANTIATE_TEST_SUITE_P(Joins, HeardJoinTest,
                         ::testing::Values(Join::RestartWhilePlaying, Join::RestartAfterPause, Join::FlushWhilePlaying),
                         [](const ::testing::TestParamInfo<Join>& info) {
                             switch (info.param) {
                             case Join::RestartWhilePlaying: return std::string("RestartWhilePlaying");
                             case Join::RestartAfterPause: return std::string("RestartAfterPause");
                             default: return std::string("FlushWhilePlaying");
                             }
                         });

} // namespace

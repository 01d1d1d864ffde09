// The output mix on the platform's real devices: the decode-only mix on the
// no-sound device pulled by the test, and the playing mix on the null
// output. Levels are read from the samples the mix produces, with sines
// made in the test as inputs, or playing items over sox-made files where
// the mixer works on an item.
#include <gtest/gtest.h>

#include <bassmix.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioDeviceManager.h"
#include "AudioFixtures.h"
#include "BassHandles.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "DiskCacheManager.h"
#include "ItemFixtures.h"
#include "LogCapture.h"
#include "Mixer.h"
#include "Settings.h"
#include "TestSupport.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr float kAmplitude = 0.25f;
constexpr size_t kSettleFrames = 9600;  // 200 ms: filters and ramps settle
constexpr size_t kMeasureFrames = 4800; // 100 ms: 10 periods of 100 Hz

// An endless (or, with a length, finite) sine on every channel as a decode
// stream, pulled by whoever pulls the mix. A phase of pi/2 at 0 Hz is a
// constant level.
class Sine
{
public:
    explicit Sine(double hz, int64_t frames = -1, double phase = 0) : m_hz(hz), m_frames(frames), m_phase(phase)
    {
        m_stream.reset(BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Proc, this));
    }
    HSTREAM handle() const { return m_stream.get(); }

private:
    static DWORD CALLBACK Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Sine*>(user);
        auto* out = static_cast<float*>(buffer);
        int64_t frames = length / (sizeof(float) * kChannels);
        if (self->m_frames >= 0) frames = std::min(frames, self->m_frames - self->m_next);
        for (int64_t i = 0; i < frames; ++i)
        {
            const float value = kAmplitude * static_cast<float>(std::sin(2 * M_PI * self->m_hz * (self->m_next + i) / kRate + self->m_phase));
            for (int c = 0; c < kChannels; ++c) out[i * kChannels + c] = value;
        }
        self->m_next += frames;
        const DWORD bytes = static_cast<DWORD>(frames * sizeof(float) * kChannels);
        return self->m_frames >= 0 && self->m_next >= self->m_frames ? bytes | BASS_STREAMPROC_END : bytes;
    }

    const double m_hz;
    const int64_t m_frames;
    const double m_phase;
    int64_t m_next = 0; // the pulling thread only
    BassStreamHandle m_stream;
};

float peak(const std::vector<float>& samples)
{
    float result = 0;
    for (float v : samples) result = std::max(result, std::fabs(v));
    return result;
}

bool allFinite(const std::vector<float>& samples)
{
    return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

// The index of the null output, the last device BASS lists.
int nullDevice()
{
    BASS_DEVICEINFO info{};
    int last = -1;
    for (DWORD i = 0; BASS_GetDeviceInfo(i, &info); ++i) last = static_cast<int>(i);
    return last;
}

bool deviceIsOpen(DWORD device)
{
    BASS_DEVICEINFO info{};
    return BASS_GetDeviceInfo(device, &info) && (info.flags & BASS_DEVICE_INIT);
}

class MixerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        BASS_StreamFree(mixer->getStream()); // the mixer frees none of its BASS objects
        while (BASS_GetDevice() != DWORD(-1)) BASS_Free();
        unsetenv("VANTIC_BASS_CAPTURE");
    }

    void build(bool decodeOnly = true, bool soft = false)
    {
        int latency = 0;
        mixer->initializeAudioPipeline(kRate, kChannels, soft, latency, decodeOnly);
        ASSERT_NE(mixer->getStream(), 0u);
    }

    // Pulls frames of the decode-only mix; a short mix ends the pull.
    std::vector<float> pull(size_t frames)
    {
        std::vector<float> out(frames * kChannels);
        size_t got = 0;
        while (got < out.size())
        {
            const DWORD n = BASS_ChannelGetData(mixer->getStream(), out.data() + got, (out.size() - got) * sizeof(float));
            if (n == DWORD(-1) || n == 0) break;
            got += n / sizeof(float);
        }
        out.resize(got);
        return out;
    }

    // The peak level of the mix once it has settled.
    float settledPeak()
    {
        pull(kSettleFrames);
        const std::vector<float> samples = pull(kMeasureFrames);
        EXPECT_EQ(samples.size(), kMeasureFrames * kChannels);
        EXPECT_TRUE(allFinite(samples));
        return peak(samples);
    }

    std::vector<DWORD> inputs()
    {
        std::vector<DWORD> handles(16);
        const DWORD n = BASS_Mixer_StreamGetChannels(mixer->getStream(), handles.data(), handles.size());
        handles.resize(n == DWORD(-1) ? 0 : n);
        return handles;
    }

    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<AudioDeviceManager> devices = std::make_shared<AudioDeviceManager>(settings);
    std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(devices, settings, nullptr, nullptr);
};
} // namespace

TEST_F(MixerTest, VolumeIsTheOneSetNotTheOneSlidTo)
{
    mixer->setVolume(25); // before any device is open: stored only
    EXPECT_EQ(mixer->volume(), 25.0f);
    build();
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    EXPECT_NEAR(settledPeak(), 0.25f * kAmplitude, 0.01f * kAmplitude) << "the build applies the stored volume";

    mixer->setVolume(50);
    EXPECT_NEAR(settledPeak(), 0.5f * kAmplitude, 0.01f * kAmplitude);
    mixer->slideVolume(0, 300);
    EXPECT_EQ(mixer->volume(), 50.0f);
    pull(kRate * 3 / 10);
    EXPECT_LT(peak(pull(kMeasureFrames)), 0.001f * kAmplitude);
    EXPECT_EQ(mixer->volume(), 50.0f);
}

TEST_F(MixerTest, AFadeBackInRisesFromTheFadedLevel)
{
    build();
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    mixer->slideVolume(0, 0);
    EXPECT_LT(peak(pull(kMeasureFrames)), 0.001f * kAmplitude);
    mixer->slideVolume(100, 1000);
    EXPECT_LT(peak(pull(480)), 0.05f * kAmplitude) << "the first 10 ms of the fade in are near silence";
    pull(kRate);
    EXPECT_NEAR(peak(pull(kMeasureFrames)), kAmplitude, 0.01f * kAmplitude);
}

struct PreampCase
{
    const char* name;
    float gain;            // the preamp gain switched to from -6 dB
    bool equalizerActive;  // whether a band keeps a gain
    float level;           // the level after, relative to the input
};

void PrintTo(const PreampCase& c, std::ostream* os) { *os << c.name; }

class MixerPreamp : public MixerTest, public ::testing::WithParamInterface<PreampCase>
{
};

TEST_P(MixerPreamp, ActsOnlyWithAFiniteGainAndAnActiveEqualizer)
{
    const PreampCase& c = GetParam();
    // A band far above the 100 Hz signal makes the equaliser active.
    settings->setEqualizerValues({16000}, {1.0f});
    settings->equalizerPreampGain = -6.0f;
    build();
    Sine sine(100);
    mixer->addStream(sine.handle(), false);
    EXPECT_NEAR(settledPeak(), 0.501f * kAmplitude, 0.01f * kAmplitude) << "-6 dB halves the amplitude";

    settings->setEqualizerValues({16000}, {c.equalizerActive ? 1.0f : 0.0f});
    settings->equalizerPreampGain = c.gain;
    mixer->configureEqualizer();
    mixer->configurePreamp();
    EXPECT_NEAR(settledPeak(), c.level * kAmplitude, 0.01f * kAmplitude);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixerPreamp,
    ::testing::Values(PreampCase{"Boost", 6.0f, true, 1.995f}, PreampCase{"ZeroDecibels", 0.0f, true, 1.0f},
                      PreampCase{"EqualizerFlat", -6.0f, false, 1.0f},
                      PreampCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), true, 1.0f},
                      PreampCase{"Infinite", std::numeric_limits<float>::infinity(), true, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct EqualizerCase
{
    const char* name;
    double signalHz;
    std::vector<int> frequencies; // the bands set before the build
    std::vector<float> gains;
    std::vector<int> laterFrequencies; // the bands set afterwards (none: unchanged)
    std::vector<float> laterGains;
    float level; // the level in the end, relative to the input
};

void PrintTo(const EqualizerCase& c, std::ostream* os) { *os << c.name; }

class MixerEqualizer : public MixerTest, public ::testing::WithParamInterface<EqualizerCase>
{
};

TEST_P(MixerEqualizer, BandsActOnTheirFrequencies)
{
    const EqualizerCase& c = GetParam();
    settings->setEqualizerValues(c.frequencies, c.gains);
    build();
    Sine sine(c.signalHz);
    mixer->addStream(sine.handle(), false);
    if (!c.laterFrequencies.empty())
    {
        settledPeak();
        settings->setEqualizerValues(c.laterFrequencies, c.laterGains);
        mixer->configureEqualizer();
    }
    EXPECT_NEAR(settledPeak() / kAmplitude, c.level, 0.03f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixerEqualizer,
    ::testing::Values(
        EqualizerCase{"BoostRaisesItsBand", 1000, {100, 1000}, {0.0f, 12.0f}, {}, {}, 3.98f},
        EqualizerCase{"BoostLeavesOtherBands", 100, {100, 1000}, {0.0f, 12.0f}, {}, {}, 1.0f},
        EqualizerCase{"AllGainsZeroRemovesIt", 1000, {100, 1000}, {0.0f, 12.0f}, {100, 1000}, {0.0f, 0.0f}, 1.0f},
        EqualizerCase{"ShorterListFlattensTheBandsBeyondIt", 1000, {100, 1000}, {0.0f, 12.0f}, {100}, {0.5f}, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, SuspendWithAnUnchangedFormatAndModeChangesNothing)
{
    build();
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    const HSTREAM before = mixer->getStream();
    const std::vector<DWORD> attached = inputs();
    ASSERT_EQ(attached.size(), 2u); // the silent input and the sine
    LogCapture log;
    EXPECT_FALSE(mixer->suspendDevice(kRate, kChannels, false, true, false));
    mixer->resetDevice(kRate, kChannels, false, true, false);
    EXPECT_EQ(mixer->getStream(), before);
    EXPECT_EQ(inputs(), attached);
    EXPECT_FALSE(log.contains("BASS: Resuming device"));
    EXPECT_NEAR(settledPeak(), kAmplitude, 0.01f * kAmplitude);
}

TEST_F(MixerTest, ResetWithInputsDetachedReattachesThemWithTheirFlags)
{
    build();
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    const HSTREAM before = mixer->getStream();
    LogCapture log;
    EXPECT_TRUE(mixer->suspendDevice(kRate, kChannels, true, true, true));
    EXPECT_EQ(BASS_ChannelIsActive(before), DWORD(BASS_ACTIVE_STOPPED)) << "the mixer stream is freed";
    EXPECT_EQ(mixer->getStream(), 0u) << "the freed mixer stream is handed out until the resume";

    mixer->resetDevice(kRate, kChannels, true, true, false);
    EXPECT_EQ(log.matching("BASS: Suspending device").size(), 1u) << "no second suspension";
    EXPECT_TRUE(log.contains("BASS: Adding back 2 streams after recreating mixer"));
    ASSERT_NE(mixer->getStream(), before);
    const std::vector<DWORD> attached = inputs();
    ASSERT_EQ(attached.size(), 2u);
    // The silent input comes back paused, the sine playing.
    int paused = 0;
    for (DWORD input : attached) paused += (BASS_Mixer_ChannelFlags(input, 0, 0) & BASS_MIXER_PAUSE) ? 1 : 0;
    EXPECT_EQ(paused, 1);
    EXPECT_NEAR(settledPeak(), kAmplitude, 0.01f * kAmplitude);
}

TEST_F(MixerTest, AStreamAddedWhileSuspendedSoundsAfterTheResume)
{
    build();
    ASSERT_TRUE(mixer->suspendDevice(kRate, kChannels, true, true, true));
    Sine sine(1000, kRate); // one second, then its end
    mixer->addStream(sine.handle(), false);
    std::atomic<int> ends{0};
    mixer->setChannelSync(sine.handle(), BASS_SYNC_END | BASS_SYNC_MIXTIME, 0,
                          [](HSYNC, DWORD, DWORD, void* user) { ++*static_cast<std::atomic<int>*>(user); }, &ends);
    mixer->resumeDevice(kRate, kChannels, true, true, false);

    EXPECT_NEAR(settledPeak(), kAmplitude, 0.01f * kAmplitude);
    pull(kRate);
    EXPECT_EQ(ends.load(), 1) << "the sync asked for while suspended is set on resumption";
}

TEST_F(MixerTest, ResetFromTheNoSoundDeviceToPlayingIsAFullReset)
{
    build();
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    settings->setAudioDevice("null");
    LogCapture log;
    mixer->resetDevice(kRate, kChannels, false, false, false);
    EXPECT_TRUE(log.contains("BASS: Moving from decode only to real playback."));
    EXPECT_TRUE(log.contains("BASS: Tearing down audio stack."));
    EXPECT_EQ(BASS_GetDevice(), static_cast<DWORD>(nullDevice()));
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(mixer->getStream(), &info));
    EXPECT_EQ(info.flags & BASS_STREAM_DECODE, 0u) << "the mixer now plays by itself";
    EXPECT_EQ(inputs().size(), 2u);
    ASSERT_TRUE(mixer->start());
    EXPECT_EQ(mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_TRUE(waitUntil([&] { return mixer->getPosition() > 0; }));
}

TEST_F(MixerTest, SwitchingDevicesClosesTheOneLeft)
{
    TempDir dir;
    setenv("VANTIC_BASS_CAPTURE", dir.file("out.wav").c_str(), 1); // every output device opens, card or not
    settings->setAudioDevice("default");
    build(false);
    ASSERT_EQ(BASS_GetDevice(), 1u);
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    ASSERT_TRUE(mixer->start());

    settings->setAudioDevice("null");
    mixer->resetDevice(kRate, kChannels, false, false, true);
    EXPECT_EQ(BASS_GetDevice(), static_cast<DWORD>(nullDevice()));
    EXPECT_FALSE(deviceIsOpen(1)) << "the device switched away from is closed";
    EXPECT_EQ(inputs().size(), 2u);
    ASSERT_TRUE(mixer->start());
    EXPECT_TRUE(waitUntil([&] { return mixer->getPosition() > 0; }));
}

TEST_F(MixerTest, StartRestartsAStoppedOutput)
{
    settings->setAudioDevice("null");
    build(false);
    ASSERT_TRUE(BASS_Stop());
    LogCapture log;
    EXPECT_TRUE(mixer->start());
    EXPECT_TRUE(log.contains("BASS: Failed to start mixer, error 9."));
    EXPECT_EQ(mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));

    mixer->startAndStop(); // primes the device and leaves the mix paused
    EXPECT_EQ(mixer->getState(), DWORD(BASS_ACTIVE_PAUSED));
    EXPECT_TRUE(mixer->startIfPaused());
    EXPECT_EQ(mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_FALSE(mixer->startIfPaused());
}

TEST_F(MixerTest, MixdownToStereoBuildsAStereoMixThatDownmixesItsInputs)
{
    settings->mixdownToStereo = true;
    int latency = 0;
    mixer->initializeAudioPipeline(kRate, 6, false, latency, true);
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(mixer->getStream(), &info));
    EXPECT_EQ(info.chans, 2u);
    STREAMPROC* silence = [](HSTREAM, void* buffer, DWORD length, void*) -> DWORD {
        std::fill_n(static_cast<char*>(buffer), length, 0);
        return length;
    };
    BassStreamHandle surround(BASS_StreamCreate(kRate, 6, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, silence, nullptr));
    mixer->addStream(surround.get(), false);
    EXPECT_NE(BASS_Mixer_ChannelFlags(surround.get(), 0, 0) & BASS_MIXER_DOWNMIX, 0u);
}

enum class SpectrumState
{
    NoMixer,
    DecodeOnly,
    Paused,
    Stopped,
    Playing
};

struct SpectrumCase
{
    const char* name;
    SpectrumState state;
    int rate;     // what getFrequencyData returns
    bool written; // whether the values were written
};

void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }

class MixerSpectrum : public MixerTest, public ::testing::WithParamInterface<SpectrumCase>
{
};

TEST_P(MixerSpectrum, ValuesAreWrittenOnlyWhileTheMixPlays)
{
    const SpectrumCase& c = GetParam();
    constexpr float kUntouched = -7.0f;
    std::vector<float> values(256, kUntouched);
    Sine sine(1000);
    auto written = [&] { return std::any_of(values.begin(), values.end(), [&](float v) { return v != kUntouched; }); };
    switch (c.state)
    {
    case SpectrumState::NoMixer: break;
    case SpectrumState::DecodeOnly:
        build();
        mixer->addStream(sine.handle(), false);
        pull(kMeasureFrames);
        break;
    default:
        settings->setAudioDevice("null");
        build(false);
        mixer->addStream(sine.handle(), false);
        ASSERT_TRUE(mixer->start());
        if (c.state == SpectrumState::Playing)
        {
            EXPECT_TRUE(waitUntil([&] {
                mixer->getFrequencyData(values.data());
                return written();
            }));
        }
        ASSERT_TRUE(waitUntil([&] { return mixer->getPosition() > kMeasureFrames * kChannels * sizeof(float); }));
        if (c.state == SpectrumState::Paused) mixer->flushAndPause();
        if (c.state == SpectrumState::Stopped)
        {
            ASSERT_TRUE(BASS_ChannelStop(mixer->getStream()));
        }
        break;
    }
    EXPECT_EQ(mixer->getFrequencyData(values.data()), c.rate);
    EXPECT_EQ(written(), c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerSpectrum,
                         ::testing::Values(SpectrumCase{"NoMixer", SpectrumState::NoMixer, 0, false},
                                           SpectrumCase{"DecodeOnly", SpectrumState::DecodeOnly, kRate, false},
                                           SpectrumCase{"Paused", SpectrumState::Paused, kRate, false},
                                           SpectrumCase{"Stopped", SpectrumState::Stopped, kRate, false},
                                           SpectrumCase{"Playing", SpectrumState::Playing, kRate, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, ConcurrencyChangesSpectrumAndSuspensionsWhileTheMixIsPulled)
{
    settings->setEqualizerValues({1000}, {6.0f});
    build();
    // A sine over a constant level: together they peak at twice the
    // amplitude whatever either input lost to the suspensions.
    Sine first(1000), second(0, -1, M_PI / 2);
    mixer->addStream(first.handle(), false);
    mixer->addStream(second.handle(), false);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> pulled{0};
    std::thread puller([&] {
        std::vector<float> block(512 * kChannels);
        while (!stop.load())
        {
            // A suspended mix answers its stale handle with an error.
            const DWORD n = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
            if (n != DWORD(-1) && n > 0)
                pulled += n;
            else
                std::this_thread::yield();
        }
    });

    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            mixer->setVolume(i % 2 ? 40.0f : 80.0f);
            mixer->slideVolume(60.0f, 5);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            settings->setEqualizerValues({100, 1000}, {static_cast<float>(i % 7), -3.0f});
            mixer->configureEqualizer();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            settings->equalizerPreampGain = -static_cast<float>(i % 6);
            mixer->configurePreamp();
        }
    });
    threads.emplace_back([&] {
        std::vector<float> values(256);
        for (int i = 0; i < kRounds; ++i) mixer->getFrequencyData(values.data());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 4; ++i)
        {
            mixer->suspendDevice(kRate, kChannels, true, true, true);
            mixer->resumeDevice(kRate, kChannels, true, true, false);
        }
    });
    for (auto& thread : threads) thread.join();
    const int64_t before = pulled.load();
    EXPECT_TRUE(waitUntil([&] { return pulled.load() > before; })) << "the rebuilt mix is pulled";
    stop = true;
    puller.join();

    // The mix came through whole: every input attached, and the last
    // settings are the ones that act.
    EXPECT_EQ(inputs().size(), 3u);
    settings->setEqualizerValues({100, 1000}, {0.0f, 0.0f});
    settings->equalizerPreampGain = 0.0f;
    mixer->configureEqualizer();
    mixer->configurePreamp();
    mixer->setVolume(100);
    EXPECT_NEAR(settledPeak(), 2 * kAmplitude, 0.02f * kAmplitude);
}

namespace
{
// What the device-failure procedure was called with. The user pointer is
// only compared, never followed, so a wrong one fails the test cleanly.
std::atomic<int> g_deviceFailures{0};
std::atomic<DWORD> g_failedChannel{0};
std::atomic<void*> g_failedUser{nullptr};
int g_failureOwner; // the address the player would pass

void CALLBACK OnDeviceFailure(HSYNC, DWORD channel, DWORD, void* user)
{
    g_failedChannel.store(channel);
    g_failedUser.store(user);
    g_deviceFailures.fetch_add(1);
}

// The playing mix on a null output that the platform's fault switch makes
// fail after 200 ms of audio, every time a device is opened.
class MixerDeviceFailureTest : public MixerTest
{
protected:
    MixerDeviceFailureTest()
    {
        mixer = std::make_shared<Mixer>(devices, settings, &OnDeviceFailure, &g_failureOwner);
        g_deviceFailures.store(0);
        g_failedChannel.store(0);
        g_failedUser.store(nullptr);
    }
    void SetUp() override
    {
        settings->setAudioDevice("null");
        setenv("VANTIC_BASS_FAULT", "device:200", 1);
    }
    void TearDown() override
    {
        MixerTest::TearDown();
        // The next device opened (by any later test) works again.
        unsetenv("VANTIC_BASS_FAULT");
    }
};
} // namespace

// A device that fails under the playing mix reaches the procedure given to
// the mixer, with its user pointer and the mixer stream; the mixer rebuilt
// by a forced reset (what the player does to leave the failure) registers
// it again, so the next failure is heard too.
TEST_F(MixerDeviceFailureTest, AFailedDeviceReachesTheFailProcedureAlsoAfterARebuild)
{
    build(false);
    Sine sine(1000);
    mixer->addStream(sine.handle(), false);
    ASSERT_TRUE(mixer->start());
    const HSTREAM first = mixer->getStream();
    ASSERT_TRUE(waitUntil([] { return g_deviceFailures.load() >= 1; })) << "no failure reached the mixer's procedure";
    EXPECT_EQ(g_failedUser.load(), &g_failureOwner);
    EXPECT_EQ(g_failedChannel.load(), first);
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_LOST));

    mixer->resetDevice(kRate, kChannels, false, false, true);
    const HSTREAM rebuilt = mixer->getStream();
    ASSERT_NE(rebuilt, 0u);
    ASSERT_NE(rebuilt, first);
    EXPECT_EQ(inputs().size(), 2u) << "the silent input and the sine come back";
    ASSERT_TRUE(mixer->start());
    EXPECT_TRUE(waitUntil([&] { return mixer->getPosition() > 0; })) << "the rebuilt mix does not play";
    ASSERT_TRUE(waitUntil([] { return g_deviceFailures.load() >= 2; })) << "the rebuilt mixer has no failure sync";
    EXPECT_EQ(g_deviceFailures.load(), 2);
    EXPECT_EQ(g_failedUser.load(), &g_failureOwner);
    EXPECT_EQ(g_failedChannel.load(), rebuilt);
}

namespace
{
// Playing items over sox-made files at the mix's rate, opened into the mix.
class MixerItemTest : public MixerTest
{
protected:
    void SetUp() override { DiskCacheManager::Get()->setSettings(settings); }
    void TearDown() override
    {
        for (auto& item : items) item->close();
        drainPool();
        MixerTest::TearDown();
    }

    // Two seconds of a constant level, so its first frame is already heard.
    std::shared_ptr<CachingAudioStream> levelItem(const std::string& name, bool paused)
    {
        const ChannelSignal level = ChannelSignal::level(kAmplitude);
        auto item = openSignalItem(settings, handler, mixer, name, dir.file(name + ".flac"), {level, level}, 2.0, kRate,
                                   paused);
        if (item) items.push_back(item);
        return item;
    }

    ScopedHome home;
    TempDir dir;
    RecordingStreamHandler handler;
    std::vector<std::shared_ptr<CachingAudioStream>> items;
};

// What the fade procedure was called with.
struct FadeCalls
{
    std::mutex mutex; // guards the members below
    int count = 0;
    HSYNC handle = 1;
    DWORD channel = 0;
    DWORD data = 1;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;

    static void CALLBACK Proc(HSYNC handle, DWORD channel, DWORD data, void* user)
    {
        auto* self = static_cast<FadeCalls*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        ++self->count;
        self->handle = handle;
        self->channel = channel;
        self->data = data;
        self->thread = std::this_thread::get_id();
        self->at = std::chrono::steady_clock::now();
    }
    int calls()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return count;
    }
};
} // namespace

struct FadeCase
{
    const char* name;
    bool decodeOnly;
    bool singleStream;
    bool toMixer; // the procedure hears the mixer stream (every whole-mix fade), not the item's channel
};

void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.name; }

class MixerFade : public MixerItemTest, public ::testing::WithParamInterface<FadeCase>
{
};

TEST_P(MixerFade, CallsTheProcedureOnceWhenTheFadeEnds)
{
    const FadeCase& c = GetParam();
    constexpr int kDuration = 200;
    if (!c.decodeOnly) settings->setAudioDevice("null");
    build(c.decodeOnly);
    auto item = levelItem("fading", false);
    ASSERT_NE(item, nullptr);
    mixer->playSilence(true); // the mix goes on should the item end first
    if (!c.decodeOnly)
    {
        ASSERT_TRUE(mixer->start());
    }
    FadeCalls calls;
    const auto started = std::chrono::steady_clock::now();
    mixer->fadeOutStream(item, kDuration, c.singleStream, FadeCalls::Proc, &calls);
    // The decode-only mix moves as it is pulled (here about as fast as it
    // plays), the playing one by the clock.
    auto advance = [&] {
        if (c.decodeOnly) return !pull(240).empty();
        const QWORD at = mixer->getPosition();
        return waitUntil([&] { return mixer->getPosition() > at; });
    };
    ASSERT_TRUE(waitUntil([&] { return advance() && calls.calls() > 0; }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(advance());
    EXPECT_EQ(calls.calls(), 1);
    std::lock_guard<std::mutex> guard(calls.mutex);
    EXPECT_EQ(calls.channel, c.toMixer ? mixer->getStream() : item->channel());
    EXPECT_NE(calls.thread, std::this_thread::get_id());
    if (c.decodeOnly && !c.singleStream)
    {
        // A timer thread that waits the fade's length.
        EXPECT_GE(calls.at - started, std::chrono::milliseconds(kDuration));
        EXPECT_EQ(calls.handle, 0u);
        EXPECT_EQ(calls.data, 0u);
    }
    if (c.decodeOnly)
    {
        EXPECT_LT(peak(pull(kMeasureFrames)), 0.001f) << "the fade leaves silence";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerFade,
                         ::testing::Values(FadeCase{"WholeDecodeOnlyMix", true, false, true},
                                           FadeCase{"OneStreamOfTheDecodeOnlyMix", true, true, false},
                                           FadeCase{"WholePlayingMix", false, false, true},
                                           FadeCase{"OneStreamOfThePlayingMix", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A short fade on an input the mix is pulling all the while may end before
// fadeOutStream returns; its end is still reported, every time.
TEST_F(MixerItemTest, ConcurrencyAFadeThatEndsAtOnceIsStillReported)
{
    build();
    auto item = levelItem("short-fades", false);
    ASSERT_NE(item, nullptr);
    item->setLooping(true); // the input never runs out
    std::atomic<bool> stop{false};
    std::thread puller([&] {
        std::vector<float> block(480 * kChannels);
        while (!stop.load())
            BASS_ChannelGetData(mixer->getStream(), block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
    });
    FadeCalls calls;
    int missed = 0;
    for (int round = 0; round < 40; ++round)
    {
        ASSERT_TRUE(BASS_ChannelSetAttribute(item->channel(), BASS_ATTRIB_VOL, 1.0f));
        const int before = calls.calls();
        mixer->fadeOutStream(item, 1, true, FadeCalls::Proc, &calls);
        if (!waitUntil([&] { return calls.calls() > before; }, std::chrono::seconds(5))) ++missed;
    }
    stop = true;
    puller.join();
    EXPECT_EQ(missed, 0) << "fades whose end was never reported";
}

TEST_F(MixerItemTest, PlayStreamReplugsWithTheNewPauseFlagAndDelay)
{
    build();
    mixer->playSilence(true); // the mix runs on through the delay
    auto item = levelItem("replugged", true);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(BASS_Mixer_ChannelFlags(item->channel(), 0, 0) & BASS_MIXER_PAUSE, 0u);
    EXPECT_EQ(peak(pull(kMeasureFrames)), 0.0f);

    mixer->playStream(item, false, 0.25);
    EXPECT_EQ(BASS_Mixer_ChannelFlags(item->channel(), 0, 0) & BASS_MIXER_PAUSE, 0u);
    const std::vector<float> samples = pull(kRate / 2);
    const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return v != 0; });
    ASSERT_NE(first, samples.end());
    const size_t frame = static_cast<size_t>(first - samples.begin()) / kChannels;
    EXPECT_GE(frame, static_cast<size_t>(kRate / 4)) << "nothing before the delay";
    EXPECT_LT(frame, static_cast<size_t>(kRate / 4 + kRate / 100)) << "sound within 10 ms of ramp-in after it";

    mixer->playStream(item, true, 0);
    EXPECT_NE(BASS_Mixer_ChannelFlags(item->channel(), 0, 0) & BASS_MIXER_PAUSE, 0u);
    EXPECT_EQ(inputs().size(), 2u) << "re-plugged, not plugged twice";
    EXPECT_EQ(peak(pull(kMeasureFrames)), 0.0f);
}

// The mix goes on between the reckoning of a delay and the plug (a thread
// pulls it all along, as a device does): the input starts the delay after
// the reckoning, not after the plug.
TEST_F(MixerItemTest, ConcurrencyADelayCountsFromWhereItWasReckoned)
{
    build();
    mixer->playSilence(true);
    auto item = levelItem("reckoned", true);
    ASSERT_NE(item, nullptr);
    const HSTREAM mix = mixer->getStream();
    constexpr size_t kBlock = kRate / 100;
    std::atomic<size_t> allowed{kRate / 20}; // frames the puller may take
    std::atomic<size_t> taken{0};
    std::atomic<bool> quit{false};
    std::vector<float> heard; // the puller's until it is joined
    const QWORD start = BASS_ChannelGetPosition(mix, BASS_POS_BYTE);
    std::thread puller([&] {
        std::vector<float> block(kBlock * kChannels);
        while (!quit.load())
        {
            if (taken.load() >= allowed.load())
            {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const DWORD n = BASS_ChannelGetData(mix, block.data(), block.size() * sizeof(float));
            if (n == DWORD(-1) || n == 0) break;
            heard.insert(heard.end(), block.begin(), block.begin() + n / sizeof(float));
            taken.fetch_add(n / sizeof(float) / kChannels);
        }
    });
    struct Join
    {
        std::thread& thread;
        std::atomic<bool>& quit;
        ~Join()
        {
            quit = true;
            if (thread.joinable()) thread.join();
        }
    } join{puller, quit};

    ASSERT_TRUE(waitUntil([&] { return taken.load() >= kRate / 20; }, 10s));
    const QWORD reckonedAt = BASS_ChannelGetPosition(mix, BASS_POS_BYTE);
    constexpr double kDelay = 0.25;
    allowed = kRate / 20 + kRate / 10; // the mix goes on 100 ms before the plug
    ASSERT_TRUE(waitUntil([&] { return taken.load() >= allowed.load(); }, 10s));
    allowed = kRate; // and on through the plug
    mixer->playStream(item, false, kDelay, [&] {
        return BASS_ChannelBytes2Seconds(mix, BASS_ChannelGetPosition(mix, BASS_POS_BYTE) - reckonedAt);
    });
    ASSERT_TRUE(waitUntil([&] { return taken.load() >= allowed.load(); }, 10s));
    quit = true;
    puller.join();

    const size_t from = static_cast<size_t>((reckonedAt - start) / (kChannels * sizeof(float)));
    const auto first = std::find_if(heard.begin() + static_cast<std::ptrdiff_t>(from * kChannels), heard.end(),
                                    [](float v) { return v != 0; });
    ASSERT_NE(first, heard.end()) << "the input was never heard";
    const size_t frame = static_cast<size_t>(first - heard.begin()) / kChannels - from;
    EXPECT_GE(frame, static_cast<size_t>(kDelay * kRate)) << "nothing before the delay";
    EXPECT_LT(frame, static_cast<size_t>(kDelay * kRate + kRate / 100))
        << "heard " << frame << " frames after the reckoning";
}

// Devices and playback through the exported calls: the device list before
// any init, init/free/start/stop/pause, playing channels into the WAV
// capture, injected device faults and the lock rules of the output threads.
#include "bass.h"
#include "bassmix.h"

#include "device/FaultInjection.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <filesystem>
#include <thread>
#include <chrono>

using basstest::TempDir;

namespace {

bool waitUntil(const std::function<bool()>& condition) { return basstest::waitUntil(condition, std::chrono::seconds(10)); }

} // namespace

namespace {

int nullDevice()
{
    BASS_DEVICEINFO info;
    int last = -1;
    for (DWORD i = 0; BASS_GetDeviceInfo(i, &info); ++i)
        last = static_cast<int>(i);
    return last;
}

// Frame n of the ramp carries (n + 1) / 100001 on the left and its negation
// on the right; `total` frames, then the end.
struct Ramp
{
    std::atomic<int64_t> next{0};
    int64_t total = 0;
    int channels = 2;
    bool stallAtTotal = false; // after `total` frames, nothing more but no end

    static float value(int64_t n) { return static_cast<float>(n % 100000 + 1) / 100001.0f; }
    // Channel c of frame n: the value, negated on odd channels, scaled by
    // the channel pair, so that each channel of a frame differs.
    static float sample(int64_t n, int c) { return (c % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(1 + c / 2) * value(n); }

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Ramp*>(user);
        auto* out = static_cast<float*>(buffer);
        int64_t want = length / (4 * self->channels);
        int64_t n = self->next.load();
        int64_t count = std::min(want, self->total - n);
        for (int64_t i = 0; i < count; ++i)
            for (int c = 0; c < self->channels; ++c)
                out[i * self->channels + c] = sample(n + i, c);
        self->next = n + count;
        DWORD bytes = static_cast<DWORD>(count * 4 * self->channels);
        return self->next.load() >= self->total && !self->stallAtTotal ? bytes | BASS_STREAMPROC_END : bytes;
    }
};

// Frees every device a test left initialised and forgets its capture and
// fault settings.
void resetDevices()
{
    bassimpl::FaultInjection::disarm();
    unsetenv("VANTIC_BASS_FAULT");
    while (BASS_GetDevice() != DWORD(-1))
        BASS_Free();
    unsetenv("VANTIC_BASS_CAPTURE");
}

class DeviceApiTest : public ::testing::Test
{
protected:
    void TearDown() override { resetDevices(); }
};

template <class Case>
class DeviceCaseTest : public ::testing::TestWithParam<Case>
{
protected:
    void TearDown() override { resetDevices(); }
};

TEST_F(DeviceApiTest, ListWorksBeforeInitAndStaysStable)
{
    BASS_DEVICEINFO info;
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_STREQ(info.name, "No sound");
    EXPECT_EQ(info.flags & BASS_DEVICE_ENABLED, DWORD(BASS_DEVICE_ENABLED));
    ASSERT_TRUE(BASS_GetDeviceInfo(1, &info));
    EXPECT_STREQ(info.name, "Default");
    EXPECT_EQ(info.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT), DWORD(BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT));
    int last = nullDevice();
    ASSERT_GE(last, 2);
    ASSERT_TRUE(BASS_GetDeviceInfo(static_cast<DWORD>(last), &info));
    EXPECT_STREQ(info.driver, "null");
    // The default device is looked for from index 2 on: exactly one is there.
    int defaults = 0;
    for (int i = 2; i <= last; ++i) {
        ASSERT_TRUE(BASS_GetDeviceInfo(static_cast<DWORD>(i), &info));
        defaults += (info.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT)) == (BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT);
    }
    EXPECT_EQ(defaults, 1);
    EXPECT_FALSE(BASS_GetDeviceInfo(static_cast<DWORD>(last + 1), &info));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_DEVICE));
    BASS_DEVICEINFO again;
    ASSERT_TRUE(BASS_GetDeviceInfo(static_cast<DWORD>(last), &again));
    EXPECT_STREQ(again.name, info.name);
    EXPECT_EQ(BASS_GetDevice(), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_INIT));
}

// The rate a device runs at: the no-sound device (on which a decode-only mix
// is built) takes the rate asked for; real devices without BASS_DEVICE_FREQ
// keep 48 kHz.
struct RateCase
{
    const char* label;
    bool noSound; // device 0, else the null output
    DWORD freq;
    DWORD flags;
    DWORD expected;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.label; }

using DeviceRateTest = DeviceCaseTest<RateCase>;

TEST_P(DeviceRateTest, InitRunsAtTheRateReported)
{
    const RateCase& c = GetParam();
    ASSERT_TRUE(BASS_Init(c.noSound ? 0 : nullDevice(), c.freq, c.flags, nullptr, nullptr));
    BASS_INFO info;
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.freq, c.expected);
    EXPECT_EQ(info.initflags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRateTest,
                         ::testing::Values(RateCase{"NoSoundAsAsked", true, 44100, 0, 44100},
                                           RateCase{"NoSoundExact", true, 22050, BASS_DEVICE_FREQ, 22050},
                                           RateCase{"NoSoundWithoutRate", true, 0, 0, 48000},
                                           RateCase{"RealDeviceUsualRate", false, 44100, 0, 48000},
                                           RateCase{"RealDeviceExact", false, 44100, BASS_DEVICE_FREQ, 44100}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeviceApiTest, InitRatesAlreadyReinitAndFree)
{
    const int dev = nullDevice();
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    BASS_INFO info;
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.freq, 48000u); // without FREQ the device runs at 48 kHz
    EXPECT_GT(info.latency, 0u);
    BASS_DEVICEINFO dinfo;
    ASSERT_TRUE(BASS_GetDeviceInfo(BASS_GetDevice(), &dinfo));
    EXPECT_NE(dinfo.flags & BASS_DEVICE_INIT, 0u);
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_RUNNING));
    DWORD first = BASS_GetDevice();

    EXPECT_FALSE(BASS_Init(static_cast<int>(first), 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_ALREADY));
    ASSERT_TRUE(BASS_Init(static_cast<int>(first), 44100, BASS_DEVICE_FREQ | BASS_DEVICE_REINIT, nullptr, nullptr));
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.initflags, DWORD(BASS_DEVICE_FREQ | BASS_DEVICE_REINIT));

    ASSERT_TRUE(BASS_Init(0, 22050, BASS_DEVICE_FREQ, nullptr, nullptr));
    EXPECT_EQ(BASS_GetDevice(), 0u);
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.freq, 22050u);
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(BASS_GetDevice(), first);
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(BASS_GetDevice(), DWORD(-1));
    EXPECT_FALSE(BASS_Free());
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_INIT));
    EXPECT_FALSE(BASS_Init(dev + 1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_DEVICE));
}

TEST_F(DeviceApiTest, SetDeviceSelectsTheDeviceThatFreeCloses)
{
    const int null = nullDevice();
    ASSERT_TRUE(BASS_Init(null, 48000, 0, nullptr, nullptr));
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_GetDevice(), 0u);

    EXPECT_FALSE(BASS_SetDevice(1)); // listed but not initialised
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_INIT));
    EXPECT_FALSE(BASS_SetDevice(static_cast<DWORD>(null + 1)));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_DEVICE));
    EXPECT_EQ(BASS_GetDevice(), 0u); // a failed selection changes nothing

    ASSERT_TRUE(BASS_SetDevice(static_cast<DWORD>(null)));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_OK));
    EXPECT_EQ(BASS_GetDevice(), static_cast<DWORD>(null));
    ASSERT_TRUE(BASS_Free()); // closes the selected device, not the one opened last
    BASS_DEVICEINFO info;
    ASSERT_TRUE(BASS_GetDeviceInfo(static_cast<DWORD>(null), &info));
    EXPECT_EQ(info.flags & BASS_DEVICE_INIT, 0u);
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_NE(info.flags & BASS_DEVICE_INIT, 0u);
    EXPECT_EQ(BASS_GetDevice(), 0u);
}

TEST_F(DeviceApiTest, CaptureHoldsExactlyWhatWasPlayed)
{
    struct Case
    {
        int deviceRate;
        int streamRate;
        int channels;
    };
    for (const Case c : {Case{44100, 44100, 2}, Case{48000, 44100, 2}, Case{44100, 44100, 1}}) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " " << c.streamRate << " " << c.channels);
        TempDir dir;
        std::string path = dir.file("capture.wav");
        setenv("VANTIC_BASS_CAPTURE", path.c_str(), 1);
        ASSERT_TRUE(BASS_Init(nullDevice(), static_cast<DWORD>(c.deviceRate), BASS_DEVICE_FREQ, nullptr, nullptr));
        unsetenv("VANTIC_BASS_CAPTURE");
        // The first opening of the process writes the path itself; later ones a numbered sibling.
        std::string written = path;
        Ramp ramp;
        ramp.total = c.streamRate / 2;
        ramp.channels = c.channels;
        basstest::Stream stream(BASS_StreamCreate(static_cast<DWORD>(c.streamRate), static_cast<DWORD>(c.channels), BASS_SAMPLE_FLOAT, &Ramp::proc, &ramp));
        ASSERT_NE(stream, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
        EXPECT_EQ(BASS_ChannelGetDevice(stream), BASS_GetDevice());
        ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(BASS_Free());
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            found = entry.path().string();
        ASSERT_FALSE(found.empty());
        int rate = 0;
        std::vector<float> samples = basstest::captureSamples(found, rate);
        EXPECT_EQ(rate, c.deviceRate);
        size_t frames = samples.size() / 2;
        size_t i = 0;
        while (i < frames && samples[2 * i] == 0.0f)
            ++i;
        size_t j = frames;
        while (j > i && samples[2 * (j - 1)] == 0.0f)
            --j;
        if (c.deviceRate == c.streamRate) {
            ASSERT_EQ(j - i, static_cast<size_t>(ramp.total));
            const float side = c.channels == 1 ? 1.0f : -1.0f; // mono goes to both sides
            for (size_t k = 0; k < j - i; ++k) {
                ASSERT_EQ(samples[2 * (i + k)], Ramp::value(static_cast<int64_t>(k))) << k;
                ASSERT_EQ(samples[2 * (i + k) + 1], side * Ramp::value(static_cast<int64_t>(k))) << k;
            }
        } else {
            // Resampled: as many frames as the rate ratio gives, give or take the filter's edges.
            double expected = static_cast<double>(ramp.total) * c.deviceRate / c.streamRate;
            EXPECT_NEAR(static_cast<double>(j - i), expected, 64.0);
        }
    }
}

// A mixer of two decode inputs played on the device: the capture holds its
// output sample for sample (the two equal ramps sum to twice the ramp).
TEST_F(DeviceApiTest, CaptureHoldsExactlyWhatTheMixerProduced)
{
    TempDir dir;
    std::string path = dir.file("mix.wav");
    setenv("VANTIC_BASS_CAPTURE", path.c_str(), 1);
    ASSERT_TRUE(BASS_Init(nullDevice(), 44100, BASS_DEVICE_FREQ, nullptr, nullptr));
    unsetenv("VANTIC_BASS_CAPTURE");
    Ramp a, b;
    a.total = b.total = 44100 / 2;
    basstest::Stream mixer(BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT));
    ASSERT_NE(mixer, 0u);
    std::vector<basstest::Stream> inputs;
    for (Ramp* r : {&a, &b}) {
        inputs.emplace_back(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &Ramp::proc, r));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, inputs.back(), BASS_MIXER_NORAMPIN));
    }
    ASSERT_TRUE(BASS_ChannelPlay(mixer, TRUE));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(BASS_Free());
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        found = entry.path().string();
    int rate = 0;
    std::vector<float> samples = basstest::captureSamples(found, rate);
    size_t frames = samples.size() / 2, i = 0;
    while (i < frames && samples[2 * i] == 0.0f)
        ++i;
    size_t j = frames;
    while (j > i && samples[2 * (j - 1)] == 0.0f)
        --j;
    ASSERT_EQ(j - i, static_cast<size_t>(a.total));
    for (size_t k = 0; k < j - i; ++k) {
        ASSERT_EQ(samples[2 * (i + k)], 2 * Ramp::value(static_cast<int64_t>(k))) << k;
        ASSERT_EQ(samples[2 * (i + k) + 1], -2 * Ramp::value(static_cast<int64_t>(k))) << k;
    }
}

// The output takes the channel count of the mix it plays where the device
// takes it (the capture takes any): a multichannel mix is not downmixed, and
// BASS_GetInfo tells the count.
struct SpeakersCase
{
    const char* label;
    int mixChannels;
    DWORD speakers; // after the mix started
};

void PrintTo(const SpeakersCase& c, std::ostream* os) { *os << c.label; }

using DeviceSpeakersTest = DeviceCaseTest<SpeakersCase>;

TEST_P(DeviceSpeakersTest, OutputOpensWithTheChannelsOfTheMix)
{
    const SpeakersCase& c = GetParam();
    TempDir dir;
    setenv("VANTIC_BASS_CAPTURE", dir.file("mix.wav").c_str(), 1);
    ASSERT_TRUE(BASS_Init(nullDevice(), 44100, BASS_DEVICE_FREQ, nullptr, nullptr));
    unsetenv("VANTIC_BASS_CAPTURE");
    BASS_INFO info;
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.speakers, 2u);

    Ramp ramp;
    ramp.total = 44100 / 4;
    ramp.channels = c.mixChannels;
    basstest::Stream mixer(BASS_Mixer_StreamCreate(44100, static_cast<DWORD>(c.mixChannels), BASS_SAMPLE_FLOAT));
    ASSERT_NE(mixer.get(), 0u);
    HSTREAM input = BASS_StreamCreate(44100, static_cast<DWORD>(c.mixChannels), BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &Ramp::proc, &ramp);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, TRUE));
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.speakers, c.speakers);
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(BASS_Free());

    // A widened output captures into the next file; the mix is in the one
    // with the output's channel count.
    std::vector<float> samples;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        int rate = 0, channels = 0;
        std::vector<float> found = basstest::captureSamples(entry.path().string(), rate, &channels);
        if (channels == static_cast<int>(c.speakers))
            samples = std::move(found);
    }
    const size_t width = c.speakers;
    const size_t frames = samples.size() / width;
    size_t i = 0;
    while (i < frames && samples[width * i] == 0.0f)
        ++i;
    ASSERT_GE(frames - i, static_cast<size_t>(ramp.total)) << "no mix in a " << width << "-channel capture";
    for (size_t k = 0; k < static_cast<size_t>(ramp.total); ++k)
        for (size_t ch = 0; ch < width; ++ch) {
            // Mono is heard on both sides; otherwise every channel in place.
            int from = c.mixChannels == 1 ? 0 : static_cast<int>(ch);
            ASSERT_EQ(samples[width * (i + k) + ch], Ramp::sample(static_cast<int64_t>(k), from)) << "frame " << k << " channel " << ch;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceSpeakersTest,
                         ::testing::Values(SpeakersCase{"Mono", 1, 2}, SpeakersCase{"Stereo", 2, 2}, SpeakersCase{"FivePointOne", 6, 6},
                                           SpeakersCase{"SevenPointOne", 8, 8}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeviceApiTest, PlayPauseStopAndDeviceStates)
{
    Ramp ramp;
    ramp.total = 48000 * 60;
    basstest::Stream decode(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &Ramp::proc, &ramp));
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &ramp));
    ASSERT_NE(stream, 0u);
    EXPECT_FALSE(BASS_ChannelPlay(stream, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_INIT));

    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    EXPECT_FALSE(BASS_ChannelPlay(decode, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_DECODE));
    EXPECT_FALSE(BASS_ChannelPause(stream));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_NOPLAY));

    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(stream) == BASS_ACTIVE_PLAYING; }));
    ASSERT_TRUE(BASS_ChannelPause(stream));
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PAUSED));
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));

    ASSERT_TRUE(BASS_Pause());
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_PAUSED));
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PAUSED_DEVICE));
    EXPECT_FALSE(BASS_ChannelPlay(stream, TRUE));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_START));
    ASSERT_TRUE(BASS_Start());
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(BASS_Stop());
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_STOPPED));
    ASSERT_TRUE(BASS_Start());
    ASSERT_TRUE(BASS_ChannelStop(stream));
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));

    // Freeing the device frees the channels it played; decode channels stay.
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_HANDLE));
    float buffer[64];
    EXPECT_EQ(BASS_ChannelGetData(decode, buffer, sizeof buffer), DWORD(sizeof buffer));
    EXPECT_TRUE(decode.free());
}

TEST_F(DeviceApiTest, NoSoundDeviceTimeAdvancesAndChannelsMove)
{
    Ramp ramp;
    ramp.total = 48000 * 60;
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &ramp));
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    EXPECT_EQ(BASS_ChannelGetDevice(stream), 0u);
    ASSERT_TRUE(waitUntil([&] { return ramp.next.load() > 48000 / 2; }));
    // Pulled at the pace of the clock, not as fast as possible.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(ramp.next.load(), 48000 * 5);

    ASSERT_TRUE(BASS_ChannelSetDevice(stream, static_cast<DWORD>(nullDevice())));
    EXPECT_EQ(BASS_ChannelGetDevice(stream), static_cast<DWORD>(nullDevice()));
    int64_t before = ramp.next.load();
    ASSERT_TRUE(waitUntil([&] { return ramp.next.load() > before + 4800; }));

    basstest::Stream decode(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &Ramp::proc, &ramp));
    ASSERT_TRUE(BASS_ChannelSetDevice(decode, BASS_NODEVICE));
    EXPECT_EQ(BASS_ChannelGetDevice(decode), DWORD(BASS_NODEVICE));
    EXPECT_FALSE(BASS_ChannelSetDevice(decode, 999));
    EXPECT_EQ(BASS_ErrorGetCode(), DWORD(BASS_ERROR_DEVICE));
}

void CALLBACK onDeviceFail(HSYNC, DWORD channel, DWORD, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

TEST_F(DeviceApiTest, InjectedFaultFiresDevFailAndBlocksStart)
{
    Ramp ramp;
    ramp.total = 48000 * 60;
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    std::atomic<int> failures{0};
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &ramp));
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_DEV_FAIL, 0, &onDeviceFail, &failures), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    bassimpl::FaultInjection::arm(0);
    ASSERT_TRUE(waitUntil([&] { return failures.load() == 1; }));
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_LOST));
    EXPECT_FALSE(BASS_Start());
    bassimpl::FaultInjection::disarm();
    EXPECT_FALSE(BASS_Start()); // lost until re-initialised
    ASSERT_TRUE(BASS_Init(static_cast<int>(BASS_GetDevice()), 48000, BASS_DEVICE_REINIT, nullptr, nullptr));
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_RUNNING));
    EXPECT_EQ(failures.load(), 1);

    // From the environment, read when a device opens.
    ASSERT_TRUE(BASS_Free());
    setenv("VANTIC_BASS_FAULT", "device", 1);
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    unsetenv("VANTIC_BASS_FAULT");
    EXPECT_TRUE(waitUntil([&] { return BASS_IsStarted() == BASS_STARTED_LOST; }));
    EXPECT_FALSE(BASS_Start());
    // "none" disarms it at the next opening, which then plays on.
    setenv("VANTIC_BASS_FAULT", "none", 1);
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, BASS_DEVICE_REINIT, nullptr, nullptr));
    unsetenv("VANTIC_BASS_FAULT");
    EXPECT_FALSE(bassimpl::FaultInjection::armed());
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_RUNNING));
}

// Aimed at one device (by its driver, from the environment), the switch
// fails only that one: it is lost, refuses to open and to start again, while
// the other device plays on and opens again; disarming lets it open.
TEST_F(DeviceApiTest, AFaultAimedAtOneDeviceLeavesTheOthersPlaying)
{
    TempDir dir;
    setenv("VANTIC_BASS_CAPTURE", dir.file("out.wav").c_str(), 1); // both devices open, card or not
    const int null = nullDevice();
    setenv("VANTIC_BASS_FAULT", "device:100@null", 1);
    Ramp onDefault, onNull;
    onDefault.total = onNull.total = 48000 * 60;
    ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
    basstest::Stream first(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &onDefault));
    ASSERT_TRUE(BASS_ChannelPlay(first, FALSE));
    ASSERT_TRUE(BASS_Init(null, 48000, 0, nullptr, nullptr));
    std::atomic<int> failures{0};
    basstest::Stream second(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &onNull));
    ASSERT_NE(BASS_ChannelSetSync(second, BASS_SYNC_DEV_FAIL, 0, &onDeviceFail, &failures), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(second, FALSE));

    ASSERT_TRUE(waitUntil([&] { return failures.load() == 1; }));
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_LOST));
    EXPECT_FALSE(BASS_Start());
    EXPECT_FALSE(BASS_Init(null, 48000, BASS_DEVICE_REINIT, nullptr, nullptr)) << "the broken card opens again";
    ASSERT_TRUE(BASS_Free());
    EXPECT_FALSE(BASS_Init(null, 48000, 0, nullptr, nullptr));

    ASSERT_TRUE(BASS_SetDevice(1));
    EXPECT_EQ(BASS_IsStarted(), DWORD(BASS_STARTED_RUNNING)) << "the other device is lost too";
    const int64_t before = onDefault.next.load();
    EXPECT_TRUE(waitUntil([&] { return onDefault.next.load() > before + 4800; }));
    ASSERT_TRUE(BASS_Free());
    ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr)) << "the other device opens again";

    unsetenv("VANTIC_BASS_FAULT");
    ASSERT_TRUE(BASS_Init(null, 48000, 0, nullptr, nullptr)) << "a disarmed switch breaks nothing";
    EXPECT_TRUE(BASS_Start());
}

// A lost output tells every channel of its device once (those played on it,
// one paused, a mixer made while it was current and never played) and
// playing ones read "paused by the device"; channels of another device (kept
// paused, as an injected fault loses every running device) and decode
// channels are left alone.
TEST_F(DeviceApiTest, LostDeviceReportsOnEveryChannelOfIt)
{
    struct Case
    {
        const char* label;
        basstest::Stream handle;
        DWORD before; // BASS_ChannelIsActive before the loss
        DWORD after;
        int fires;
        std::atomic<int> fired{0};
    };
    Ramp endless, stalling, other;
    endless.total = other.total = 48000 * 60;
    stalling.total = 48000 / 2;
    stalling.stallAtTotal = true;
    auto stream = [](Ramp& r, DWORD flags = 0) { return BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | flags, &Ramp::proc, &r); };
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    basstest::Stream onOther(stream(other));
    ASSERT_TRUE(BASS_ChannelPlay(onOther, FALSE));
    ASSERT_TRUE(BASS_Pause());
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    Case cases[] = {
        {"playing", basstest::Stream(stream(endless)), BASS_ACTIVE_PLAYING, BASS_ACTIVE_PAUSED_DEVICE, 1},
        {"stalled", basstest::Stream(stream(stalling)), BASS_ACTIVE_STALLED, BASS_ACTIVE_PAUSED_DEVICE, 1},
        {"paused", basstest::Stream(stream(endless)), BASS_ACTIVE_PAUSED, BASS_ACTIVE_PAUSED, 1},
        {"mixer never played", basstest::Stream(BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT)), BASS_ACTIVE_STOPPED, BASS_ACTIVE_STOPPED, 1},
        {"on the no-sound device", std::move(onOther), BASS_ACTIVE_PAUSED_DEVICE, BASS_ACTIVE_PAUSED_DEVICE, 0},
        {"decode", basstest::Stream(stream(endless, BASS_STREAM_DECODE)), BASS_ACTIVE_PLAYING, BASS_ACTIVE_PLAYING, 0},
    };
    for (Case& c : cases) {
        ASSERT_NE(c.handle, 0u) << c.label;
        ASSERT_NE(BASS_ChannelSetSync(c.handle, BASS_SYNC_DEV_FAIL, 0, &onDeviceFail, &c.fired), 0u) << c.label;
    }
    for (int i : {0, 1, 2})
        ASSERT_TRUE(BASS_ChannelPlay(cases[i].handle, FALSE)) << cases[i].label;
    ASSERT_TRUE(BASS_ChannelPause(cases[2].handle));
    for (const Case& c : cases)
        EXPECT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(c.handle) == c.before; })) << c.label;

    bassimpl::FaultInjection::arm(0);
    ASSERT_TRUE(waitUntil([&] { return BASS_IsStarted() == BASS_STARTED_LOST; }));
    for (const Case& c : cases)
        EXPECT_TRUE(waitUntil([&] { return c.fired.load() >= c.fires; })) << c.label;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // nothing fires twice
    for (const Case& c : cases) {
        EXPECT_EQ(c.fired.load(), c.fires) << c.label;
        EXPECT_EQ(BASS_ChannelIsActive(c.handle), c.after) << c.label;
    }

    // Re-initialised, the channels it played carry on.
    bassimpl::FaultInjection::disarm();
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, BASS_DEVICE_REINIT, nullptr, nullptr));
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(cases[0].handle) == BASS_ACTIVE_PLAYING; }));
    EXPECT_EQ(BASS_ChannelIsActive(cases[2].handle), DWORD(BASS_ACTIVE_PAUSED));
}

// What the engine does under its mixer lock (stopping and freeing the device)
// must not wait for the mixing thread, whose stream procedure may be waiting
// for that very lock; a stream procedure may free its own device.
struct LockingStream
{
    std::mutex* engineLock;
    std::atomic<bool> inside{false};
    std::atomic<bool> freeDevice{false};
    std::atomic<bool> freed{false};

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<LockingStream*>(user);
        self->inside = true;
        if (self->freeDevice.exchange(false)) {
            self->freed = BASS_Free();
        } else {
            std::lock_guard lock(*self->engineLock);
        }
        memset(buffer, 0, length);
        return length;
    }
};

void CALLBACK onFree(HSYNC, DWORD, DWORD, void* user) { static_cast<std::atomic<bool>*>(user)->store(true); }

TEST_F(DeviceApiTest, ConcurrencyStopAndFreeUnderTheEngineLock)
{
    for (int round = 0; round < 10; ++round) {
        std::mutex engineLock;
        LockingStream s;
        s.engineLock = &engineLock;
        ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
        std::atomic<bool> gone{false};
        basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &LockingStream::proc, &s));
        ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
        ASSERT_TRUE(waitUntil([&] { return s.inside.load(); }));
        ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_FREE, 0, &onFree, &gone), 0u);
        {
            std::lock_guard lock(engineLock);
            ASSERT_TRUE(BASS_Stop());
            ASSERT_TRUE(BASS_Free());
        }
        // The stream goes with its device, once the pull under way is over.
        EXPECT_FALSE(BASS_StreamFree(stream));
        ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
    }
}

// A channel starts on an output only once it holds what the output's writer
// takes before its first wait (the null output: its two periods ahead, then
// one wake-up's two periods). Started with less, it ran dry at the writer's
// fourth period whenever the mixing thread had not added to it meanwhile:
// a gap right at the start. Here the source gives three periods and then
// nothing for a while, as a slow one would.
TEST_F(DeviceApiTest, AChannelStartsOnlyWithWhatTheFirstHandOversTake)
{
    struct Held
    {
        std::atomic<int64_t> next{0};
        std::atomic<int64_t> limit{0}; // frames it may give so far

        static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
        {
            auto* self = static_cast<Held*>(user);
            const int64_t n = self->next.load();
            const int64_t count = std::clamp<int64_t>(self->limit.load() - n, 0, length / 8);
            std::fill_n(static_cast<float*>(buffer), count * 2, 0.5f);
            self->next = n + count;
            return static_cast<DWORD>(count * 8);
        }
    };
    Held source; // outlives the stream
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    const int64_t period = 48000 * static_cast<int64_t>(BASS_GetConfig(BASS_CONFIG_DEV_PERIOD)) / 1000;
    ASSERT_GT(period, 0);
    source.limit = 3 * period;
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Held::proc, &source));
    ASSERT_NE(stream, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(waitUntil([&] { return source.next.load() == 3 * period; }));
    // The writer's first hand-overs come at once; ten periods give them time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * period * 1000 / 48000));
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PLAYING)) << "it started with less and ran dry";

    source.limit = 48000 * 60;
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(stream, BASS_POS_BYTE) > static_cast<QWORD>(8 * 8 * period); }));
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PLAYING));
    stream.free();
    ASSERT_TRUE(BASS_Free());
}

// Wider channels started from two threads at once while another plays: the
// output is widened once per need, to the widest, and every channel carries on.
TEST_F(DeviceApiTest, ConcurrencyWideningWhileOthersPlay)
{
    for (int round = 0; round < 5; ++round) {
        Ramp stereo, six, eight;
        stereo.total = six.total = eight.total = 48000 * 60;
        six.channels = 6;
        eight.channels = 8;
        ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
        basstest::Stream playing(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &Ramp::proc, &stereo));
        basstest::Stream wide6(BASS_StreamCreate(48000, 6, BASS_SAMPLE_FLOAT, &Ramp::proc, &six));
        basstest::Stream wide8(BASS_StreamCreate(48000, 8, BASS_SAMPLE_FLOAT, &Ramp::proc, &eight));
        std::atomic<bool> gone[3] = {false, false, false};
        int n = 0;
        for (HSTREAM h : {playing.get(), wide6.get(), wide8.get()})
            ASSERT_NE(BASS_ChannelSetSync(h, BASS_SYNC_FREE, 0, &onFree, &gone[n++]), 0u);
        ASSERT_TRUE(BASS_ChannelPlay(playing, FALSE));
        std::atomic<bool> go{false};
        std::atomic<int> played{0};
        std::thread a([&] {
            while (!go.load()) {}
            played += BASS_ChannelPlay(wide6, FALSE) ? 1 : 0;
        });
        std::thread b([&] {
            while (!go.load()) {}
            played += BASS_ChannelPlay(wide8, FALSE) ? 1 : 0;
        });
        go = true;
        BASS_INFO info;
        for (int i = 0; i < 100; ++i)
            BASS_GetInfo(&info);
        a.join();
        b.join();
        EXPECT_EQ(played.load(), 2);
        ASSERT_TRUE(BASS_GetInfo(&info));
        EXPECT_EQ(info.speakers, 8u);
        for (HSTREAM h : {playing.get(), wide6.get(), wide8.get()})
            EXPECT_EQ(BASS_ChannelIsActive(h), DWORD(BASS_ACTIVE_PLAYING));
        int64_t before = stereo.next.load();
        EXPECT_TRUE(waitUntil([&] { return stereo.next.load() > before + 4800 && six.next.load() > 4800 && eight.next.load() > 4800; }))
            << before << " " << stereo.next.load() << " " << six.next.load() << " " << eight.next.load();
        // The device frees its channels once its mixing threads are done
        // with them; the ramps they read must outlive that.
        ASSERT_TRUE(BASS_Free());
        ASSERT_TRUE(waitUntil([&] { return gone[0].load() && gone[1].load() && gone[2].load(); }));
    }
}

TEST_F(DeviceApiTest, ConcurrencyStreamProcedureFreesItsDevice)
{
    std::mutex engineLock;
    LockingStream s;
    s.engineLock = &engineLock;
    ASSERT_TRUE(BASS_Init(nullDevice(), 48000, 0, nullptr, nullptr));
    std::atomic<bool> gone{false};
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, &LockingStream::proc, &s));
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_FREE, 0, &onFree, &gone), 0u);
    s.freeDevice = true;
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(waitUntil([&] { return s.freed.load(); }));
    EXPECT_EQ(BASS_GetDevice(), DWORD(-1));
    ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
}

} // namespace

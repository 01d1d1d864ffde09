// The device building blocks on their own: the device list, the back-ends
// (ALSA against ALSA's own "null" PCM, the paced null output, the WAV capture)
// and the two output threads with fault injection.
#include "device/AlsaOutput.h"
#include "device/DeviceList.h"
#include "device/FaultInjection.h"
#include "device/NullOutput.h"
#include "device/OutputDevice.h"
#include "device/PlaybackBuffer.h"
#include "device/RealTimePacer.h"
#include "device/WavCaptureOutput.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace bassimpl;
using basstest::TempDir;

namespace {

bool waitUntil(const std::function<bool()>& condition) { return basstest::waitUntil(condition, std::chrono::seconds(10)); }

} // namespace

namespace {

struct ListCase
{
    const char* label;
    std::vector<std::pair<std::string, std::string>> pcms;
    bool haveCard;
    DeviceEntry::Kind systemDefault; // what index 1 plays through
    std::vector<std::string> drivers; // from index 1
    std::vector<uint32_t> flags;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class DeviceListTest : public ::testing::TestWithParam<ListCase> {};

// Callers read the list as: 0 no sound, 1 the system default, the outputs
// from 2 with exactly one of them flagged default.
TEST_P(DeviceListTest, OrderFlagsAndDefault)
{
    const ListCase& c = GetParam();
    DeviceList list = DeviceList::build(c.pcms, c.haveCard);
    ASSERT_EQ(list.count(), static_cast<int>(c.drivers.size()) + 1);
    EXPECT_EQ(list.at(0)->kind, DeviceEntry::Kind::NoSound);
    EXPECT_EQ(list.at(0)->flags, DeviceList::kEnabled);
    EXPECT_EQ(list.at(1)->kind, c.systemDefault);
    for (size_t i = 0; i < c.drivers.size(); ++i) {
        const DeviceEntry* e = list.at(static_cast<int>(i) + 1);
        EXPECT_EQ(e->driver, c.drivers[i]) << i + 1;
        EXPECT_EQ(e->flags, c.flags[i]) << i + 1;
    }
    int defaults = 0;
    for (int i = 2; i < list.count(); ++i)
        defaults += (list.at(i)->flags & DeviceList::kDefault) != 0;
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(list.at(list.count() - 1)->kind, DeviceEntry::Kind::Null);
    EXPECT_EQ(list.at(list.count()), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);
    EXPECT_EQ(list.defaultIndex(), 1);
}

constexpr uint32_t E = DeviceList::kEnabled, D = DeviceList::kDefault;
constexpr uint32_t Speakers = DeviceList::kTypeSpeakers, Hdmi = DeviceList::kTypeHdmi;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListTest,
    ::testing::Values(
        ListCase{"NoCard", {{"null", "Discard all samples"}}, false, DeviceEntry::Kind::Null, {"default", "null"}, {E | D, E | D}},
        ListCase{"OneCard",
                 {{"null", "x"}, {"default", "Default"}, {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC\nDefault Audio Device"},
                  {"front:CARD=PCH,DEV=0", "front"}, {"surround51:CARD=PCH,DEV=0", "5.1"}, {"hdmi:CARD=PCH,DEV=0", "HDMI 0"},
                  {"dmix:CARD=PCH,DEV=0", "dmix"}, {"plughw:CARD=PCH,DEV=0", "plug"}},
                 true, DeviceEntry::Kind::Alsa,
                 {"default", "sysdefault:CARD=PCH", "hdmi:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=0", "null"},
                 {E | D, E | D | Speakers, E | Hdmi, E | Speakers, E}},
        ListCase{"CardWithoutItsDefaultEntry", {{"hdmi:CARD=HDMI,DEV=3", "HDMI 3"}, {"plughw:CARD=HDMI,DEV=3", "plug"}}, true,
                 DeviceEntry::Kind::Alsa, {"default", "hdmi:CARD=HDMI,DEV=3", "plughw:CARD=HDMI,DEV=3", "null"},
                 {E | D, E | D | Hdmi, E | Speakers, E}},
        ListCase{"SoundServerWithoutCard", {{"pulse", "PulseAudio"}, {"default", "Default"}}, false, DeviceEntry::Kind::Alsa,
                 {"default", "pulse", "null"}, {E | D, E, E | D}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DeviceListTest, ProcessListIsStableAndEndsWithNullDevice)
{
    const DeviceList& a = DeviceList::get();
    const DeviceList& b = DeviceList::get();
    EXPECT_EQ(&a, &b);
    ASSERT_GE(a.count(), 3);
    EXPECT_EQ(a.at(a.count() - 1)->kind, DeviceEntry::Kind::Null);
    EXPECT_NE(a.at(a.defaultIndex())->flags & DeviceList::kDefault, 0u);
}

// A render function that counts: frame n carries n and -n, so any lost,
// repeated or reordered frame shows.
struct RampSource
{
    std::atomic<int64_t> next{0};
    void operator()(float* out, int frames)
    {
        int64_t n = next.fetch_add(frames);
        for (int i = 0; i < frames; ++i) {
            out[2 * i] = static_cast<float>((n + i) % 100000 + 1) / 100001.0f;
            out[2 * i + 1] = -out[2 * i];
        }
    }
};

// The float samples of a capture file, checking the header sizes on the way.
std::vector<float> readWavFloats(const std::string& path, int& rate, int& channels)
{
    std::string data = basstest::readAll(path);
    EXPECT_GE(data.size(), 12u);
    EXPECT_EQ(data.substr(0, 4), "RIFF");
    EXPECT_EQ(data.substr(8, 4), "WAVE");
    uint32_t riffSize;
    memcpy(&riffSize, &data[4], 4);
    EXPECT_EQ(riffSize, data.size() - 8);
    std::vector<float> samples;
    uint32_t factFrames = 0;
    for (size_t at = 12; at + 8 <= data.size();) {
        uint32_t size;
        memcpy(&size, &data[at + 4], 4);
        std::string id = data.substr(at, 4);
        if (id == "fmt ") {
            uint16_t format, chans;
            uint32_t sampleRate;
            memcpy(&format, &data[at + 8], 2);
            memcpy(&chans, &data[at + 10], 2);
            memcpy(&sampleRate, &data[at + 12], 4);
            EXPECT_EQ(format, 3);
            rate = static_cast<int>(sampleRate);
            channels = chans;
        } else if (id == "fact") {
            memcpy(&factFrames, &data[at + 8], 4);
        } else if (id == "data") {
            EXPECT_EQ(size, data.size() - at - 8);
            samples.resize(size / 4);
            memcpy(samples.data(), data.data() + at + 8, samples.size() * 4);
        }
        at += 8 + size;
    }
    EXPECT_EQ(factFrames * static_cast<uint32_t>(channels), samples.size());
    return samples;
}

TEST(WavCaptureOutputTest, FileHoldsExactlyWhatWasWritten)
{
    TempDir dir;
    std::string path = dir.file("out.wav");
    WavCaptureOutput out(path);
    OutputFormat format{44100, 2, 441, 1764, true};
    ASSERT_TRUE(out.open(format));
    RampSource ramp;
    std::vector<float> block(2 * 441);
    for (int i = 0; i < 5; ++i) {
        ramp(block.data(), 441);
        ASSERT_TRUE(out.write(block.data(), 441));
    }
    out.close();
    int rate = 0, channels = 0;
    std::vector<float> samples = readWavFloats(path, rate, channels);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    ASSERT_EQ(samples.size(), 2u * 441 * 5);
    for (size_t i = 0; i < samples.size() / 2; ++i)
        ASSERT_EQ(samples[2 * i], static_cast<float>(i + 1) / 100001.0f) << i;
}

TEST(WavCaptureOutputTest, UnwritablePathFailsToOpen)
{
    WavCaptureOutput out("/nonexistent-dir/x.wav");
    OutputFormat format;
    EXPECT_FALSE(out.open(format));
}

TEST(AlsaOutputTest, PlaysIntoAlsaNullPcmAtExactRate)
{
    AlsaOutput out("null");
    OutputFormat format{44100, 2, 441, 1764, true};
    ASSERT_TRUE(out.open(format));
    EXPECT_EQ(format.rate, 44100);
    EXPECT_GT(format.periodFrames, 0);
    EXPECT_GT(out.latencyFrames(), 0);
    std::vector<float> block(2 * 441, 0.25f);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(out.write(block.data(), 441));
    out.drop();
    ASSERT_TRUE(out.write(block.data(), 441));
    out.close();
    EXPECT_FALSE(out.write(block.data(), 441));
}

// Each back-end opens with the channel count asked for where it takes it,
// and tells how many it could take: the device widens its output by that.
struct BackEndCase
{
    const char* label;
    std::function<std::unique_ptr<Output>(const std::string& dir)> make;
};

void PrintTo(const BackEndCase& c, std::ostream* os) { *os << c.label; }

class OutputChannelsTest : public ::testing::TestWithParam<BackEndCase> {};

TEST_P(OutputChannelsTest, OpensWithSixChannels)
{
    TempDir dir;
    std::unique_ptr<Output> out = GetParam().make(dir.path());
    OutputFormat format{48000, 6, 480, 1920, true};
    ASSERT_TRUE(out->open(format));
    EXPECT_GE(format.maxChannels, 6);
    std::vector<float> block(6 * 480, 0.25f);
    EXPECT_TRUE(out->write(block.data(), 480));
    out->close();
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, OutputChannelsTest,
    ::testing::Values(BackEndCase{"Null", [](const std::string&) { return std::unique_ptr<Output>(std::make_unique<NullOutput>()); }},
                      BackEndCase{"Capture",
                                  [](const std::string& dir) { return std::unique_ptr<Output>(std::make_unique<WavCaptureOutput>(dir + "/c.wav")); }},
                      BackEndCase{"AlsaNullPcm", [](const std::string&) { return std::unique_ptr<Output>(std::make_unique<AlsaOutput>("null")); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AlsaOutputTest, UnknownPcmFailsToOpen)
{
    AlsaOutput out("no_such_pcm_for_vantic");
    OutputFormat format;
    EXPECT_FALSE(out.open(format));
}

// A source that buffers a ramp the way a playing channel is buffered, and
// counts the ramp frames the writer has taken.
class RampDeviceSource : public DeviceSource
{
public:
    explicit RampDeviceSource(int bufferFrames) { m_buffer.reset(bufferFrames, 2); }
    bool fill(int frames) override
    {
        int n = std::min(frames, m_buffer.space());
        if (n <= 0)
            return false;
        std::vector<float> block(2 * static_cast<size_t>(n));
        m_ramp(block.data(), n);
        m_buffer.append(block.data(), n);
        return true;
    }
    bool take(float* out, int frames, std::chrono::steady_clock::time_point) override
    {
        taken += m_buffer.readInto(out, frames, [](float*, int) {});
        return true;
    }
    void discard() override { m_buffer.clear(); }

    std::atomic<int64_t> taken{0};

private:
    RampSource m_ramp;
    PlaybackBuffer m_buffer;
};

// One device on a chosen back-end, driven by a ramp.
struct DeviceFixture
{
    std::atomic<int> failures{0};
    std::shared_ptr<RampDeviceSource> source;
    std::unique_ptr<OutputDevice> device;

    explicit DeviceFixture(std::unique_ptr<Output> output, int bufferFrames = 9600)
        : source(std::make_shared<RampDeviceSource>(bufferFrames))
    {
        device = std::make_unique<OutputDevice>("test", std::move(output), source, [this] { ++failures; });
    }
};

// The null and capture outputs keep to the clock for as long as they play
// without a pause: the time of a frame and the frames of a time stay exact
// after weeks, at every rate.
struct PacedSpan
{
    int rate;
    int64_t seconds;
    int64_t extraFrames;
};

class RealTimePacerSpan : public ::testing::TestWithParam<PacedSpan>
{
};

TEST_P(RealTimePacerSpan, FramesAndTimesStayExact)
{
    const PacedSpan& c = GetParam();
    const auto start = RealTimePacer::Clock::now();
    const int64_t frames = c.seconds * c.rate + c.extraFrames;
    const auto at = RealTimePacer::heardAt(start, frames, c.rate);
    // Within the nanosecond of the frame's exact time, not before it.
    const double exact = static_cast<double>(c.seconds) + static_cast<double>(c.extraFrames) / c.rate;
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(at - start).count();
    const double rest = std::chrono::duration<double>(at - start - std::chrono::seconds(seconds)).count();
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_NEAR(rest, exact - static_cast<double>(c.seconds), 1.5e-9);
    EXPECT_EQ(RealTimePacer::heardIn(at - start, c.rate), frames);
    EXPECT_EQ(RealTimePacer::heardIn(at - start - std::chrono::nanoseconds(1), c.rate), frames - 1);
}

INSTANTIATE_TEST_SUITE_P(Spans, RealTimePacerSpan,
                         ::testing::Values(PacedSpan{48000, 1, 240}, PacedSpan{48000, 3 * 24 * 3600, 12345},
                                           PacedSpan{44100, 14 * 24 * 3600, 44099},
                                           PacedSpan{384000, 24 * 3600, 1}));

// The null and capture outputs wake their writer once for two periods, yet
// each period counts as handed over when a buffer of two periods kept full a
// period at a time would take it: the one taken with the first of a wake-up
// ahead of its time carries its own, a period later, and none counts before
// the clock allows.
TEST(RealTimePacerTest, WakesOnceForTwoPeriodsAndHandsEachOverAtItsTime)
{
    // Long periods: the test thread may be late by far less than one.
    constexpr int kRate = 48000;
    constexpr int kPeriod = kRate / 5;
    const auto period = std::chrono::milliseconds(200);
    RealTimePacer pacer;
    pacer.configure(kRate, kPeriod * RealTimePacer::kLeadPeriods);
    EXPECT_EQ(pacer.handOverTime(), RealTimePacer::Clock::time_point()) << "before the time line begins: at once";
    const auto began = RealTimePacer::Clock::now();
    RealTimePacer::Clock::time_point first; // the hand-over time of the fourth period
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto now = RealTimePacer::Clock::now();
        const auto at = pacer.handOverTime();
        if (i < 3) {
            // The buffer and the period being played fill at once.
            EXPECT_EQ(at, RealTimePacer::Clock::time_point());
        } else {
            if (i == 3)
                first = at;
            // One period after another, from a period into the time line on.
            EXPECT_EQ(at - first, (i - 3) * period);
            EXPECT_GE(at - began, period + (i - 3) * period);
            if (i % 2 == 1)
                EXPECT_GT(at - now, period / 2) << "the second of a wake-up goes ahead of its time";
            else
                EXPECT_LE(at, now) << "the first of a wake-up is due when the writer wakes";
        }
        pacer.consume(kPeriod);
    }
    pacer.reset();
    EXPECT_EQ(pacer.handOverTime(), RealTimePacer::Clock::time_point()) << "a new time line begins at once";
}

// A source that plays silence until it is opened, then the ramp; ready only
// once open (a channel that has just started and is still filling).
class GateSource : public DeviceSource
{
public:
    bool fill(int) override { return false; }
    bool take(float* out, int frames, std::chrono::steady_clock::time_point) override
    {
        if (open)
            m_ramp(out, frames);
        else
            std::fill_n(out, 2 * frames, 0.0f);
        return false;
    }
    void discard() override {}
    bool ready() const override { return open; }
    std::atomic<bool> open{false};

private:
    RampSource m_ramp;
};

// The null output, telling when each write of sound came and what it began
// with, and how often the output dropped what it held.
class SoundLogOutput : public NullOutput
{
public:
    struct Write
    {
        std::chrono::steady_clock::time_point at;
        float first;
    };

    bool write(const float* samples, int frames) override
    {
        if (samples[0] != 0.0f) {
            std::lock_guard lock(m_mutex);
            m_writes.push_back({std::chrono::steady_clock::now(), samples[0]});
        }
        return NullOutput::write(samples, frames);
    }
    void drop() override
    {
        ++drops;
        NullOutput::drop();
    }
    std::vector<Write> writes()
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    std::atomic<int> drops{0};

private:
    std::mutex m_mutex; // guards m_writes
    std::vector<Write> m_writes;
};

// An output that has played only silence since it started holds its next
// periods of silence ahead of the clock: a channel that starts then is not
// queued behind them, the writer drops them and takes the channel's first
// frames as soon as they are ready. Once sound has been written nothing is
// dropped. Long periods (two seconds: the back-end holds four of them, and
// the writer sleeps from the start until four seconds into its time line)
// so that a loaded machine's late wake-up is far shorter than what the
// silence would cost.
TEST(OutputDeviceTest, AChannelThatStartsOverSilenceIsNotQueuedBehindIt)
{
    auto source = std::make_shared<GateSource>();
    auto output = std::make_unique<SoundLogOutput>();
    SoundLogOutput& heard = *output;
    OutputDevice device("test", std::move(output), source, [] {});
    ASSERT_TRUE(device.open(OutputFormat{48000, 2}, DeviceTiming{8000, 2000, 2000}));
    const uint64_t period = static_cast<uint64_t>(device.periodFrames());
    // Three periods counted: the writer is in the fourth's write, which
    // waits for the clock (a period counts once its write is back).
    ASSERT_TRUE(waitUntil([&] { return device.framesWritten() >= 3 * period; }));
    const auto began = std::chrono::steady_clock::now();
    source->open = true;
    ASSERT_TRUE(device.restartIfSilent());
    ASSERT_TRUE(waitUntil([&] { return !heard.writes().empty(); }));
    const SoundLogOutput::Write first = heard.writes().front();
    EXPECT_LT(first.at - began, std::chrono::milliseconds(1500)) << "the sound waited behind the silence";
    EXPECT_FLOAT_EQ(first.first, 1.0f / 100001.0f) << "the first frame is the channel's first";
    EXPECT_FALSE(device.restartIfSilent()) << "sound in the back-end is never dropped";
    device.close();
}

// A restart asked for while the writer waits, after a restart, for the
// source to be ready (a second reposition of the starting channel) finds
// sound when the wait ends: the writer then keeps the pace of the clock.
// Its writes are cut short no more, so what is handed over, and counted as
// heard, never runs ahead of the clock (it ran two periods ahead, and the
// position stood still behind what was heard until the clock caught up).
TEST(OutputDeviceTest, ConcurrencyARestartAskedForAsTheSoundComesKeepsThePace)
{
    auto source = std::make_shared<GateSource>();
    auto output = std::make_unique<SoundLogOutput>();
    SoundLogOutput& out = *output;
    OutputDevice device("test", std::move(output), source, [] {});
    // 200 ms periods: the back-end holds four, the writer hands over two
    // at a time and waits up to six for a source to be ready.
    ASSERT_TRUE(device.open(OutputFormat{48000, 2}, DeviceTiming{800, 200, 200}));
    const uint64_t period = static_cast<uint64_t>(device.periodFrames());
    ASSERT_TRUE(waitUntil([&] { return device.framesWritten() >= 3 * period; }));
    ASSERT_TRUE(device.restartIfSilent());
    ASSERT_TRUE(waitUntil([&] { return out.drops.load() >= 1; })); // the writer waits for the source
    source->open = true;
    device.restartIfSilent();
    ASSERT_TRUE(waitUntil([&] { return out.writes().size() >= 8; }));
    device.close();

    // A new time line: the first four periods at once (the two the
    // back-end is ahead by, and a wake-up's two), then two every two
    // periods. A loaded machine only makes a write later.
    const std::vector<SoundLogOutput::Write> writes = out.writes();
    const auto periodTime = std::chrono::milliseconds(200);
    for (size_t k = 4; k < writes.size(); ++k) {
        const auto earliest = writes[0].at + periodTime * static_cast<int>(2 * ((k - 2) / 2)) - std::chrono::milliseconds(20);
        EXPECT_GE(writes[k].at, earliest) << "sound write " << k << " came "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(earliest - writes[k].at).count()
                                          << " ms early";
    }
}

// Silence after sound (a source that starved, a quiet passage) is never
// taken for a lead-in: however long it lasts, a channel that starts then is
// queued behind what the back-end holds, and the time line goes on.
TEST(OutputDeviceTest, SilenceAfterSoundIsNeverDropped)
{
    auto source = std::make_shared<GateSource>();
    source->open = true;
    OutputDevice device("test", std::make_unique<NullOutput>(), source, [] {});
    ASSERT_TRUE(device.open(OutputFormat{48000, 2}, DeviceTiming{40, 10, 10}));
    const uint64_t period = static_cast<uint64_t>(device.periodFrames());
    ASSERT_TRUE(waitUntil([&] { return device.framesWritten() >= 2 * period; }));
    source->open = false;
    // Far more silent periods than the back-end holds.
    const uint64_t from = device.framesWritten();
    ASSERT_TRUE(waitUntil([&] { return device.framesWritten() >= from + 20 * period; }));
    EXPECT_FALSE(device.restartIfSilent()) << "a starved source's silence was dropped";
    device.close();
}

TEST(OutputDeviceTest, NullDeviceKeepsRealTime)
{
    DeviceFixture f(std::make_unique<NullOutput>());
    ASSERT_TRUE(f.device->open(OutputFormat{48000, 2}, DeviceTiming{500, 10, 10}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    uint64_t f0 = f.device->framesWritten();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    uint64_t f1 = f.device->framesWritten();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = static_cast<double>(f1 - f0) / seconds;
    EXPECT_NEAR(rate, 48000.0, 48000.0 * 0.02);
    f.device->close();
}

// The writer hands on every mixed frame once and in order, across a pause.
// A machine with every core busy may starve the mixing thread for longer
// than the buffer holds: the writer then plays whole periods of silence (an
// under-run, as a sound card would), but no ramp frame is lost, repeated or
// reordered, so the test waits for ramp frames taken, not frames written.
TEST(OutputDeviceTest, CaptureHoldsTheMixInOrder)
{
    TempDir dir;
    std::string path = dir.file("cap.wav");
    DeviceFixture f(std::make_unique<WavCaptureOutput>(path), 8820);
    ASSERT_TRUE(f.device->open(OutputFormat{44100, 2}, DeviceTiming{200, 10, 10}));
    const int period = f.device->periodFrames();
    ASSERT_TRUE(waitUntil([&] { return f.source->taken.load() >= 22050; }));
    f.device->pause();
    EXPECT_EQ(f.device->state(), OutputDevice::Paused);
    ASSERT_TRUE(f.device->start());
    ASSERT_TRUE(waitUntil([&] { return f.source->taken.load() >= 44100; }));
    f.device->close();
    uint64_t written = f.device->framesWritten();
    int rate = 0, channels = 0;
    std::vector<float> samples = readWavFloats(path, rate, channels);
    EXPECT_EQ(rate, 44100);
    ASSERT_EQ(samples.size(), written * 2);
    // Each period written is the next frames of the ramp, then silence for
    // what the buffer lacked (none before the first mix or in an under-run).
    const size_t frames = samples.size() / 2;
    int64_t next = 0;
    size_t silentPeriods = 0;
    for (size_t at = 0; at < frames; at += static_cast<size_t>(period)) {
        size_t end = std::min(frames, at + static_cast<size_t>(period));
        size_t i = at;
        for (; i < end && samples[2 * i] != 0.0f; ++i, ++next) {
            ASSERT_EQ(samples[2 * i], static_cast<float>(next % 100000 + 1) / 100001.0f) << "frame " << i;
            ASSERT_EQ(samples[2 * i + 1], -samples[2 * i]);
        }
        silentPeriods += i == at;
        for (; i < end; ++i)
            ASSERT_EQ(samples[2 * i], 0.0f) << "frame " << i << ": audio after silence within one period";
    }
    EXPECT_EQ(next, f.source->taken.load());
    EXPECT_LT(silentPeriods, frames / static_cast<size_t>(period));
}

TEST(OutputDeviceTest, AlsaNullDeviceRunsThroughTheThreads)
{
    DeviceFixture f(std::make_unique<AlsaOutput>("null"));
    ASSERT_TRUE(f.device->open(OutputFormat{48000, 2, 0, 0, true}, DeviceTiming{100, 10, 10}));
    EXPECT_EQ(f.device->rate(), 48000);
    ASSERT_TRUE(waitUntil([&] { return f.device->framesWritten() >= 96000; }));
    f.device->stop();
    EXPECT_EQ(f.device->state(), OutputDevice::Stopped);
    ASSERT_TRUE(f.device->start());
    EXPECT_EQ(f.device->state(), OutputDevice::Running);
    f.device->close();
    EXPECT_EQ(f.failures.load(), 0);
}

TEST(OutputDeviceTest, InjectedFaultLosesTheDeviceOnceAndBlocksStart)
{
    DeviceFixture f(std::make_unique<NullOutput>());
    ASSERT_TRUE(f.device->open(OutputFormat{48000, 2}, DeviceTiming{100, 10, 10}));
    FaultInjection::arm(50);
    ASSERT_TRUE(waitUntil([&] { return f.failures.load() == 1; }));
    EXPECT_EQ(f.device->state(), OutputDevice::Lost);
    EXPECT_FALSE(f.device->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.failures.load(), 1);
    FaultInjection::disarm();
    EXPECT_FALSE(f.device->start()); // a lost device stays lost
    f.device->close();
}

TEST(OutputDeviceTest, FaultFromEnvironmentAndStartWhileArmed)
{
    setenv("VANTIC_BASS_FAULT", "device:0", 1);
    FaultInjection::loadFromEnvironment();
    unsetenv("VANTIC_BASS_FAULT");
    EXPECT_EQ(FaultInjection::failAfterMs(), 0);
    DeviceFixture f(std::make_unique<NullOutput>());
    ASSERT_TRUE(f.device->open(OutputFormat{48000, 2}, DeviceTiming{100, 10, 10}));
    ASSERT_TRUE(waitUntil([&] { return f.device->state() == OutputDevice::Lost; }));
    FaultInjection::disarm();
    f.device->close();
}

// The environment arms the switch at each opening and, once cleared, the
// next opening disarms it; a switch armed by a test stays armed.
TEST(OutputDeviceTest, ClearedEnvironmentDisarmsOnlyWhatItArmed)
{
    setenv("VANTIC_BASS_FAULT", "device:250", 1);
    FaultInjection::loadFromEnvironment();
    EXPECT_EQ(FaultInjection::failAfterMs(), 250);
    unsetenv("VANTIC_BASS_FAULT");
    FaultInjection::loadFromEnvironment();
    EXPECT_FALSE(FaultInjection::armed());

    FaultInjection::arm(40);
    FaultInjection::loadFromEnvironment();
    EXPECT_EQ(FaultInjection::failAfterMs(), 40);
    FaultInjection::disarm();
}

// A source whose fill takes a lock the test holds, as a stream procedure
// waiting for the engine's mixer lock would.
class LockingSource : public DeviceSource
{
public:
    // The source owns the lock: close does not wait for the mixing thread,
    // which may still take it after the test's round is over.
    bool fill(int) override
    {
        filling = true;
        std::lock_guard lock(m_lock);
        return false;
    }
    std::mutex& lock() { return m_lock; }
    bool take(float* out, int frames, std::chrono::steady_clock::time_point) override
    {
        std::fill_n(out, 2 * frames, 0.0f);
        return false;
    }
    void discard() override {}
    std::atomic<bool> filling{false};

private:
    std::mutex m_lock; // stands for the engine's mixer lock
};

// The engine stops and frees a device while holding its own lock, which a
// stream procedure on the mixing thread may be waiting for; neither may wait
// for the mixing thread. A failure handler that closes its own device must
// not join itself either.
TEST(OutputDeviceConcurrencyTest, CloseUnderALockTheMixingThreadWaitsFor)
{
    for (int round = 0; round < 20; ++round) {
        auto source = std::make_shared<LockingSource>();
        auto device = std::make_unique<OutputDevice>("test", std::make_unique<NullOutput>(), source, nullptr);
        ASSERT_TRUE(device->open(OutputFormat{48000, 2}, DeviceTiming{50, 5, 5}));
        ASSERT_TRUE(waitUntil([&] { return source->filling.load(); }));
        std::lock_guard lock(source->lock());
        device->pause();
        device->stop();
        device->close();
        device.reset();
    }
}

TEST(OutputDeviceConcurrencyTest, FailureHandlerMayCloseItsDevice)
{
    std::atomic<bool> closed{false};
    std::unique_ptr<OutputDevice> device;
    device = std::make_unique<OutputDevice>("test", std::make_unique<NullOutput>(), std::make_shared<RampDeviceSource>(4800), [&] {
        device->close();
        closed = true;
    });
    FaultInjection::arm(20);
    ASSERT_TRUE(device->open(OutputFormat{48000, 2}, DeviceTiming{50, 5, 5}));
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    FaultInjection::disarm();
    device.reset();
}

} // namespace

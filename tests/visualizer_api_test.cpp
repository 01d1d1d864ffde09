// The visualiser as a host drives it through the library: ticks before and
// after the settings, palettes and loudness curves as the textures hold them,
// the crossfade a loudness curve starts, the bands a tone playing on the
// capture device lights, the bounds every copy keeps, and ticks against
// sends and stops from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixtures.h"
#include "Utils.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr size_t kFrequencyBytes = 512;
constexpr size_t kHistoryBytes = 8192;
constexpr size_t kPaletteBytes = 512;
constexpr size_t kLoudnessBytes = 1024;
constexpr uint8_t kUntouched = 0xab;
constexpr int kLarge = 100000;

double decode(const uint8_t* p)
{
    return p[0] / 255.0 + p[1] / (255.0 * 255.0) + p[2] / (255.0 * 255.0 * 255.0) +
           p[3] / (255.0 * 255.0 * 255.0 * 255.0);
}

bool all(const std::vector<uint8_t>& bytes, uint8_t value, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, bytes.size());
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to), [&](uint8_t b) { return b == value; });
}

std::vector<uint8_t> pixel(const std::vector<uint8_t>& bytes, size_t index)
{
    return {bytes.begin() + 4 * index, bytes.begin() + 4 * index + 4};
}

// The 40 colours (i, 2i, 3i + 1), each byte modulo 256, a host sends as
// 0xRRGGBB.
std::vector<int> fortyColours(int offset = 0)
{
    std::vector<int> colours;
    for (int i = 0; i < 40; ++i)
    {
        const int k = i + offset;
        colours.push_back((k & 255) << 16 | ((2 * k) & 255) << 8 | ((3 * k + 1) & 255));
    }
    return colours;
}

// A curve of 128 points below -35 LUFS but for -20 LUFS at point 50: that
// point is the loudest, packed as 40.909088 / 50.
constexpr size_t kLoudPoint = 50;
const std::vector<uint8_t> kLoudestPixel{208, 162, 68, 0};

std::vector<float> peakAtMinus20()
{
    std::vector<float> curve(128, -40.0f);
    curve[kLoudPoint] = -20.0f;
    return curve;
}

// One call of vantic_tick_visualizer with the buffers filled with a mark
// first, so what was copied shows.
struct Tick
{
    int result = -1;
    std::vector<uint8_t> frequency = std::vector<uint8_t>(kLarge, kUntouched);
    std::vector<uint8_t> history = std::vector<uint8_t>(kLarge, kUntouched);
    std::vector<uint8_t> palette = std::vector<uint8_t>(kLarge, kUntouched);
    std::vector<uint8_t> loudness = std::vector<uint8_t>(kLarge, kUntouched);
    float crossfade = -7;
    int historyIndex = -7;
    float progress = -7;

    bool copiedFrequency() const { return !all(frequency, kUntouched, 0, kFrequencyBytes); }
    bool copiedHistory() const { return !all(history, kUntouched, 0, kHistoryBytes); }
    // The palette's alpha is always 0, so its first pixel shows a copy.
    bool copiedPalette() const { return palette[3] != kUntouched; }
    bool copiedLoudness() const { return !all(loudness, kUntouched, 0, kLoudnessBytes); }
};

class VisualiserApi : public EngineTest
{
protected:
    // A tick with buffers of the textures' sizes, or of `length` bytes.
    Tick tick(int length = -1)
    {
        Tick t;
        const auto len = [&](size_t size) { return length < 0 ? static_cast<int>(size) : length; };
        t.result = vantic.tick_visualizer(t.frequency.data(), len(kFrequencyBytes), t.history.data(),
                                          len(kHistoryBytes), t.palette.data(), len(kPaletteBytes), t.loudness.data(),
                                          len(kLoudnessBytes), &t.crossfade, &t.historyIndex, &t.progress);
        return t;
    }
    void sendPalette(const std::vector<int>& colours)
    {
        vantic.send_visualizer_palette(colours.data(), static_cast<int>(colours.size()));
    }
    void sendLoudness(const std::vector<float>& curve)
    {
        vantic.send_visualizer_loudness(curve.data(), static_cast<int>(curve.size()));
    }
    // A 20 s tone at 48000 Hz on both channels, queued.
    void playTone(double hz, const std::string& id = "tone", double seconds = 20.0)
    {
        const std::string path =
            track(id + ".flac", {ChannelSignal::tone(0.25, hz), ChannelSignal::tone(0.25, hz)}, seconds);
        ASSERT_FALSE(path.empty());
        enqueue({.identifier = id, .endpoint = path});
    }
};
} // namespace

// ---- Settings -----------------------------------------------------------------

// Before the settings a tick copies nothing and leaves the out values; what
// was sent before is handed over by the first tick after them.
TEST_F(VisualiserApi, NothingIsProducedBeforeTheSettings)
{
    ENGINE_TEST_HERE();
    start();
    sendPalette(fortyColours());
    sendLoudness(peakAtMinus20());
    for (int i = 0; i < 3; ++i)
    {
        const Tick t = tick();
        EXPECT_EQ(t.result, 0);
        EXPECT_TRUE(all(t.frequency, kUntouched) && all(t.history, kUntouched) && all(t.palette, kUntouched) &&
                    all(t.loudness, kUntouched));
        EXPECT_EQ(t.crossfade, -7);
        EXPECT_EQ(t.historyIndex, -7);
        EXPECT_EQ(t.progress, -7);
    }

    vantic.set_visualizer(0, 0, 0, std::numeric_limits<float>::quiet_NaN());
    const Tick t = tick();
    ASSERT_EQ(t.result, 1);
    EXPECT_EQ(pixel(t.palette, 1), (std::vector<uint8_t>{1, 2, 4, 0}));
    EXPECT_EQ(pixel(t.loudness, kLoudPoint), kLoudestPixel);
    EXPECT_EQ(t.historyIndex, -1);
    EXPECT_EQ(t.progress, 0);
}

// ---- Palette ------------------------------------------------------------------

// One colour resamples to 32 black entries; of forty colours the first 32
// count; each palette moves the one before it to pixels 32-63; pixels 64-127
// and every alpha stay 0.
TEST_F(VisualiserApi, PalettesFillTheCurrentHalfAndMoveThePreviousUp)
{
    ENGINE_TEST_HERE();
    start();
    vantic.set_visualizer(0, 0, 0, 0.5f);
    tick();

    const int one = 0x123456;
    vantic.send_visualizer_palette(&one, 1);
    Tick t = tick();
    ASSERT_EQ(t.result, 1);
    EXPECT_TRUE(all(t.palette, 0, 0, kPaletteBytes)) << "a one-colour palette gives 512 zero bytes";
    EXPECT_TRUE(all(t.palette, kUntouched, kPaletteBytes)) << "no byte past the texture is written";

    sendPalette(fortyColours());
    t = tick();
    ASSERT_EQ(t.result, 1);
    for (size_t j = 0; j < 32; ++j)
    {
        const auto c = static_cast<uint8_t>(j);
        EXPECT_EQ(pixel(t.palette, j),
                  (std::vector<uint8_t>{c, static_cast<uint8_t>(2 * c), static_cast<uint8_t>(3 * c + 1), 0}))
            << "pixel " << j;
    }
    EXPECT_TRUE(all(t.palette, 0, 32 * 4, kPaletteBytes)) << "the previous palette (black) and the rest are 0";

    sendPalette(fortyColours(100));
    t = tick();
    ASSERT_EQ(t.result, 1);
    EXPECT_EQ(pixel(t.palette, 0), (std::vector<uint8_t>{100, 200, 45, 0})) << "(3 * 100 + 1) & 255";
    for (size_t j = 0; j < 32; ++j)
    {
        const auto c = static_cast<uint8_t>(j);
        EXPECT_EQ(pixel(t.palette, 32 + j),
                  (std::vector<uint8_t>{c, static_cast<uint8_t>(2 * c), static_cast<uint8_t>(3 * c + 1), 0}))
            << "pixel " << 32 + j << " holds the previous palette";
    }
    EXPECT_TRUE(all(t.palette, 0, 64 * 4, kPaletteBytes));

    EXPECT_EQ(tick().result, 0) << "nothing changed since";
}

// ---- Loudness -----------------------------------------------------------------

struct LoudnessCase
{
    const char* name;
    std::vector<float> curve;
    bool lit; // whether point 50 is the loudest (all else 0) or the curve is silent
};

class VisualiserLoudness : public VisualiserApi, public testing::WithParamInterface<LoudnessCase>
{
};

TEST_P(VisualiserLoudness, PacksTheCurveAgainstItsLoudestPoint)
{
    ENGINE_TEST_HERE();
    start();
    vantic.set_visualizer(0, 0, 0, 0.5f);
    tick();
    // A curve before it, to see it move to the second half.
    sendLoudness(std::vector<float>(128, -20.0f));
    tick();

    sendLoudness(GetParam().curve);
    const Tick t = tick();
    ASSERT_EQ(t.result, 1);
    ASSERT_TRUE(t.copiedLoudness());
    for (size_t j = 0; j < 128; ++j)
    {
        const bool loudest = GetParam().lit && j == kLoudPoint;
        EXPECT_EQ(pixel(t.loudness, j), loudest ? kLoudestPixel : std::vector<uint8_t>(4, 0)) << "point " << j;
        EXPECT_EQ(pixel(t.loudness, 128 + j), kLoudestPixel) << "the previous curve, point " << j;
    }
    EXPECT_NEAR(decode(&t.loudness[4 * kLoudPoint]) * 50.0, GetParam().lit ? 40.909088 : 0.0, 1e-4);
    EXPECT_TRUE(all(t.loudness, kUntouched, kLoudnessBytes));
}

std::vector<float> withNonFinitePoints()
{
    std::vector<float> curve = peakAtMinus20();
    curve[10] = std::numeric_limits<float>::quiet_NaN();
    curve[20] = std::numeric_limits<float>::infinity();
    curve[30] = -std::numeric_limits<float>::infinity();
    return curve;
}

INSTANTIATE_TEST_SUITE_P(Curves, VisualiserLoudness,
                         testing::Values(LoudnessCase{"PeakAtMinus20", peakAtMinus20(), true},
                                         // A point that is not finite is silent: an infinity
                                         // does not become the loudest and darken the rest.
                                         LoudnessCase{"NonFinitePointsAreSilent", withNonFinitePoints(), true},
                                         LoudnessCase{"AtMinus35OrBelow", std::vector<float>(128, -35.0f), false},
                                         LoudnessCase{"OnePoint", {-20.0f}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A curve starts a crossfade from the previous one: the next 60 ticks report
// 1/60 to 60/60, the 61st 1.0 (none running) and the ticks after it nothing.
// The loudness texture is copied only by the first.
TEST_F(VisualiserApi, ALoudnessCurveCrossfadesOver60Ticks)
{
    ENGINE_TEST_HERE();
    start();
    vantic.set_visualizer(0, 0, 0, 0.5f);
    tick();
    sendLoudness(peakAtMinus20());
    for (int k = 1; k <= 60; ++k)
    {
        const Tick t = tick();
        ASSERT_EQ(t.result, 1) << "tick " << k;
        EXPECT_NEAR(t.crossfade, k / 60.0, 1e-6) << "tick " << k;
        EXPECT_EQ(t.copiedLoudness(), k == 1) << "tick " << k;
        EXPECT_FALSE(t.copiedPalette()) << "tick " << k;
    }
    const Tick last = tick();
    EXPECT_EQ(last.result, 1);
    EXPECT_EQ(last.crossfade, 1.0f);
    const Tick after = tick();
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.crossfade, -7) << "an unproduced tick leaves the out values";
}

// ---- Spectrum -----------------------------------------------------------------

struct ToneCase
{
    const char* name;
    int bin; // of a 512-point FFT at 48000 Hz; the bands reach up to 8 kHz (bin 85)
};

class VisualiserSpectrum : public VisualiserApi, public testing::WithParamInterface<ToneCase>
{
};

// A tone played through the mix lights the band the reduction of its bin
// gives; bands far from it stay dark. The history rows follow, and the
// progress moves.
TEST_P(VisualiserSpectrum, AToneLightsItsBand)
{
    ENGINE_TEST_HERE();
    std::vector<float> impulse(256, 0.0f);
    impulse[static_cast<size_t>(GetParam().bin)] = 0.125f;
    std::vector<float> bands(64, 0.0f);
    Utils::ProcessFrequencyData(impulse, bands, kDeviceRate);
    const int band = static_cast<int>(std::max_element(bands.begin(), bands.end()) - bands.begin());
    const int far = band >= 32 ? band - 24 : band + 24;

    start();
    vantic.set_visualizer(1, 1, 0, 1.0f);
    playTone(GetParam().bin * kDeviceRate / 512.0);
    std::vector<double> levels(64, 0.0);
    Tick t;
    const bool lit = waitUntil(
        [&]
        {
            t = tick();
            if (t.result == 1 && t.copiedFrequency())
                for (size_t j = 0; j < 64; ++j) levels[j] = decode(&t.frequency[4 * j]);
            return std::max_element(levels.begin(), levels.end()) - levels.begin() == band &&
                   levels[band] > bands[band] / 2;
        },
        30s);
    ASSERT_TRUE(lit) << "band " << band << " at " << levels[band] << " (of " << bands[band] << "), the highest is "
                     << std::max_element(levels.begin(), levels.end()) - levels.begin();
    EXPECT_LT(levels[far], levels[band] / 2) << "band " << far;
    EXPECT_TRUE(all(t.frequency, kUntouched, kFrequencyBytes));
    ASSERT_GE(t.historyIndex, 0);
    ASSERT_LE(t.historyIndex, 31);
    EXPECT_TRUE(waitUntil(
        [&]
        {
            const Tick r = tick();
            return r.result == 1 && r.progress >= 1.0f && r.progress <= 100.0f;
        },
        20s))
        << "the progress moves";
}

INSTANTIATE_TEST_SUITE_P(Tones, VisualiserSpectrum, testing::Values(ToneCase{"Low", 12}, ToneCase{"High", 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bounds of the copies -----------------------------------------------------

struct BoundsCase
{
    const char* name;
    bool buffers; // false: all four NULL
    int length;
    bool outs; // the out pointers given
};

class VisualiserBounds : public VisualiserApi, public testing::WithParamInterface<BoundsCase>
{
};

// While a tone plays all four textures change: each copy takes at most the
// host's length and the texture's size, a length of 0 or less or a NULL
// buffer nothing, and a tick without buffers or out values still hands the
// frame over.
TEST_P(VisualiserBounds, EachCopyKeepsToTheLengthAndTheTexture)
{
    ENGINE_TEST_HERE();
    const BoundsCase c = GetParam();
    start();
    vantic.set_visualizer(1, 1, 1, 0.5f);
    playTone(1125.0);
    ASSERT_TRUE(waitUntil(
        [&]
        {
            const Tick t = tick();
            return t.copiedFrequency() && t.copiedHistory();
        },
        30s))
        << "the spectrum arrives";
    sendPalette(fortyColours());
    sendLoudness(peakAtMinus20());

    Tick t;
    const auto buf = [&](std::vector<uint8_t>& b) { return c.buffers ? static_cast<void*>(b.data()) : nullptr; };
    t.result = vantic.tick_visualizer(buf(t.frequency), c.length, buf(t.history), c.length, buf(t.palette), c.length,
                                      buf(t.loudness), c.length, c.outs ? &t.crossfade : nullptr,
                                      c.outs ? &t.historyIndex : nullptr, c.outs ? &t.progress : nullptr);
    ASSERT_EQ(t.result, 1);
    const auto copied = [&](size_t size)
    { return c.buffers ? std::min(static_cast<size_t>(std::max(c.length, 0)), size) : 0; };
    EXPECT_TRUE(all(t.frequency, kUntouched, copied(kFrequencyBytes)));
    EXPECT_TRUE(all(t.history, kUntouched, copied(kHistoryBytes)));
    EXPECT_TRUE(all(t.palette, kUntouched, copied(kPaletteBytes)));
    EXPECT_TRUE(all(t.loudness, kUntouched, copied(kLoudnessBytes)));
    if (copied(kFrequencyBytes) >= 16)
    {
        EXPECT_FALSE(all(t.frequency, kUntouched, 0, copied(kFrequencyBytes)));
        EXPECT_FALSE(all(t.history, kUntouched, 0, copied(kHistoryBytes)));
    }
    const std::vector<uint8_t> palette{0, 0, 1, 0, 1, 2, 4, 0};
    EXPECT_TRUE(std::equal(t.palette.begin(),
                           t.palette.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(copied(kPaletteBytes), 8)),
                           palette.begin()));
    if (copied(kLoudnessBytes) >= 4 * kLoudPoint + 4)
    {
        EXPECT_EQ(pixel(t.loudness, kLoudPoint), kLoudestPixel);
    }
    if (c.outs)
    {
        EXPECT_NEAR(t.crossfade, 1 / 60.0, 1e-6);
        EXPECT_GE(t.historyIndex, 0);
        EXPECT_LE(t.historyIndex, 31);
        EXPECT_GE(t.progress, 0.0f);
        EXPECT_LE(t.progress, 100.0f);
    }

    // What the tick handed over, copied or not, is not handed over again.
    const Tick next = tick();
    EXPECT_EQ(next.result, 1);
    EXPECT_FALSE(next.copiedPalette());
    EXPECT_FALSE(next.copiedLoudness());
}

INSTANTIATE_TEST_SUITE_P(Lengths, VisualiserBounds,
                         testing::Values(BoundsCase{"Zero", true, 0, true}, BoundsCase{"Negative", true, -1, true},
                                         BoundsCase{"ThreeBytes", true, 3, false},
                                         BoundsCase{"AHundredThousand", true, kLarge, true},
                                         BoundsCase{"NullBuffers", false, kLarge, true},
                                         BoundsCase{"NullEverything", false, kLarge, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Threads --------------------------------------------------------------------

// The host ticks while a second thread sends palettes and loudness curves and
// a third queues tones and stops them (each stop resets the visualiser):
// nothing deadlocks, and the last palette sent arrives.
using VisualiserApiConcurrency = VisualiserApi;

TEST_F(VisualiserApiConcurrency, TicksAgainstSendsAndStops)
{
    ENGINE_TEST_HERE();
    start();
    vantic.set_visualizer(1, 1, 1, 0.5f);
    const std::string path =
        track("tone.flac", {ChannelSignal::tone(0.25, 1125.0), ChannelSignal::tone(0.25, 1125.0)}, 2.0);
    ASSERT_FALSE(path.empty());

    constexpr int kPalettes = 200;
    std::atomic<bool> sent{false}, stopped{false};
    std::thread sender(
        [&]
        {
            for (int i = 1; i <= kPalettes; ++i)
            {
                sendPalette(std::vector<int>(32, i));
                sendLoudness(std::vector<float>(128, -20.0f - static_cast<float>(i % 7)));
                std::this_thread::sleep_for(1ms);
            }
            sent = true;
        });
    std::thread transport(
        [&]
        {
            for (int i = 0; i < 6; ++i)
            {
                enqueue({.identifier = "t" + std::to_string(i), .endpoint = path});
                waitState([](const StateDoc& s) { return s.time > 0.1; }, 10s);
                vantic.stop();
            }
            stopped = true;
        });

    int lastSeen = 0;
    const double until = nowSeconds() + 60.0;
    while (nowSeconds() < until && !(sent && stopped && lastSeen == kPalettes))
    {
        const Tick t = tick();
        if (t.result == 1)
        {
            if (t.copiedPalette()) lastSeen = t.palette[2];
            // 0 when a curve came between the tick and the reading.
            EXPECT_GE(t.crossfade, 0.0f);
            EXPECT_LE(t.crossfade, 1.0f);
            EXPECT_GE(t.historyIndex, -1);
            EXPECT_LE(t.historyIndex, 31);
        }
        std::this_thread::sleep_for(2ms);
    }
    sender.join();
    transport.join();
    EXPECT_EQ(lastSeen, kPalettes) << "the last palette sent was delivered";
}

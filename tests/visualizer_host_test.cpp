// The visualiser host over a scripted spectrum feed: the packing of values
// into pixels, the palette and loudness textures with their one-step
// history, the crossfade, the band levels with their peaks, smoothing and
// history rows, and which changes a tick hands over.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Utils.h"
#include "VisualizerHost.h"

namespace
{
constexpr int kRate = 48000;
constexpr float kTopLevel = 61.0f / 86.0f / 1.5f; // a band at or above full scale
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The value a shader reads back from a packed pixel.
double decode(const uint8_t* p)
{
    return p[0] / 255.0 + p[1] / (255.0 * 255.0) + p[2] / (255.0 * 255.0 * 255.0) +
           p[3] / (255.0 * 255.0 * 255.0 * 255.0);
}

// Spectrum values as the player hands them out, a rate and a progress; it
// remembers what the host asked.
class ScriptedFeed : public VisualizerFeed
{
public:
    void set(std::vector<float> values, int rate = kRate)
    {
        std::lock_guard lock(m_mutex);
        m_values = std::move(values);
        m_rate = rate;
    }
    void setProgress(int progress) { m_progress = progress; }
    std::vector<bool> wanted()
    {
        std::lock_guard lock(m_mutex);
        return m_wanted;
    }

    void getLatestFrequencyValues(std::vector<float>& values, bool wanted) override
    {
        std::lock_guard lock(m_mutex);
        values = m_values;
        m_wanted.push_back(wanted);
    }
    int getLatestSampleRate() override
    {
        std::lock_guard lock(m_mutex);
        return m_rate;
    }
    int getLatestProgress() override { return m_progress.load(); }

private:
    std::mutex m_mutex;
    std::vector<float> m_values;
    int m_rate = kRate;
    std::vector<bool> m_wanted;
    std::atomic<int> m_progress{0};
};

std::vector<float> flat(float value)
{
    return std::vector<float>(256, value);
}

std::shared_ptr<Visualizer> settings(bool history, bool frequency, bool peaks, float smoothing = 1.0f)
{
    auto v = std::make_shared<Visualizer>();
    v->usesHistory = history;
    v->usesFrequency = frequency;
    v->usesPeaks = peaks;
    v->smoothing = smoothing;
    return v;
}

// One frame as the C interface takes it: the changed textures' bytes (empty
// when not handed over) and the values.
struct Frame
{
    bool produced = false;
    std::vector<uint8_t> frequency, history, palette, loudness;
    float crossfade = -1;
    int historyIndex = -2;
    int progress = -1;

    double frequencyValue(int pixel) const { return decode(&frequency.at(4 * static_cast<size_t>(pixel))); }
};

std::vector<uint8_t> bytesOf(std::shared_ptr<VisualizerTexture> texture)
{
    if (!texture) return {};
    return std::vector<uint8_t>(texture->data(), texture->data() + texture->size());
}

class VisualizerHostTest : public testing::Test
{
protected:
    Frame tick()
    {
        Frame f;
        f.produced = m_host.tick();
        if (f.produced)
        {
            f.frequency = bytesOf(m_host.frequencyTexture(false));
            f.history = bytesOf(m_host.frequencyHistoryTexture(false));
            f.palette = bytesOf(m_host.paletteTexture(false));
            f.loudness = bytesOf(m_host.loudnessTexture(false));
            f.crossfade = m_host.crossfade();
            f.historyIndex = m_host.historyIndex();
            f.progress = m_host.progress();
        }
        m_host.tickComplete();
        return f;
    }
    std::vector<uint8_t> palette() { return bytesOf(m_host.paletteTexture(true)); }
    std::vector<uint8_t> loudness() { return bytesOf(m_host.loudnessTexture(true)); }
    std::vector<uint8_t> frequency() { return bytesOf(m_host.frequencyTexture(true)); }
    std::vector<uint8_t> history() { return bytesOf(m_host.frequencyHistoryTexture(true)); }

    std::shared_ptr<ScriptedFeed> m_feed = std::make_shared<ScriptedFeed>();
    VisualizerHost m_host{m_feed};
};

bool allZero(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX)
{
    for (size_t i = from; i < std::min(to, bytes.size()); ++i)
        if (bytes[i] != 0) return false;
    return true;
}
} // namespace

// ---- Packing ----------------------------------------------------------------------

struct PackCase
{
    const char* name;
    float value;
    std::array<uint8_t, 4> bytes;
};

class TexturePixelPacking : public testing::TestWithParam<PackCase>
{
};

TEST_P(TexturePixelPacking, StoresBase255Digits)
{
    TexturePixel p;
    p.setFloat(GetParam().value);
    EXPECT_EQ((std::array<uint8_t, 4>{p.r, p.g, p.b, p.a}), GetParam().bytes);
}

// Out of [0, 1) a value is taken to the nearer end first: a negative float
// never wraps into a large byte, and 1 or more never reads back as 0.
INSTANTIATE_TEST_SUITE_P(
    Values, TexturePixelPacking,
    testing::Values(PackCase{"Zero", 0.0f, {0, 0, 0, 0}}, PackCase{"Half", 0.5f, {127, 127, 127, 127}},
                    PackCase{"Quarter", 0.25f, {63, 191, 63, 191}}, PackCase{"Negative", -0.25f, {0, 0, 0, 0}},
                    PackCase{"NegativeInfinity", -kInf, {0, 0, 0, 0}}, PackCase{"NaN", kNaN, {0, 0, 0, 0}},
                    PackCase{"One", 1.0f, {254, 254, 254, 0}}, PackCase{"AboveOne", 7.5f, {254, 254, 254, 0}},
                    PackCase{"Infinity", kInf, {254, 254, 254, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TexturePixelPacking, ReadsBackCloseToTheValue)
{
    for (float v : {0.1f, 0.3333f, 0.4729f, 0.818181f, 0.99f})
    {
        TexturePixel p;
        p.setFloat(v);
        const uint8_t bytes[4] = {p.r, p.g, p.b, p.a};
        EXPECT_NEAR(decode(bytes), v, 1e-6) << v;
    }
}

// ---- Before the settings -----------------------------------------------------------

TEST_F(VisualizerHostTest, NothingIsProducedBeforeTheSettings)
{
    m_feed->set(flat(10.0f));
    m_host.updatePalette(std::vector<int>(32, 0xff0000));
    m_host.updateLoudness({-20.0f, -10.0f});
    EXPECT_FALSE(tick().produced);
    EXPECT_TRUE(m_feed->wanted().empty()) << "the player is not asked without settings";

    // What was sent before is there once the settings come.
    m_host.setVisualizer(settings(false, true, false));
    const Frame f = tick();
    ASSERT_TRUE(f.produced);
    EXPECT_EQ(f.palette.size(), 512u);
    EXPECT_EQ(f.loudness.size(), 1024u);
    EXPECT_EQ(f.palette[0], 0xff);
}

// ---- Palette -------------------------------------------------------------------------

TEST_F(VisualizerHostTest, OneColourGives32BlackEntriesAndThePreviousPaletteMovesUp)
{
    m_host.setVisualizer(settings(false, false, false));
    std::vector<int> forty;
    for (int i = 0; i < 40; ++i) forty.push_back((i + 1) << 16 | (2 * i) << 8 | 0x80);
    m_host.updatePalette(forty);
    auto p = palette();
    ASSERT_EQ(p.size(), 512u);
    for (int j = 0; j < 32; ++j)
    {
        EXPECT_EQ(p[4 * j + 0], j + 1) << j;
        EXPECT_EQ(p[4 * j + 1], 2 * j) << j;
        EXPECT_EQ(p[4 * j + 2], 0x80) << j;
        EXPECT_EQ(p[4 * j + 3], 0) << "alpha of " << j;
    }
    EXPECT_TRUE(allZero(p, 128)) << "no previous palette yet, and pixels 64 on stay 0";

    // One colour cannot be resampled: 32 black entries; the forty moved up.
    const auto before = p;
    m_host.updatePalette({0x123456});
    p = palette();
    EXPECT_TRUE(allZero(p, 0, 128));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 128, p.begin() + 128));
    EXPECT_TRUE(allZero(p, 256));

    // Two colours: a gradient from the first to the last.
    m_host.updatePalette({0x000000, 0xff00ff});
    p = palette();
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[4 * 31 + 0], 255);
    EXPECT_EQ(p[4 * 31 + 1], 0);
    EXPECT_EQ(p[4 * 31 + 2], 255);
    EXPECT_GT(p[4 * 16 + 0], 100);
    EXPECT_LT(p[4 * 16 + 0], 155);
}

// ---- Loudness --------------------------------------------------------------------------

struct LoudnessCase
{
    const char* name;
    std::vector<float> lufs;
    // Expected processed points (index, value) and points that must be 0.
    std::vector<std::pair<size_t, float>> points;
    size_t size = 128;
};

class LoudnessCurve : public testing::TestWithParam<LoudnessCase>
{
};

TEST_P(LoudnessCurve, IsScaledToItsLoudestPoint)
{
    const auto& c = GetParam();
    const auto out = VisualizerHost::ProcessLoudnessData(c.lufs);
    ASSERT_EQ(out.size(), c.size);
    for (const auto& [index, value] : c.points) EXPECT_NEAR(out[index], value, 1e-4) << c.name << " point " << index;
    for (float v : out)
    {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 40.909088f + 1e-4f);
    }
}

namespace
{
std::vector<float> curve128(float quiet, size_t loudIndex, float loud)
{
    std::vector<float> v(128, quiet);
    v[loudIndex] = loud;
    return v;
}

std::vector<float> longCurve()
{
    // The loudest point lies past the first 128: it still sets the scale.
    std::vector<float> v(200, -20.0f);
    v[150] = -5.0f;
    return v;
}

// A point of -20 LUFS scaled against the loudest, as the texture holds it.
float relativeTo(float lufs, float loudest)
{
    auto f = [](float v) {
        const float c = (100.0f / 35.0f) * (std::max(v, -35.0f) + 35.0f);
        return c / 100.0f * 1.5f * c;
    };
    return f(lufs) * 40.909088f / f(loudest);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Curves, LoudnessCurve,
    testing::Values(
        LoudnessCase{"PeakAtMinus20", curve128(-30.0f, 7, -20.0f), {{7, 40.909088f}, {0, relativeTo(-30, -20)}}},
        LoudnessCase{"AllAtOrBelowMinus35", std::vector<float>(128, -40.0f), {{0, 0.0f}, {127, 0.0f}}},
        LoudnessCase{"OnePointGivesZeros", {-10.0f}, {{0, 0.0f}, {64, 0.0f}, {127, 0.0f}}},
        LoudnessCase{"TwoPointsAreResampled", {-35.0f, -20.0f}, {{0, 0.0f}, {127, 40.909088f}}},
        // A point that is not finite carries nothing: it is 0 at its place
        // and the others keep their scale.
        LoudnessCase{"NonFinitePointsAreSilent",
                     [] {
                         auto v = curve128(-30.0f, 7, -20.0f);
                         v[3] = kNaN;
                         v[4] = kInf;
                         v[5] = -kInf;
                         v[6] = 3e38f;
                         return v;
                     }(),
                     {{3, 0.0f}, {4, 0.0f}, {5, 0.0f}, {6, 0.0f}, {7, 40.909088f}, {8, relativeTo(-30, -20)}}},
        LoudnessCase{"LongerCurvesAreNotResampled", longCurve(), {{150, 40.909088f}, {0, relativeTo(-20, -5)}}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VisualizerHostTest, LoudnessCurveFillsTheCurrentHalfAndTheOldOneMovesUp)
{
    m_host.setVisualizer(settings(false, false, false));
    m_host.updateLoudness(curve128(-30.0f, 7, -20.0f));
    auto l = loudness();
    ASSERT_EQ(l.size(), 1024u);
    EXPECT_NEAR(decode(&l[4 * 7]), 40.909088 / 50, 1e-6) << "the loudest point packs as 0.818";
    EXPECT_EQ(l[4 * 7], 208) << "trunc(0.81818 * 255)";
    EXPECT_TRUE(allZero(l, 512)) << "no previous curve yet";

    const auto first = l;
    m_host.updateLoudness(std::vector<float>(128, -50.0f));
    l = loudness();
    EXPECT_TRUE(allZero(l, 0, 512));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 512, l.begin() + 512));

    // An empty curve changes no pixel (but starts a crossfade).
    const auto second = l;
    m_host.updateLoudness({});
    EXPECT_EQ(loudness(), second);
}

// ---- Crossfade -------------------------------------------------------------------------

TEST_F(VisualizerHostTest, CrossfadeRunsOver60TicksAndEndsAtOne)
{
    m_host.setVisualizer(settings(false, false, false));
    ASSERT_TRUE(tick().produced); // the settings' palette and loudness
    ASSERT_FALSE(tick().produced);
    EXPECT_EQ(m_host.crossfade(), 1.0f) << "none runs";

    m_host.updateLoudness({-20.0f, -10.0f});
    EXPECT_EQ(m_host.crossfade(), 0.0f) << "started, not advanced";
    for (int i = 1; i <= 60; ++i)
    {
        const Frame f = tick();
        ASSERT_TRUE(f.produced) << i;
        EXPECT_FLOAT_EQ(f.crossfade, i / 60.0f) << i;
        EXPECT_EQ(f.loudness.empty(), i != 1 && i != 31) << "each curve is copied once, in the tick after it, " << i;
        // A curve sent while one runs does not start it over.
        if (i == 30) m_host.updateLoudness({-20.0f, -10.0f});
    }
    const Frame last = tick();
    ASSERT_TRUE(last.produced) << "the 61st tick reports the end";
    EXPECT_EQ(last.crossfade, 1.0f);
    EXPECT_FALSE(tick().produced);
}

// ---- Spectrum ---------------------------------------------------------------------------

TEST_F(VisualizerHostTest, APeakHoldsOneFrameThenFallsAndSmoothingFollowsIt)
{
    // Smoothing 1: the smoothed level is the peak-held level.
    m_host.setVisualizer(settings(false, true, false, 1.0f));
    m_feed->set(flat(10.0f)); // every band at full scale
    Frame f = tick();
    ASSERT_TRUE(f.produced);
    ASSERT_EQ(f.frequency.size(), 512u);
    EXPECT_NEAR(f.frequencyValue(0), kTopLevel, 1e-6);
    EXPECT_NEAR(f.frequencyValue(63), kTopLevel, 1e-6);

    m_feed->set(flat(0.0f));
    const std::vector<double> expected{kTopLevel, kTopLevel - 0.4, 0.0, 0.0};
    for (double e : expected)
    {
        f = tick();
        ASSERT_TRUE(f.produced);
        EXPECT_NEAR(f.frequencyValue(10), e, 1e-6);
    }

    // Smoothing 0.5 halves the way to the level each frame.
    m_host.setVisualizer(settings(false, true, false, 0.5f));
    m_feed->set(flat(10.0f));
    EXPECT_NEAR(tick().frequencyValue(20), kTopLevel / 2, 1e-6);
    EXPECT_NEAR(tick().frequencyValue(20), kTopLevel * 3 / 4, 1e-6);
}

// A weight outside [0, 1] is taken to the nearer end, so the smoothed level
// never leaves the band scale or goes below 0 (which the pixels could not
// hold).
struct SmoothingCase
{
    const char* name;
    float smoothing;
    double afterOne; // the smoothed level after one frame at full scale
};

class SmoothingWeight : public VisualizerHostTest, public testing::WithParamInterface<SmoothingCase>
{
};

TEST_P(SmoothingWeight, IsKeptWithinZeroAndOne)
{
    m_host.setVisualizer(settings(true, true, true, GetParam().smoothing));
    m_feed->set(flat(10.0f));
    for (int i = 0; i < 3; ++i)
    {
        const Frame f = tick();
        ASSERT_TRUE(f.produced);
        for (int band = 0; band < 64; ++band) ASSERT_LE(f.frequencyValue(band), kTopLevel + 1e-6) << band;
        if (i == 0)
        {
            EXPECT_NEAR(f.frequencyValue(5), GetParam().afterOne, 1e-6);
        }
    }
    m_feed->set(flat(0.0f));
    for (int i = 0; i < 5; ++i)
    {
        const Frame f = tick();
        for (int band = 0; band < 64; ++band) ASSERT_LE(f.frequencyValue(band), kTopLevel + 1e-6) << band;
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, SmoothingWeight,
                         testing::Values(SmoothingCase{"Two", 2.0f, kTopLevel},
                                         SmoothingCase{"Infinite", kInf, kTopLevel},
                                         SmoothingCase{"Negative", -1.0f, 0.0},
                                         SmoothingCase{"NaNIsTheDefault", kNaN, 0.3 * kTopLevel}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VisualizerHostTest, TheBandOfASpectrumPeakLightsUp)
{
    m_host.setVisualizer(settings(false, true, false));
    // Bin 40 of 256 at 48000 Hz is 3750 Hz; the band reduction says where it
    // lands among the 64 bands.
    std::vector<float> spectrum(256, 0.0f);
    spectrum[40] = 0.3f;
    std::vector<float> bands(64, 0.0f);
    Utils::ProcessFrequencyData(spectrum, bands, kRate);
    const size_t band = std::max_element(bands.begin(), bands.end()) - bands.begin();
    ASSERT_GT(bands[band], 0.0f);

    m_feed->set(spectrum);
    const Frame f = tick();
    for (int j = 0; j < 64; ++j)
    {
        if (static_cast<size_t>(j) == band)
            EXPECT_NEAR(f.frequencyValue(j), bands[band], 1e-6);
        else
            EXPECT_EQ(f.frequencyValue(j), 0.0) << j;
    }
}

TEST_F(VisualizerHostTest, SlowPeaksFollowOnlyWhileWanted)
{
    m_host.setVisualizer(settings(false, true, true, 1.0f));
    m_feed->set(flat(10.0f));
    tick();
    m_feed->set(flat(0.0f));
    Frame f;
    for (int i = 0; i < 4; ++i) f = tick();
    // The smoothed level fell to 0; its slow peak falls slowly.
    EXPECT_EQ(f.frequencyValue(3), 0.0);
    const double slow = f.frequencyValue(64 + 3);
    EXPECT_GT(slow, kTopLevel - 0.01);

    // Without peaks the second half keeps what it had.
    m_host.setVisualizer(settings(false, true, false, 1.0f));
    for (int i = 0; i < 5; ++i) f = tick();
    EXPECT_EQ(f.frequencyValue(64 + 3), slow);

    // A stop clears the spectrum state, the slow peaks too.
    m_host.reset();
    EXPECT_TRUE(allZero(frequency()));
    f = tick();
    EXPECT_TRUE(allZero(f.frequency));
}

TEST_F(VisualizerHostTest, HistoryWritesOneRowEverySecondTickAndWraps)
{
    m_host.setVisualizer(settings(true, false, false, 1.0f));
    EXPECT_EQ(m_host.historyIndex(), -1);
    m_feed->set(flat(10.0f));
    std::vector<int> rows;
    for (int t = 1; t <= 66; ++t)
    {
        const Frame f = tick();
        ASSERT_TRUE(f.produced);
        EXPECT_EQ(f.history.size(), 8192u) << "handed over every tick";
        rows.push_back(f.historyIndex);
    }
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 0);
    EXPECT_EQ(rows[2], 1);
    EXPECT_EQ(rows[4], 2);
    EXPECT_EQ(rows[62], 31);
    EXPECT_EQ(rows[64], 0) << "tick 65 wraps to row 0";
    const auto h = history();
    EXPECT_NEAR(decode(&h[4 * (64 * 5 + 7)]), kTopLevel, 1e-6);

    // A stop clears the history; the first tick after it writes row 0.
    m_host.reset();
    EXPECT_EQ(m_host.historyIndex(), -1);
    EXPECT_TRUE(allZero(history()));
    EXPECT_EQ(tick().historyIndex, 0);

    // Settings without history drop it.
    m_host.setVisualizer(settings(false, true, false));
    EXPECT_EQ(m_host.historyIndex(), -1);
    EXPECT_TRUE(allZero(history()));
}

TEST_F(VisualizerHostTest, NoSpectrumOrARateOfZeroOrLessChangesNothing)
{
    m_host.setVisualizer(settings(true, true, true));
    tick(); // the settings' palette and loudness
    for (const auto& [values, rate] :
         std::vector<std::pair<std::vector<float>, int>>{{{}, kRate}, {flat(10.0f), 0}, {flat(10.0f), -48000}})
    {
        m_feed->set(values, rate);
        const Frame f = tick();
        EXPECT_FALSE(f.produced) << values.size() << " values at " << rate;
        EXPECT_EQ(m_host.historyIndex(), -1) << "no history step";
    }
    EXPECT_TRUE(allZero(frequency()));
}

TEST_F(VisualizerHostTest, ThePlayerIsAskedForSpectrumOnlyWhenTheSettingsUseIt)
{
    m_host.setVisualizer(settings(false, false, false));
    tick();
    m_host.setVisualizer(settings(false, false, true));
    tick();
    EXPECT_EQ(m_feed->wanted(), (std::vector<bool>{false, true}));
}

TEST_F(VisualizerHostTest, ProgressIsHandedOverWhenItChanges)
{
    m_host.setVisualizer(settings(false, false, false));
    tick();
    m_feed->setProgress(42);
    Frame f = tick();
    ASSERT_TRUE(f.produced);
    EXPECT_EQ(f.progress, 42);
    EXPECT_FALSE(tick().produced) << "unchanged";
}

// ---- What a tick hands over ---------------------------------------------------------------

// A change that comes after its texture was copied, before the tick ends, is
// not lost with the end of the tick: the next tick hands it over.
TEST_F(VisualizerHostTest, AChangeAfterTheCopyIsDeliveredByTheNextTick)
{
    m_host.setVisualizer(settings(false, false, false));
    ASSERT_TRUE(m_host.tick());
    EXPECT_FALSE(bytesOf(m_host.paletteTexture(false)).empty());
    EXPECT_FALSE(bytesOf(m_host.loudnessTexture(false)).empty());
    m_host.updatePalette(std::vector<int>(32, 0x00ff00)); // between the copy and the end
    m_host.tickComplete();

    ASSERT_TRUE(m_host.tick());
    const auto p = bytesOf(m_host.paletteTexture(false));
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(p[1], 0xff);
    EXPECT_TRUE(bytesOf(m_host.loudnessTexture(false)).empty()) << "the loudness was delivered already";
    m_host.tickComplete();
    EXPECT_FALSE(m_host.tick());
    m_host.tickComplete();

    // A texture not taken in a produced tick stays marked too.
    m_host.updateLoudness({-20.0f, -10.0f});
    ASSERT_TRUE(m_host.tick());
    m_host.tickComplete();
    ASSERT_TRUE(m_host.tick());
    EXPECT_FALSE(bytesOf(m_host.loudnessTexture(false)).empty());
    m_host.tickComplete();
}

// ---- Threads ---------------------------------------------------------------------------------

// Ticks on the host's thread against palettes and loudness curves sent from
// two others and stops from a third: every palette sent arrives, the last
// one last, and the counters stay consistent.
TEST(VisualizerHostConcurrencyTest, TicksAgainstSendsAndStops)
{
    auto feed = std::make_shared<ScriptedFeed>();
    feed->set(flat(1.0f));
    VisualizerHost host(feed);
    host.setVisualizer(settings(true, true, true, 0.5f));

    constexpr int kPalettes = 300;
    std::atomic<bool> done{false};
    std::thread palettes([&] {
        for (int i = 1; i <= kPalettes; ++i) host.updatePalette(std::vector<int>(32, i));
    });
    std::thread curves([&] {
        for (int i = 0; i < 300; ++i) host.updateLoudness(std::vector<float>(128, -20.0f - static_cast<float>(i % 10)));
    });
    std::thread stops([&] {
        while (!done.load())
        {
            host.reset();
            std::this_thread::yield();
        }
    });

    int lastSeen = 0;
    int ticks = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until)
    {
        const bool produced = host.tick();
        if (produced)
        {
            if (auto p = host.paletteTexture(false))
            {
                const uint8_t* d = p->data();
                const int seen = d[1] << 8 | d[2];
                EXPECT_GE(seen, lastSeen) << "palettes arrive in order";
                lastSeen = seen;
            }
            const float crossfade = host.crossfade();
            EXPECT_GE(crossfade, 0.0f);
            EXPECT_LE(crossfade, 1.0f);
            const int row = host.historyIndex();
            EXPECT_GE(row, -1);
            EXPECT_LT(row, 32);
        }
        host.tickComplete();
        ++ticks;
        if (lastSeen == kPalettes && ticks > 1000) break;
    }
    palettes.join();
    curves.join();
    done = true;
    stops.join();
    EXPECT_EQ(lastSeen, kPalettes) << "the last palette sent was delivered";
}

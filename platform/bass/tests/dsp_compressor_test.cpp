/*
 * Drives a compressor with 1 kHz sines and compares the resulting peak levels, in dB, with the
 * levels its parameters predict. Parameters go in through setParameters before any audio, and
 * process then rewrites the sine in place. The compressor carries its gain from one process call
 * to the next, so tests use a fresh instance where an earlier run would colour the result and keep
 * the same one where the carry-over is what they measure.
 */
#include "dsp/Compressor.h"
#include "bass_fx.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <limits>

using namespace bassimpl;
using dsptest::sine;

namespace {

constexpr int kRate = 48000;

// Peak level in dB of channel `channel` over the last 200 ms of one second
// of a 1 kHz sine at `inputDb` through the compressor.
double settledPeakDb(Compressor& c, double inputDb, int channels = 2, int channel = 0)
{
    const int frames = kRate;
    // 0 dB is amplitude 1.0, so -20 dB gives 0.1.
    auto data = sine(1000, kRate, frames, channels, std::pow(10.0, inputDb / 20.0));
    // Blocks of 512 make the level depend on state kept across calls; the last block holds the
    // remaining 384 frames.
    for (int at = 0; at < frames; at += 512) {
        int n = std::min(512, frames - at);
        c.process(data.data() + static_cast<size_t>(at) * channels, n, channels, kRate);
    }
    return dsptest::toDb(dsptest::peak(data, channels, channel, frames - kRate / 5, frames));
}

} // namespace

TEST(CompressorTest, LowersALoudSineByTheRatio)
{
    struct Case
    {
        const char* name;
        BASS_BFX_COMPRESSOR2 params;
        double inputDb;
        double expectedDb;
    };
    // Third case: -24 + (-6 + 24) / 2.5 + 9 = -7.8. The formula holds only above the threshold;
    // below it the level just gains the first field, as in -30 + 3 = -27.
    const Case cases[] = {
        // threshold + (level - threshold) / ratio + gain
        {"4:1 at -20 dB", {0, -20, 4, 5, 100, BASS_BFX_CHANALL}, 0.0, -15.0},
        {"limiter", {0, -1, 10, 5, 100, BASS_BFX_CHANALL}, 0.0, -0.9},
        {"boost with make-up gain", {9, -24, 2.5f, 2, 12, BASS_BFX_CHANALL}, -6.0, -7.8},
        {"below threshold only the gain", {3, -20, 4, 5, 100, BASS_BFX_CHANALL}, -30.0, -27.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Compressor comp;
        ASSERT_TRUE(comp.setParameters(&c.params));
        EXPECT_NEAR(settledPeakDb(comp, c.inputDb), c.expectedDb, 0.5);
    }
}

TEST(CompressorTest, AttackCatchesUpAndReleaseLetsGo)
{
    Compressor comp;
    BASS_BFX_COMPRESSOR2 p{0, -20, 4, 5, 100, BASS_BFX_CHANALL};
    ASSERT_TRUE(comp.setParameters(&p));
    const int channels = 1;
    // 100 ms loud, then 1 s quiet.
    auto loud = sine(1000, kRate, kRate / 10, channels, 1.0);
    comp.process(loud.data(), kRate / 10, channels, kRate);
    // 48 frames are one whole cycle, so the window is sure to contain a crest.
    double firstMs = dsptest::toDb(dsptest::peak(loud, channels, 0, 0, kRate / 1000));
    double lastMs = dsptest::toDb(dsptest::peak(loud, channels, 0, kRate / 10 - kRate / 100, kRate / 10));
    EXPECT_GT(firstMs, -3.0); // the attack has not caught up yet
    EXPECT_NEAR(lastMs, -15.0, 0.5);

    auto quiet = sine(1000, kRate, kRate, channels, 0.01); // -40 dB
    comp.process(quiet.data(), kRate, channels, kRate);
    // The same instance still holds about 15 dB of reduction from the loud part, so -40 dB starts
    // near -55 and recovers as the release runs.
    EXPECT_LT(dsptest::toDb(dsptest::peak(quiet, channels, 0, 0, kRate / 100)), -50.0);
    EXPECT_NEAR(dsptest::toDb(dsptest::peak(quiet, channels, 0, kRate - kRate / 10, kRate)), -40.0, 0.2);
}

TEST(CompressorTest, OnlySelectedChannelsAreCompressed)
{
    Compressor comp;
    BASS_BFX_COMPRESSOR2 p{0, -20, 4, 5, 100, 2}; // channel 1 only
    ASSERT_TRUE(comp.setParameters(&p));
    // A second instance keeps the first measurement's gain reduction out of this one.
    Compressor second;
    ASSERT_TRUE(second.setParameters(&p));
    EXPECT_NEAR(settledPeakDb(comp, 0.0, 2, 1), -15.0, 0.5);
    EXPECT_NEAR(settledPeakDb(second, 0.0, 2, 0), 0.0, 0.01);
}

TEST(CompressorTest, BadParametersAreRefusedAndNotApplied)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each entry spoils one field of an otherwise valid set: non-finite values, a ratio below 1, a
    // negative attack, an empty channel mask, a threshold above 0 dB.
    const BASS_BFX_COMPRESSOR2 bad[] = {
        {nan, -20, 4, 5, 100, -1}, {0, inf, 4, 5, 100, -1}, {0, -20, nan, 5, 100, -1},
        {0, -20, 0.5f, 5, 100, -1}, {0, -20, 4, -1, 100, -1}, {0, -20, 4, 5, -inf, -1},
        {0, -20, 4, 5, 100, 0},     {0, 20, 4, 5, 100, -1},
    };
    for (const auto& p : bad) {
        Compressor comp;
        BASS_BFX_COMPRESSOR2 good{0, -20, 4, 5, 100, BASS_BFX_CHANALL};
        ASSERT_TRUE(comp.setParameters(&good));
        EXPECT_FALSE(comp.setParameters(&p));
        BASS_BFX_COMPRESSOR2 read{};
        ASSERT_TRUE(comp.getParameters(&read));
        EXPECT_EQ(read.fThreshold, -20.0f);
        EXPECT_EQ(read.fRatio, 4.0f);
        // Reading back shows only the stored values; the settled level shows that processing still
        // follows the good set.
        EXPECT_NEAR(settledPeakDb(comp, 0.0), -15.0, 0.5);
    }
}

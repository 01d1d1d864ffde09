#include "dsp/PeakEq.h"
#include "bass_fx.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace bassimpl;
using dsptest::sine;

namespace {

constexpr int kRate = 48000;

BASS_BFX_PEAKEQ band(int index, float centre, float gain, float q = 1.41f, float bandwidth = 0.0f,
                     int channel = BASS_BFX_CHANALL)
{
    return BASS_BFX_PEAKEQ{index, bandwidth, q, centre, gain, channel};
}

// Gain in dB that the equaliser gives a steady sine on channel 0, measured
// after the filter has settled.
double measuredGain(PeakEq& eq, double frequency, int channels = 2)
{
    const int frames = kRate / 2;
    auto in = sine(frequency, kRate, frames, channels, 0.25);
    auto out = in;
    eq.process(out.data(), frames, channels, kRate);
    int from = frames / 2;
    return dsptest::toDb(dsptest::rms(out, channels, 0, from, frames) /
                         dsptest::rms(in, channels, 0, from, frames));
}

} // namespace

TEST(PeakEqTest, BandResponseAtCentreAndTwoOctavesAway)
{
    struct Case
    {
        const char* name;
        float q;
        float bandwidth;
    };
    for (const Case& c : {Case{"by Q", 1.41f, 0.0f}, Case{"by bandwidth", 0.0f, 1.0f}}) {
        SCOPED_TRACE(c.name);
        for (double f : {1000.0, 250.0, 4000.0}) {
            PeakEq eq; // fresh history per measurement
            auto p = band(0, 1000, 6, c.q, c.bandwidth);
            ASSERT_TRUE(eq.setParameters(&p));
            double gain = measuredGain(eq, f);
            EXPECT_NEAR(gain, f == 1000.0 ? 6.0 : 0.0, 0.5) << f;
        }
    }
}

TEST(PeakEqTest, BandsAddUpAndBandsInBetweenStayFlat)
{
    PeakEq eq;
    auto low = band(0, 100, -6);
    auto high = band(3, 8000, 4);
    ASSERT_TRUE(eq.setParameters(&low));
    ASSERT_TRUE(eq.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq, 100), -6.0, 0.5);
    PeakEq eq2;
    ASSERT_TRUE(eq2.setParameters(&low));
    ASSERT_TRUE(eq2.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq2, 8000), 4.0, 0.5);
    PeakEq eq3;
    ASSERT_TRUE(eq3.setParameters(&low));
    ASSERT_TRUE(eq3.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq3, 1000), 0.0, 0.5);

    BASS_BFX_PEAKEQ read{};
    read.lBand = 1;
    EXPECT_FALSE(eq.getParameters(&read)); // never set
    read.lBand = 3;
    ASSERT_TRUE(eq.getParameters(&read));
    EXPECT_EQ(read.fCenter, 8000.0f);
    EXPECT_EQ(read.fGain, 4.0f);
}

TEST(PeakEqTest, ChannelMaskLeavesOtherChannelsUntouched)
{
    PeakEq eq;
    auto left = band(0, 1000, 6, 1.41f, 0.0f, 1); // channel 0 only
    ASSERT_TRUE(eq.setParameters(&left));
    auto in = sine(1000, kRate, 4800, 2, 0.5);
    auto out = in;
    eq.process(out.data(), 4800, 2, kRate);
    bool rightSame = true, leftChanged = false;
    for (int i = 0; i < 4800; ++i) {
        rightSame = rightSame && out[i * 2 + 1] == in[i * 2 + 1];
        leftChanged = leftChanged || out[i * 2] != in[i * 2];
    }
    EXPECT_TRUE(rightSame);
    EXPECT_TRUE(leftChanged);
}

TEST(PeakEqTest, SettingABandWhilePlayingKeepsItsHistory)
{
    // Two equalisers fed the same blocks; one has its band set again (same
    // values) half-way. Kept history gives bit-identical output; a reset
    // would restart the filter mid-signal (a click).
    const int block = 480;
    const int channels = 2;
    auto a = sine(1000, kRate, block * 40, channels, 0.25);
    auto b = a;
    PeakEq eqA, eqB;
    auto boosted = band(0, 1000, 6);
    ASSERT_TRUE(eqA.setParameters(&boosted));
    ASSERT_TRUE(eqB.setParameters(&boosted));
    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            ASSERT_TRUE(eqB.setParameters(&boosted));
        }
        eqA.process(a.data() + i * block * channels, block, channels, kRate);
        eqB.process(b.data() + i * block * channels, block, channels, kRate);
    }
    EXPECT_EQ(a, b);

    // A real change takes effect while the history carries on.
    auto cut = band(0, 1000, -6);
    ASSERT_TRUE(eqB.setParameters(&cut));
    EXPECT_NEAR(measuredGain(eqB, 1000), -6.0, 0.5);
}

TEST(PeakEqTest, BadParametersAreRefusedAndNotApplied)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        BASS_BFX_PEAKEQ p;
    };
    const Case cases[] = {
        {"NaN gain", band(0, 1000, nan)},
        {"infinite centre", band(0, inf, 6)},
        {"NaN Q", band(0, 1000, 6, nan)},
        {"zero Q without bandwidth", band(0, 1000, 6, 0.0f)},
        {"negative bandwidth", band(0, 1000, 6, 1.41f, -1.0f)},
        {"zero centre", band(0, 0, 6)},
        {"negative band", band(-1, 1000, 6)},
        {"band beyond range", band(PeakEq::kMaxBands, 1000, 6)},
        {"empty channel mask", band(0, 1000, 6, 1.41f, 0.0f, 0)},
        {"gain out of range", band(0, 1000, 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeakEq eq;
        auto good = band(0, 1000, 6);
        ASSERT_TRUE(eq.setParameters(&good));
        EXPECT_FALSE(eq.setParameters(&c.p));
        BASS_BFX_PEAKEQ read{};
        ASSERT_TRUE(eq.getParameters(&read));
        EXPECT_EQ(read.fGain, 6.0f);
        EXPECT_EQ(read.fCenter, 1000.0f);
        EXPECT_NEAR(measuredGain(eq, 1000), 6.0, 0.5);
    }
    PeakEq eq;
    EXPECT_FALSE(eq.setParameters(nullptr));
}

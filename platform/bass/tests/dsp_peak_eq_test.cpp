/*
 * Drives the peaking equaliser directly with generated sines, without a channel or an effect
 * chain. Bands are set through setParameters, process then filters interleaved samples in place,
 * and the result is compared with the untouched input or with a second equaliser. Filter history
 * lives in each PeakEq and carries on from one process call to the next, so tests use a new object
 * where earlier audio must not count and the same one where continuity is the point.
 */
#include "dsp/PeakEq.h"
#include "bass_fx.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace bassimpl;
using dsptest::sine;

namespace {

constexpr int kRate = 48000;

// The arguments are not in the order of the struct: centre and gain come early and Q comes before
// bandwidth. The default bandwidth of 0 leaves the width of the band to Q.
BASS_BFX_PEAKEQ band(int index, float centre, float gain, float q = 1.41f, float bandwidth = 0.0f,
                     int channel = BASS_BFX_CHANALL)
{
    return BASS_BFX_PEAKEQ{index, bandwidth, q, centre, gain, channel};
}

// Gain in dB that the equaliser gives a steady sine on channel 0, measured
// after the filter has settled.
double measuredGain(PeakEq& eq, double frequency, int channels = 2)
{
    // Half a second is 24000 frames; the first 12000 let the filter settle and only the rest is
    // measured.
    const int frames = kRate / 2;
    auto in = sine(frequency, kRate, frames, channels, 0.25);
    auto out = in;
    // Works in place on the copy, so the input stays available as the reference level.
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
    // A Q of 1.41 and a bandwidth of one octave describe nearly the same width, so both rows share
    // their expected gains. The second row also shows that a Q of 0 is accepted when a bandwidth
    // is given.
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
    // Band 3 is set while 1 and 2 stay unset: bands may be used with gaps between them.
    auto high = band(3, 8000, 4);
    ASSERT_TRUE(eq.setParameters(&low));
    ASSERT_TRUE(eq.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq, 100), -6.0, 0.5);
    // A new equaliser with the same bands, so the 100 Hz signal still in the first one's history
    // cannot leak into this measurement.
    PeakEq eq2;
    ASSERT_TRUE(eq2.setParameters(&low));
    ASSERT_TRUE(eq2.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq2, 8000), 4.0, 0.5);
    PeakEq eq3;
    ASSERT_TRUE(eq3.setParameters(&low));
    ASSERT_TRUE(eq3.setParameters(&high));
    EXPECT_NEAR(measuredGain(eq3, 1000), 0.0, 0.5);

    BASS_BFX_PEAKEQ read{};
    // lBand is an input here: it selects the band to read, and the call fills in the rest.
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
        // Compared exactly, not within a tolerance: the masked channel must bypass the band, since
        // even a rounding difference would count as a change.
        rightSame = rightSame && out[i * 2 + 1] == in[i * 2 + 1];
        // One differing sample is enough. This guards against passing merely because the filter
        // did nothing at all.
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
        // Half-way, after 9600 of the 19200 frames, when the filter holds real history that a
        // reset would lose.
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
    // The measurement discards its first half, so the passage from +6 to -6 dB does not count.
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
    // Each entry is the good band with one value spoiled, so a failing row points to a single
    // check.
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
        // An accepted band goes in first, so that a refused call has something it could damage.
        auto good = band(0, 1000, 6);
        ASSERT_TRUE(eq.setParameters(&good));
        EXPECT_FALSE(eq.setParameters(&c.p));
        BASS_BFX_PEAKEQ read{};
        ASSERT_TRUE(eq.getParameters(&read));
        EXPECT_EQ(read.fGain, 6.0f);
        EXPECT_EQ(read.fCenter, 1000.0f);
        // The stored values alone would not show whether the running filter had changed, so its
        // gain is measured as well.
        EXPECT_NEAR(measuredGain(eq, 1000), 6.0, 0.5);
    }
    PeakEq eq;
    // A null pointer is refused and not read.
    EXPECT_FALSE(eq.setParameters(nullptr));
}

// Stereo blocks run both channels of a band together, two bands at a time:
// the output is the same, to the bit, as each channel run alone through the
// bands that act on it, over blocks of any size (the histories carry on).
struct StereoCase
{
    // Also becomes part of the gtest test name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::vector<BASS_BFX_PEAKEQ> bands;
};

class PeakEqStereoTest : public ::testing::TestWithParam<StereoCase>
{
};

TEST_P(PeakEqStereoTest, BothChannelsTogetherGiveWhatEachAloneGives)
{
    const std::vector<BASS_BFX_PEAKEQ>& bands = GetParam().bands;
    const int frames = 9000;
    auto left = sine(700, kRate, frames, 1, 0.3);
    auto right = sine(3100, kRate, frames, 1, 0.2);
    std::vector<float> stereo(2 * frames);
    for (int i = 0; i < frames; ++i) {
        // Adds a small repeatable ripple of at most 0.05 to the left channel: for i = 1 the
        // remainder is 14, which gives 0.05 * 6 / 8 = 0.0375. With different content in the two
        // channels, mixing them up would show.
        stereo[2 * i] = left[i] + 0.05f * static_cast<float>((i * 7919) % 17 - 8) / 8;
        stereo[2 * i + 1] = right[i];
    }
    // Copied out before any filtering, because process overwrites the stereo buffer.
    std::vector<float> alone[2] = {std::vector<float>(frames), std::vector<float>(frames)};
    for (int i = 0; i < frames; ++i) {
        alone[0][i] = stereo[2 * i];
        alone[1][i] = stereo[2 * i + 1];
    }

    PeakEq both;
    PeakEq each[2];
    for (const BASS_BFX_PEAKEQ& b : bands) {
        ASSERT_TRUE(both.setParameters(&b));
        for (int ch = 0; ch < 2; ++ch) {
            // The same band on a mono stream where it acts on this channel;
            // left unset (flat) where it does not.
            if (b.lChannel != BASS_BFX_CHANALL && !((b.lChannel >> ch) & 1))
                continue;
            // A mono stream has only channel 0, so a mask for the right channel would miss it. The
            // mask is widened once it is known that the band acts on this channel.
            BASS_BFX_PEAKEQ mono = b;
            mono.lChannel = BASS_BFX_CHANALL;
            ASSERT_TRUE(each[ch].setParameters(&mono));
        }
    }
    int start = 0;
    // The first five blocks add up to 3999 frames; the last entry is cut by std::min to the
    // remaining 5001.
    for (int block : {480, 7, 1200, 1, 2311, frames}) {
        const int n = std::min(block, frames - start);
        both.process(stereo.data() + 2 * start, n, 2, kRate);
        for (int ch = 0; ch < 2; ++ch)
            each[ch].process(alone[ch].data() + start, n, 1, kRate);
        start += n;
    }

    // ASSERT stops at the first difference, which is where the outputs part; later frames would
    // differ too, because the error stays in the history.
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(stereo[2 * i], alone[0][i]) << "left, frame " << i;
        ASSERT_EQ(stereo[2 * i + 1], alone[1][i]) << "right, frame " << i;
    }
}

// One and three bands leave a band without a partner when they are taken in twos; two and ten
// divide evenly. In the last case the left channel passes through four bands and the right through
// three.
INSTANTIATE_TEST_SUITE_P(
    Bands, PeakEqStereoTest,
    ::testing::Values(StereoCase{"OneBand", {band(0, 1000, 6)}},
                      StereoCase{"TwoBands", {band(0, 100, 3), band(1, 4000, -4)}},
                      StereoCase{"ThreeBands", {band(0, 100, 3), band(1, 1000, -2), band(2, 8000, 4)}},
                      StereoCase{"TenBands",
                                 {band(0, 31, 3), band(1, 62, 2), band(2, 125, 1), band(3, 250, 0.5f),
                                  band(4, 500, -1), band(5, 1000, -2), band(6, 2000, 1), band(7, 4000, 2),
                                  band(8, 8000, 3), band(9, 16000, 1)}},
                      StereoCase{"ALeftOnlyBandBetween",
                                 {band(0, 200, 4), band(1, 1000, 5, 1.41f, 0.0f, 1), band(2, 3000, -3),
                                  band(3, 6000, 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

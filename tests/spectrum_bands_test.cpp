// Spectrum values folded into weighted bands, the noise weighting, and
// linear resampling of value lists.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "Utils.h"

namespace
{
constexpr float kTopLevel = 61.0f / 86.0f / 1.5f;

std::vector<float> impulse(size_t bin, float value = 1.0f, size_t size = 256)
{
    std::vector<float> spectrum(size, 0.0f);
    spectrum[bin] = value;
    return spectrum;
}

std::set<size_t> litBands(const std::vector<float>& bands)
{
    std::set<size_t> lit;
    for (size_t j = 0; j < bands.size(); ++j)
        if (bands[j] > 0.0f) lit.insert(j);
    return lit;
}
} // namespace

TEST(Interpolate, ResamplesLinearlyKeepingBothEnds)
{
    EXPECT_EQ(Utils::Interpolate({0.0f, 10.0f}, 5), (std::vector<float>{0.0f, 2.5f, 5.0f, 7.5f, 10.0f}));
    EXPECT_EQ(Utils::Interpolate({1.0f, 3.0f, 2.0f}, 3), (std::vector<float>{1.0f, 3.0f, 2.0f}));
    // Shrinking: step 2 lands on every other input.
    EXPECT_EQ(Utils::Interpolate({0.0f, 1.0f, 4.0f, 9.0f, 16.0f}, 3), (std::vector<float>{0.0f, 4.0f, 16.0f}));
    EXPECT_EQ(Utils::Interpolate({2.0f, 8.0f}, 2), (std::vector<float>{2.0f, 8.0f}));
}

TEST(Interpolate, DegenerateSizes)
{
    // Fewer than two values: all zeros.
    EXPECT_EQ(Utils::Interpolate({7.0f}, 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(Utils::Interpolate({}, 3), std::vector<float>(3, 0.0f));
    // A single output point is the last value; no division by zero.
    EXPECT_EQ(Utils::Interpolate({1.0f, 2.0f, 3.0f}, 1), std::vector<float>{3.0f});
    EXPECT_EQ(Utils::Interpolate({7.0f}, 1), std::vector<float>{0.0f});
    EXPECT_TRUE(Utils::Interpolate({1.0f, 2.0f}, 0).empty());
    EXPECT_TRUE(Utils::Interpolate({1.0f, 2.0f}, -4).empty());
}

TEST(Interpolate, LongOutputStaysInsideTheInput)
{
    const std::vector<float> values{0.0f, 1.0f, 2.0f};
    const auto out = Utils::Interpolate(values, 100001);
    ASSERT_EQ(out.size(), 100001u);
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 2.0f);
    for (size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]) << i;
}

// The published noise weighting table (dB relative to 1 kHz).
struct WeightingRow
{
    int frequency;
    double db;
};

class MWeighting : public testing::TestWithParam<WeightingRow>
{
};

TEST_P(MWeighting, MatchesThePublishedTable)
{
    const auto row = GetParam();
    const double db = 20.0 * std::log10(Utils::ComputeMWeighting(row.frequency));
    EXPECT_NEAR(db, row.db, 0.2) << row.frequency << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Table, MWeighting,
                         testing::Values(WeightingRow{63, -23.9}, WeightingRow{100, -19.8}, WeightingRow{200, -13.8},
                                         WeightingRow{400, -7.8}, WeightingRow{800, -1.9}, WeightingRow{1000, 0.0},
                                         WeightingRow{2000, 5.6}, WeightingRow{3150, 9.0}, WeightingRow{4000, 10.5},
                                         WeightingRow{5000, 11.7}, WeightingRow{6300, 12.2}, WeightingRow{7100, 12.0},
                                         WeightingRow{8000, 11.4}, WeightingRow{9000, 10.1},
                                         WeightingRow{10000, 8.1}, WeightingRow{12500, 0.0},
                                         WeightingRow{14000, -5.3}, WeightingRow{16000, -11.7},
                                         WeightingRow{20000, -22.2}, WeightingRow{31500, -42.7}));

TEST(MWeighting, FixedPoints)
{
    EXPECT_NEAR(Utils::ComputeMWeighting(1000), 0.9956f, 0.00005f);
    EXPECT_EQ(Utils::ComputeMWeighting(0), 0.0f);
}

// Band edges at 44100 Hz with 8 bands (92 bins up to 8 kHz), worked out by
// hand from edge_j = trunc(2^(j * log2(92) / 7)): 1, 1, 3, 6, 13, 25, 48, 92,
// the last capped at 91 and each band taking at least one bin.
TEST(ProcessFrequencyData, AnImpulseLightsExactlyTheBandOfItsBin)
{
    const int firstBinOfBand[] = {1, 2, 3, 4, 7, 14, 26, 49};
    const size_t lastBin = 91;
    for (size_t bin = 0; bin < 256; ++bin)
    {
        std::vector<float> bands(8, -1.0f);
        Utils::ProcessFrequencyData(impulse(bin), bands, 44100);
        std::set<size_t> expected;
        if (bin >= 1 && bin <= lastBin)
        {
            size_t band = 0;
            while (band + 1 < 8 && static_cast<size_t>(firstBinOfBand[band + 1]) <= bin) ++band;
            expected.insert(band);
        }
        EXPECT_EQ(litBands(bands), expected) << "bin " << bin;
    }
}

TEST(ProcessFrequencyData, At48kHzTheTopBandEndsAtBin84)
{
    std::vector<float> bands(64);
    Utils::ProcessFrequencyData(impulse(1), bands, 48000);
    EXPECT_EQ(litBands(bands), std::set<size_t>{0});
    Utils::ProcessFrequencyData(impulse(2), bands, 48000);
    EXPECT_EQ(litBands(bands), std::set<size_t>{1});
    Utils::ProcessFrequencyData(impulse(84), bands, 48000);
    EXPECT_EQ(litBands(bands), std::set<size_t>{63});
    Utils::ProcessFrequencyData(impulse(85), bands, 48000);
    EXPECT_TRUE(litBands(bands).empty());
    Utils::ProcessFrequencyData(impulse(0, 100.0f), bands, 48000); // DC
    EXPECT_TRUE(litBands(bands).empty());
}

TEST(ProcessFrequencyData, LevelScale)
{
    std::vector<float> bands(24, -1.0f);
    Utils::ProcessFrequencyData(std::vector<float>(256, 0.0f), bands, 44100);
    EXPECT_EQ(bands, std::vector<float>(24, 0.0f));

    Utils::ProcessFrequencyData(std::vector<float>(256, 50.0f), bands, 44100);
    for (float level : bands) EXPECT_FLOAT_EQ(level, kTopLevel);

    // Band 0 of 8 at 44100 Hz is bin 1 alone, weighted at trunc(86.13) = 86 Hz:
    // a peak of 0.01 gives 20 log10(2.5 * 0.01 * w) dB.
    bands.assign(8, 0.0f);
    Utils::ProcessFrequencyData(impulse(1, 0.01f), bands, 44100);
    const float db = 20.0f * std::log10(2.5f * (0.01f * Utils::ComputeMWeighting(86)));
    EXPECT_FLOAT_EQ(bands[0], std::max(0.0f, 96.0f + db - 35.0f) / 86.0f / 1.5f);
    EXPECT_GT(bands[0], 0.0f);
    EXPECT_LT(bands[0], kTopLevel);
}

TEST(ProcessFrequencyData, LowRateReadsOnlyTheValuesItHas)
{
    // At 8000 Hz the whole spectrum is below 8 kHz; the top band ends at the
    // last bin.
    std::vector<float> bands(24);
    Utils::ProcessFrequencyData(impulse(255), bands, 8000);
    EXPECT_EQ(litBands(bands), std::set<size_t>{23});
    Utils::ProcessFrequencyData(impulse(1), bands, 8000);
    EXPECT_EQ(litBands(bands), std::set<size_t>{0});
}

TEST(ProcessFrequencyData, BandCountsAndLengthsThatDoNotFit)
{
    // One band spans bin 1 up to the last bin below 8 kHz.
    std::vector<float> one(1);
    Utils::ProcessFrequencyData(impulse(1), one, 44100);
    EXPECT_GT(one[0], 0.0f);
    Utils::ProcessFrequencyData(impulse(91), one, 44100);
    EXPECT_GT(one[0], 0.0f);
    Utils::ProcessFrequencyData(impulse(92), one, 44100);
    EXPECT_EQ(one[0], 0.0f);

    // More bands than bins: each takes one bin until the last bin; the rest
    // read nothing.
    std::vector<float> many(300, -1.0f);
    Utils::ProcessFrequencyData(impulse(255), many, 44100);
    EXPECT_EQ(litBands(many), std::set<size_t>{254});
    for (size_t j = 255; j < many.size(); ++j) EXPECT_EQ(many[j], 0.0f);

    // A short spectrum and odd inputs stay within bounds and silent.
    std::vector<float> bands(16, -1.0f);
    Utils::ProcessFrequencyData(impulse(3, 1.0f, 4), bands, 44100);
    EXPECT_EQ(litBands(bands), std::set<size_t>{2});
    Utils::ProcessFrequencyData({}, bands, 44100);
    EXPECT_EQ(bands, std::vector<float>(16, 0.0f));
    Utils::ProcessFrequencyData(std::vector<float>(256, 1.0f), bands, 0);
    EXPECT_EQ(bands, std::vector<float>(16, 0.0f));
    std::vector<float> none;
    Utils::ProcessFrequencyData(std::vector<float>(256, 1.0f), none, 44100);
    EXPECT_TRUE(none.empty());
}

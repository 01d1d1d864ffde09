#include "core/RecentFrames.h"
#include "dsp/Spectrum.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

using namespace bassimpl;
using dsptest::sine;

namespace {

constexpr int kRate = 48000;

using Magnitudes = std::array<float, Spectrum::kBins>;

int peakBin(const Magnitudes& m)
{
    return static_cast<int>(std::max_element(m.begin() + 1, m.end()) - m.begin());
}

} // namespace

TEST(SpectrumTest, SinePeaksInItsBin)
{
    struct Case
    {
        double frequency;
        int bin;
        double amplitude;
    };
    // Bin k is at k * 48000 / 512 = 93.75 k Hz.
    for (const Case& c : {Case{3750, 40, 1.0}, Case{1000, 11, 0.5}, Case{93.75 * 200, 200, 0.25}}) {
        SCOPED_TRACE(c.frequency);
        Spectrum spectrum;
        auto tone = sine(c.frequency, kRate, 2048, 2, c.amplitude);
        spectrum.feed(tone.data(), 2048, 2);
        Magnitudes m{};
        spectrum.compute(m.data(), true);
        EXPECT_EQ(peakBin(m), c.bin);
        if (c.frequency == 93.75 * c.bin) { // on a bin centre: half the amplitude
            EXPECT_NEAR(m[c.bin], c.amplitude / 2, c.amplitude * 0.01);
        }
        EXPECT_LT(m[c.bin + 5], m[c.bin] * 0.01);

        // Reading does not use the audio up: a second read is the same.
        Magnitudes again{};
        spectrum.compute(again.data(), true);
        EXPECT_EQ(m, again);
    }
}

TEST(SpectrumTest, OnlyTheLast512FramesCount)
{
    Spectrum spectrum;
    auto low = sine(1000, kRate, 4000, 1);
    auto high = sine(93.75 * 100, kRate, 512, 1);
    spectrum.feed(low.data(), 4000, 1);
    // Fed in small pieces, as a mixer would.
    for (int at = 0; at < 512; at += 100)
        spectrum.feed(high.data() + at, std::min(100, 512 - at), 1);
    Magnitudes m{};
    spectrum.compute(m.data(), true);
    EXPECT_EQ(peakBin(m), 100);
    EXPECT_LT(m[11], 1e-4);
}

TEST(SpectrumTest, ChannelsAreAveragedAndDcIsRemoved)
{
    // Left and right in opposite phase cancel in the mono average.
    {
        Spectrum spectrum;
        auto tone = sine(3750, kRate, 512, 2);
        for (size_t i = 1; i < tone.size(); i += 2)
            tone[i] = -tone[i];
        spectrum.feed(tone.data(), 512, 2);
        Magnitudes m{};
        spectrum.compute(m.data(), true);
        EXPECT_LT(*std::max_element(m.begin(), m.end()), 1e-6f);
    }
    // A DC offset shows in bin 0 unless removed; the tone is unchanged.
    {
        Spectrum spectrum;
        auto tone = sine(3750, kRate, 512, 1, 0.5);
        for (float& v : tone)
            v += 0.3f;
        spectrum.feed(tone.data(), 512, 1);
        Magnitudes kept{}, removed{};
        spectrum.compute(kept.data(), false);
        spectrum.compute(removed.data(), true);
        EXPECT_GT(kept[0], 0.1f);
        EXPECT_LT(removed[0], 1e-4f);
        EXPECT_NEAR(removed[40], 0.25f, 0.01f);
    }
}

TEST(SpectrumConcurrencyTest, ReadsWhileAudioIsFed)
{
    Spectrum spectrum;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        auto tone = sine(3750, kRate, 48000, 2, 0.5);
        for (int at = 0; at + 480 <= 48000; at += 480)
            spectrum.feed(tone.data() + at * 2, 480, 2);
        done = true;
    });
    Magnitudes m{};
    while (!done)
        spectrum.compute(m.data(), true);
    feeder.join();
    spectrum.compute(m.data(), true);
    EXPECT_EQ(peakBin(m), 40);
}

// ---- What a channel keeps for its first spectrum request ------------------------

struct RecentRow
{
    const char* name;
    int channels;
    std::vector<int> blocks; // fed in turn, again and again
};

class RecentFramesTest : public ::testing::TestWithParam<RecentRow>
{
};

// After every block the ring holds the mono average of the last 512 frames
// fed, oldest first, silence before the first: whatever the block sizes,
// where they leave the ring's write point and the channel count.
TEST_P(RecentFramesTest, HoldsTheLast512FramesAveragedOldestFirst)
{
    const RecentRow& row = GetParam();
    const int channels = row.channels;
    // Frame n, channel c carries n + c / 4: exact in float, and every frame
    // and channel tells apart.
    auto sample = [](int64_t n, int c) { return static_cast<float>(n) + 0.25f * static_cast<float>(c); };
    auto average = [&](int64_t n) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += sample(n, c);
        return channels == 2 ? sum * 0.5f : sum * (1.0f / static_cast<float>(channels));
    };
    RecentFrames recent;
    int64_t fed = 0;
    for (int round = 0; round < 3; ++round)
        for (int block : row.blocks) {
            std::vector<float> in(static_cast<size_t>(block) * channels);
            for (int f = 0; f < block; ++f)
                for (int c = 0; c < channels; ++c)
                    in[static_cast<size_t>(f) * channels + c] = sample(fed + f, c);
            recent.feed(in.data(), block, channels);
            fed += block;
            const auto got = recent.oldestFirst();
            for (int i = 0; i < RecentFrames::kSize; ++i) {
                const int64_t n = fed - RecentFrames::kSize + i;
                ASSERT_EQ(got[static_cast<size_t>(i)], n < 0 ? 0.0f : average(n))
                    << "frame " << n << " after " << fed << " fed";
            }
        }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RecentFramesTest,
    ::testing::Values(RecentRow{"StereoOddBlocks", 2, {1, 3, 5, 7, 300}}, RecentRow{"StereoWholeRing", 2, {512}},
                      RecentRow{"StereoOverARing", 2, {513, 1000, 2}}, RecentRow{"StereoPeriods", 2, {1323, 480, 511}},
                      RecentRow{"Mono", 1, {3, 700, 129}}, RecentRow{"ThreeChannels", 3, {5, 600, 37}},
                      RecentRow{"SixChannels", 6, {64, 1024, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

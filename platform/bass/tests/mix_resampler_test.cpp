// Sample-rate and channel-count conversion of mixer inputs.
#include "mix/ChannelMatrix.h"
#include "mix/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

using namespace bassimpl;

namespace {

// Interleaved test tone at half scale. Channel c gets hz * (c + 1), so with 440 Hz the second
// channel carries 880 Hz and swapped or shifted channels cannot compare equal.
std::vector<float> sine(int frames, int channels, double rate, double hz)
{
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(f * channels + c)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * hz * (c + 1) * f / rate));
    return s;
}

// The whole signal through one soxr call and a flush: what a gapless stream
// conversion must reproduce whatever the block sizes and stalls.
std::vector<float> oneShot(const std::vector<float>& in, int channels, double from, double to, int quality)
{
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // The recipe comes from the Resampler's own mapping, so the comparison is about streaming and
    // not about two different filters.
    soxr_quality_spec_t q = soxr_quality_spec(Resampler::soxrRecipe(quality), 0);
    SoxrHandle soxr(soxr_create(from, to, channels, nullptr, &io, &q, nullptr));
    const size_t inFrames = in.size() / channels;
    // Room in frames for the converted length plus 1000 spare, so the buffer does not limit the
    // calls: 66157 frames from 44100 to 48000 Hz need 72008 and get 73008.
    std::vector<float> out(static_cast<size_t>(std::ceil(inFrames * to / from) + 1000) * channels);
    size_t idone = 0, odone = 0, total = 0;
    soxr_process(soxr.get(), in.data(), inFrames, &idone, out.data(), out.size() / channels, &odone);
    total += odone;
    // A null input tells soxr that the signal has ended. Each flush call appends behind the frames
    // so far, and the tail held in the filter is complete once a call yields 0 frames.
    do {
        soxr_process(soxr.get(), nullptr, 0, nullptr, out.data() + total * channels, out.size() / channels - total, &odone);
        total += odone;
    } while (odone > 0);
    out.resize(total * channels);
    return out;
}

// A source that hands out a signal in a repeating pattern of chunk sizes;
// a 0 in the pattern is a stall.
struct ChunkedSource
{
    const std::vector<float>& signal;
    int channels;
    std::vector<int> pattern;
    size_t pos = 0;
    size_t step = 0;
    int stalls = 0;

    int operator()(float* out, int frames)
    {
        size_t total = signal.size() / channels;
        // The end is tested before the pattern advances, so an exhausted source reports the end
        // even where the next entry would be a stall.
        if (pos >= total)
            return kPullEnded;
        int want = pattern[step++ % pattern.size()];
        if (want == 0) {
            ++stalls;
            return 0;
        }
        // A request smaller than the chunk cuts it short, and the remainder is not carried over:
        // the next call takes the next pattern entry. With want 4000 and frames 1024, 1024 frames
        // go out.
        int n = static_cast<int>(std::min<size_t>({static_cast<size_t>(want), static_cast<size_t>(frames), total - pos}));
        std::copy_n(signal.data() + pos * channels, n * channels, out);
        pos += n;
        return n;
    }
};

// One conversion: rates in Hz, the quality index handed to soxrRecipe, and two lists in frames
// that are cycled through with a modulo, so neither may be empty. No entry of readBlocks may
// exceed 8192, the frames the test's block buffer holds.
struct ResampleCase
{
    const char* name;
    int from;
    int to;
    int channels;
    int quality;
    std::vector<int> sourceChunks;
    std::vector<int> readBlocks;
};

class ResamplerGapless : public ::testing::TestWithParam<ResampleCase>
{
};

TEST_P(ResamplerGapless, StreamedOutputEqualsOneShotAcrossStallsAndBlocks)
{
    const ResampleCase& c = GetParam();
    const int frames = c.from * 3 / 2 + 7;  // 1.5 s and an odd tail
    std::vector<float> signal = sine(frames, c.channels, c.from, 440.0);
    std::vector<float> expected = oneShot(signal, c.channels, c.from, c.to, c.quality);

    ChunkedSource source{signal, c.channels, c.sourceChunks};
    PullFunction pull = [&](float* out, int n) { return source(out, n); };
    Resampler resampler(c.from, c.to, c.channels, c.quality);
    ASSERT_TRUE(resampler.valid());

    std::vector<float> got;
    std::vector<float> block(8192 * c.channels);
    int stalledReads = 0;
    // The bound makes a resampler that keeps returning 0 fail the test and not hang it.
    for (size_t i = 0; i < 100000; ++i) {
        int want = c.readBlocks[i % c.readBlocks.size()];
        int n = resampler.read(pull, block.data(), want);
        if (n == kPullEnded)
            break;
        ASSERT_GE(n, 0);
        ASSERT_LE(n, want);
        // A short read has two lawful causes: the source stalled, or the tail has run out.
        // drained() tells them apart, so just the first kind is counted.
        if (n < want && !resampler.drained())
            ++stalledReads;
        got.insert(got.end(), block.begin(), block.begin() + n * c.channels);
    }
    EXPECT_TRUE(resampler.drained());
    // The length is the input's length at the new rate.
    EXPECT_NEAR(static_cast<double>(got.size() / c.channels), frames * double(c.to) / c.from, 1.0);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], 1e-6) << "sample " << i;
    if (source.stalls > 0) {
        EXPECT_GT(stalledReads, 0);
    }
    // Nothing more after the end.
    EXPECT_EQ(resampler.read(pull, block.data(), 100), kPullEnded);
}

// The chunk of 100000 in the last row exceeds its whole signal of 33082 frames, so each pull there
// gets as much as it asks for until the end.
INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerGapless,
    ::testing::Values(ResampleCase{"up_44k_48k", 44100, 48000, 2, 2, {4096}, {1024}},
                      ResampleCase{"up_stalls_odd_blocks", 44100, 48000, 2, 3, {333, 0, 1, 0, 0, 4000}, {1, 977, 4096}},
                      ResampleCase{"down_48k_11k_mono", 48000, 11025, 1, 1, {512, 0}, {4096}},
                      ResampleCase{"down_96k_44k_quick", 96000, 44100, 2, 0, {17, 2000, 0}, {300}},
                      ResampleCase{"up_22k_48k_best", 22050, 48000, 2, 4, {100000}, {8192, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resampler, ResetStartsAFreshSignal)
{
    std::vector<float> signal = sine(10000, 2, 44100, 1000.0);
    std::vector<float> runs[2];
    Resampler resampler(44100, 48000, 2, 2);
    std::vector<float> block(1024 * 2);
    // Both runs use the same chunks and block sizes, so the samples must match exactly and not
    // just closely. The first run stops after at most 5120 of about 10884 output frames, which
    // leaves it a strict prefix of the second.
    for (auto& run : runs) {
        ChunkedSource source{signal, 2, {700}};
        PullFunction pull = [&](float* out, int n) { return source(out, n); };
        // Stop half way the first time: reset must forget the half-read state.
        size_t limit = &run == &runs[0] ? 5 : 1000;
        for (size_t i = 0; i < limit; ++i) {
            int n = resampler.read(pull, block.data(), 1024);
            if (n == kPullEnded)
                break;
            run.insert(run.end(), block.begin(), block.begin() + n * 2);
        }
        resampler.reset();
    }
    ASSERT_GT(runs[1].size(), runs[0].size());
    for (size_t i = 0; i < runs[0].size(); ++i)
        ASSERT_EQ(runs[0][i], runs[1][i]) << i;
}

struct MatrixCase
{
    const char* name;
    int in;
    int out;
    std::vector<float> frame;
    std::vector<float> expected;
};

class ChannelConversion : public ::testing::TestWithParam<MatrixCase>
{
};

TEST_P(ChannelConversion, StandardCoefficients)
{
    const MatrixCase& c = GetParam();
    ChannelMatrix m(c.in, c.out);
    // Two frames: the case's frame and its negation, to catch a frame stride error.
    std::vector<float> in(c.frame);
    for (float v : c.frame)
        in.push_back(-v);
    // 99 marks slots that apply leaves unwritten; a buffer of zeros would hide that in
    // stereo_to_six, where four outputs are expected to be 0.
    std::vector<float> out(2 * c.out, 99.0f);
    m.apply(in.data(), out.data(), 2);
    for (int i = 0; i < c.out; ++i) {
        EXPECT_NEAR(out[i], c.expected[i], 1e-6) << "channel " << i;
        EXPECT_NEAR(out[c.out + i], -c.expected[i], 1e-6) << "channel " << i;
    }
}

constexpr float k3dB = 0.70710678f;

// Mono from six is the mean of the two stereo results: 0.666 and 0.836 give 0.751.
INSTANTIATE_TEST_SUITE_P(
    Counts, ChannelConversion,
    ::testing::Values(
        // L R C LFE Ls Rs: centre and surrounds at -3 dB, LFE dropped.
        MatrixCase{"six_to_stereo", 6, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                   {0.1f + k3dB * 0.3f + k3dB * 0.5f, 0.2f + k3dB * 0.3f + k3dB * 0.6f}},
        MatrixCase{"stereo_to_mono", 2, 1, {0.25f, 0.75f}, {0.5f}},
        MatrixCase{"six_to_mono", 6, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                   {0.5f * (0.3f + 2 * k3dB * 0.3f + k3dB * 1.1f)}},
        MatrixCase{"mono_to_stereo", 1, 2, {0.4f}, {0.4f, 0.4f}},
        MatrixCase{"stereo_to_six", 2, 6, {0.1f, 0.2f}, {0.1f, 0.2f, 0, 0, 0, 0}},
        MatrixCase{"stereo_same", 2, 2, {0.1f, -0.2f}, {0.1f, -0.2f}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

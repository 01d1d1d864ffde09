// The silence compressor over real files with known silent gaps: how much
// is cut, that the sound is untouched and the silence kept is the start of
// each long pause laid over its end, that six channels stay in order, the
// speed-up it reports, and flushing after a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "AudioFixtures.h"
#include "BassHandles.h"
#include "LogCapture.h"
#include "SilenceCompressor.h"
#include "TestSupport.h"

using namespace test_support;

namespace
{
// A fixture of whole chunks: sound chunks carry noise, silent chunk j of a
// pause carries the value j + 1 (in 16-bit steps, below the threshold).
struct Piece
{
    bool silent;
    size_t chunks;
};

struct Fixture
{
    std::vector<int16_t> samples;
    std::vector<std::vector<int16_t>> chunks; // every chunk in order
    std::vector<bool> silent;
};

Fixture makeFixture(const std::vector<Piece>& pieces, int channels, size_t chunkFrames, uint32_t seed)
{
    Fixture f;
    uint32_t n = seed;
    for (const Piece& piece : pieces)
        for (size_t j = 0; j < piece.chunks; ++j)
        {
            std::vector<int16_t> chunk = piece.silent
                                             ? std::vector<int16_t>(chunkFrames * channels, static_cast<int16_t>(j % 250 + 1))
                                             : noiseSignal(chunkFrames, channels, ++n);
            if (!piece.silent)
                for (auto& s : chunk) s = static_cast<int16_t>(s >= 0 ? s / 2 + 1000 : s / 2 - 1000);
            f.samples.insert(f.samples.end(), chunk.begin(), chunk.end());
            f.chunks.push_back(chunk);
            f.silent.push_back(piece.silent);
        }
    return f;
}

// What the compressor gives for the fixture: pauses of four chunks or more
// become their first two chunks plus their last two; shorter ones pass; the
// last chunk of the source stays in its input.
std::vector<float> compressed(const Fixture& f)
{
    std::vector<float> out;
    auto append = [&](const std::vector<int16_t>& chunk) {
        for (int16_t s : chunk) out.push_back(s / 32768.0f);
    };
    const size_t usable = f.chunks.size() - 1;
    for (size_t i = 0; i < usable;)
    {
        if (!f.silent[i])
        {
            append(f.chunks[i++]);
            continue;
        }
        size_t end = i;
        while (end < usable && f.silent[end]) ++end;
        if (end == usable) break; // held silence at the end is not delivered
        const size_t k = end - i;
        if (k < 4)
            for (size_t j = i; j < end; ++j) append(f.chunks[j]);
        else
            for (size_t j = 0; j < 2; ++j)
            {
                const auto& head = f.chunks[i + j];
                const auto& tail = f.chunks[end - 2 + j];
                for (size_t s = 0; s < head.size(); ++s) out.push_back(head[s] / 32768.0f + tail[s] / 32768.0f);
            }
        i = end;
    }
    return out;
}

class SilenceCompressorTest : public ::testing::Test
{
protected:
    HSTREAM openFile(const Fixture& f, int rate, int channels)
    {
        const std::string path = dir.file("fixture" + std::to_string(++files) + ".wav");
        EXPECT_TRUE(writeAudioFile(path, f.samples, rate, channels));
        source.reset(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
        EXPECT_TRUE(source);
        return source.get();
    }

    TempDir dir;
    int files = 0;
    BassStreamHandle source;
};
} // namespace

struct FormatCase
{
    const char* name;
    int rate;
    int channels;
    size_t chunkBytes;
};

class SilenceCompressorFormats : public SilenceCompressorTest, public ::testing::WithParamInterface<FormatCase>
{
};

// Pauses of 3, 4 and 100 chunks between sound: the first passes whole, the
// others become two chunks each; the sound is untouched.
TEST_P(SilenceCompressorFormats, LongPausesBecomeTwoChunksAndSoundIsUntouched)
{
    const FormatCase& c = GetParam();
    const size_t chunkFrames = c.chunkBytes / (4 * c.channels);
    const Fixture f = makeFixture({{false, 30}, {true, 3}, {false, 20}, {true, 4}, {false, 20}, {true, 100}, {false, 31}},
                                  c.channels, chunkFrames, 11);
    SilenceCompressor compressor(openFile(f, c.rate, c.channels));
    ASSERT_NE(compressor.stream(), 0u);
    EXPECT_EQ(compressor.chunkBytes(), c.chunkBytes);
    const std::vector<float> got = pullAll(compressor.stream(), SIZE_MAX, 4000 / (4 * c.channels) * (4 * c.channels));
    const std::vector<float> want = compressed(f);
    EXPECT_EQ(want.size(), (30 + 3 + 20 + 2 + 20 + 2 + 30) * chunkFrames * c.channels);
    EXPECT_EQ(firstDifference(got, want), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, SilenceCompressorFormats,
                         ::testing::Values(FormatCase{"Stereo44100", 44100, 2, 704},
                                           FormatCase{"Stereo48000", 48000, 2, 768},
                                           FormatCase{"SixChannels44100", 44100, 6, 2112},
                                           FormatCase{"Mono22050", 22050, 1, 176}),
                         [](const auto& info) { return std::string(info.param.name); });

// Six channels at a rate whose 2 ms are not a whole frame: every frame that
// comes out still has each channel's own value, however much is dropped.
TEST_F(SilenceCompressorTest, SixChannelsStayInOrderAcrossDroppedPauses)
{
    constexpr int kChannels = 6;
    std::vector<int16_t> samples;
    for (int pause = 0; pause < 20; ++pause)
    {
        for (int frame = 0; frame < 1000 + 37 * pause; ++frame)
            for (int ch = 0; ch < kChannels; ++ch) samples.push_back(static_cast<int16_t>(1000 * (ch + 1)));
        samples.insert(samples.end(), static_cast<size_t>(kChannels) * (900 + 53 * pause), 0);
    }
    const Fixture f{samples, {}, {}};
    SilenceCompressor compressor(openFile(f, 44100, kChannels));
    const std::vector<float> got = pullAll(compressor.stream());
    ASSERT_EQ(got.size() % kChannels, 0u);
    size_t soundFrames = 0;
    for (size_t i = 0; i < got.size(); i += kChannels)
    {
        if (got[i] == 0 && std::all_of(got.begin() + i, got.begin() + i + kChannels, [](float v) { return v == 0; }))
            continue;
        for (int ch = 0; ch < kChannels; ++ch)
            ASSERT_EQ(got[i + ch], 1000 * (ch + 1) / 32768.0f) << "frame " << i / kChannels << " channel " << ch;
        ++soundFrames;
    }
    EXPECT_GT(soundFrames, 20000u);
    EXPECT_LT(got.size(), samples.size() * 3 / 4); // the pauses went
}

TEST_F(SilenceCompressorTest, OneLoudSampleMakesAChunkSound)
{
    SilenceCompressor compressor(openFile(makeFixture({{false, 1}}, 2, 88, 1), 44100, 2));
    std::vector<float> chunk(176, 0.0079f);
    EXPECT_TRUE(compressor.isChunkSilent(reinterpret_cast<const char*>(chunk.data()), 704));
    chunk[101] = -0.008f;
    EXPECT_FALSE(compressor.isChunkSilent(reinterpret_cast<const char*>(chunk.data()), 704));
}

TEST_F(SilenceCompressorTest, RateReportsTheSpeedUpOfPausesOnly)
{
    {
        SilenceCompressor compressor(openFile(makeFixture({{false, 2000}}, 2, 88, 3), 44100, 2));
        EXPECT_EQ(compressor.rate(), 1.0);
        pullAll(compressor.stream());
        EXPECT_EQ(compressor.rate(), 1.0);
    }
    std::vector<Piece> pieces;
    for (int i = 0; i < 40; ++i)
    {
        pieces.push_back({false, 50});
        pieces.push_back({true, 50});
    }
    pieces.push_back({false, 10});
    LogCapture log;
    SilenceCompressor compressor(openFile(makeFixture(pieces, 2, 88, 5), 44100, 2));
    pullAll(compressor.stream());
    // Half the chunks are pauses, of which 2 in 50 stay: about 1.9 times as fast.
    EXPECT_GT(compressor.rate(), 1.5);
    EXPECT_LT(compressor.rate(), 2.2);
    EXPECT_TRUE(log.contains("Silence: Silence-suppressed speed: "));
    EXPECT_TRUE(log.contains("Silence: Stream processing has completed."));
}

TEST_F(SilenceCompressorTest, FlushAfterARepositionedSourceDeliversAgain)
{
    const Fixture f = makeFixture({{false, 40}, {true, 10}, {false, 41}}, 2, 88, 9);
    SilenceCompressor compressor(openFile(f, 44100, 2));
    const std::vector<float> first = pullAll(compressor.stream());
    float sample[2];
    EXPECT_EQ(BASS_ChannelGetData(compressor.stream(), sample, sizeof(sample)), 0xFFFFFFFFu);

    ASSERT_TRUE(BASS_ChannelSetPosition(source.get(), 0, BASS_POS_BYTE));
    compressor.flush();
    EXPECT_EQ(firstDifference(pullAll(compressor.stream()), first), "");

    // A flush in the middle drops what was buffered: what follows is the
    // source from its new position.
    ASSERT_TRUE(BASS_ChannelSetPosition(source.get(), 0, BASS_POS_BYTE));
    compressor.flush();
    std::vector<float> start(1000);
    ASSERT_EQ(BASS_ChannelGetData(compressor.stream(), start.data(), 4000), 4000u);
    ASSERT_TRUE(BASS_ChannelSetPosition(source.get(), 0, BASS_POS_BYTE));
    compressor.flush();
    EXPECT_EQ(firstDifference(pullAll(compressor.stream()), first), "");
}

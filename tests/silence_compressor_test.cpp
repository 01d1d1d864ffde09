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

// ---- Long pauses and flushes over a scripted source --------------------------

namespace
{
// A 44100 Hz stereo source of whole 2 ms chunks (88 frames) from a script:
// sound chunks of noise, silent chunks whose samples carry their index in
// the pause (below the threshold), a stall until the test lets it go on,
// or the end. It counts the bytes it gave.
class ScriptedSource
{
public:
    static constexpr int kChunkFrames = 88;
    enum class Kind { Sound, Silence, Stall, End };
    struct Segment
    {
        Kind kind;
        uint64_t chunks = 0;
    };

    explicit ScriptedSource(std::vector<Segment> script) : m_script(std::move(script))
    {
        m_stream.reset(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Proc, this));
    }
    HSTREAM stream() const { return m_stream.get(); }
    uint64_t given() const { return m_given.load(); }
    bool stalled() const { return m_stalled.load(); }
    void goOn() { m_release.store(true); }

    static float soundSample(uint64_t frame, int channel)
    {
        uint32_t x = static_cast<uint32_t>(frame * 2 + channel) * 2654435761u;
        x ^= x >> 13;
        const float magnitude = 0.1f + static_cast<float>(x % 1000) / 4000.0f;
        return (x & 0x10000) ? magnitude : -magnitude;
    }
    static float silentSample(uint64_t chunkInPause) { return static_cast<float>(chunkInPause % 250 + 1) / 32768.0f; }

    // What the compressor gives for the script (up to its first stall or
    // from just after it): every sound chunk, a pause of fewer than four
    // chunks whole, a longer one as its first two chunks laid over its last
    // two; the source's last chunk stays in the compressor's input.
    static std::vector<float> expected(const std::vector<Segment>& script)
    {
        std::vector<float> out;
        uint64_t frame = 0;
        const auto sound = [&](uint64_t chunks) {
            for (uint64_t f = 0; f < chunks * kChunkFrames; ++f, ++frame)
                for (int c = 0; c < 2; ++c) out.push_back(soundSample(frame, c));
        };
        for (size_t i = 0; i < script.size(); ++i)
        {
            const Segment& s = script[i];
            const bool last = i + 2 >= script.size() || script[i + 1].kind == Kind::End;
            if (s.kind == Kind::Sound)
            {
                sound(last ? s.chunks - 1 : s.chunks);
                if (last) break;
            }
            else if (s.kind == Kind::Silence)
            {
                frame += s.chunks * kChunkFrames;
                if (s.chunks < 4)
                    for (uint64_t j = 0; j < s.chunks; ++j) out.insert(out.end(), 2 * kChunkFrames, silentSample(j));
                else
                    for (uint64_t j = 0; j < 2; ++j)
                        out.insert(out.end(), 2 * kChunkFrames, silentSample(j) + silentSample(s.chunks - 2 + j));
            }
        }
        return out;
    }

private:
    static DWORD CALLBACK Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<ScriptedSource*>(user);
        auto* out = static_cast<float*>(buffer);
        const DWORD frames = length / 8;
        DWORD done = 0;
        while (done < frames && self->m_segment < self->m_script.size())
        {
            const Segment& s = self->m_script[self->m_segment];
            if (s.kind == Kind::End) break;
            if (s.kind == Kind::Stall)
            {
                if (!self->m_release.exchange(false))
                {
                    self->m_stalled = true;
                    break;
                }
                self->m_stalled = false;
                ++self->m_segment;
                continue;
            }
            const uint64_t total = s.chunks * kChunkFrames;
            const uint64_t n = std::min<uint64_t>(frames - done, total - self->m_inSegment);
            for (uint64_t f = 0; f < n; ++f)
            {
                const uint64_t at = self->m_inSegment + f;
                for (int c = 0; c < 2; ++c)
                    out[(done + f) * 2 + c] = s.kind == Kind::Sound ? soundSample(self->m_frame + at, c)
                                                                     : silentSample(at / kChunkFrames);
            }
            done += static_cast<DWORD>(n);
            self->m_inSegment += n;
            if (self->m_inSegment == total)
            {
                self->m_frame += total;
                self->m_inSegment = 0;
                ++self->m_segment;
            }
        }
        self->m_given += done * 8;
        if (done == 0 && self->m_segment < self->m_script.size() && self->m_script[self->m_segment].kind == Kind::End)
            return BASS_STREAMPROC_END;
        return done * 8;
    }

    std::vector<Segment> m_script;
    // The stream procedure's own (one puller at a time).
    size_t m_segment = 0;
    uint64_t m_inSegment = 0; // frames of the segment given
    uint64_t m_frame = 0;     // frames of the segments before
    std::atomic<uint64_t> m_given{0};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_release{false};
    BassStreamHandle m_stream;
};
using Kind = ScriptedSource::Kind;

// Pulls the compressor in blocks until it ends or stalls with its source;
// the largest number of source bytes one pull took goes to *mostTaken.
std::vector<float> pullCompressor(SilenceCompressor& compressor, const ScriptedSource& source, DWORD block,
                                  uint64_t* mostTaken = nullptr)
{
    std::vector<float> out;
    std::vector<float> buffer(block / sizeof(float));
    for (;;)
    {
        const uint64_t before = source.given();
        const DWORD got = BASS_ChannelGetData(compressor.stream(), buffer.data(), block);
        if (mostTaken) *mostTaken = std::max(*mostTaken, source.given() - before);
        if (got == 0xFFFFFFFF) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got / sizeof(float));
        if (got == 0 && source.stalled()) break;
    }
    return out;
}
} // namespace

// A ten-minute pause between two stretches of speech, far longer than every
// ring: it still becomes two chunks, and no single pull decodes the whole
// pause (each takes a bounded multiple of what it was asked for).
TEST(SilenceCompressorLongPause, APullTakesABoundedShareOfTheSourceAndThePauseBecomesTwoChunks)
{
    const std::vector<ScriptedSource::Segment> script = {
        {Kind::Sound, 500}, {Kind::Silence, 300000}, {Kind::Sound, 500}, {Kind::End}};
    ScriptedSource source(script);
    ASSERT_NE(source.stream(), 0u);
    SilenceCompressor compressor(source.stream());
    constexpr DWORD kBlock = 4410 * 8; // 100 ms
    uint64_t mostTaken = 0;
    const std::vector<float> got = pullCompressor(compressor, source, kBlock, &mostTaken);
    EXPECT_EQ(firstDifference(got, ScriptedSource::expected(script)), "");
    EXPECT_EQ(source.given(), (500 + 300000 + 500) * ScriptedSource::kChunkFrames * 8u);
    EXPECT_LE(mostTaken, 80u * kBlock) << "one pull took " << mostTaken / 352800.0 << " s of the source";
}

// A flush while a pause is held drops the held chunks too: what follows is
// the source's audio from there, with nothing of the pause laid before it.
TEST(SilenceCompressorLongPause, AFlushDropsTheHeldPause)
{
    ScriptedSource source({{Kind::Sound, 40}, {Kind::Silence, 50}, {Kind::Stall}, {Kind::Sound, 30}, {Kind::End}});
    SilenceCompressor compressor(source.stream());
    const std::vector<float> before = pullCompressor(compressor, source, 4096);
    ASSERT_TRUE(source.stalled());
    EXPECT_EQ(before.size(), 40u * ScriptedSource::kChunkFrames * 2) << "the pause is held, not given";

    compressor.flush();
    source.goOn();
    const std::vector<float> after = pullCompressor(compressor, source, 4096);
    std::vector<float> want;
    for (uint64_t f = 0; f < 29 * ScriptedSource::kChunkFrames; ++f)
        for (int c = 0; c < 2; ++c) want.push_back(ScriptedSource::soundSample(90 * ScriptedSource::kChunkFrames + f, c));
    EXPECT_EQ(firstDifference(after, want), "");
    EXPECT_EQ(after.size(), want.size());
}

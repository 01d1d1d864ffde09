/*
 * Encodes one synthetic stereo source into the formats of a table and checks that BASS decodes
 * them with the right type, length, samples and seek positions. The table drives both the making
 * of the fixtures and the expectations of the parameterized tests, so a new row is encoded and
 * tested without further code. The fixtures are built on first use and then shared read-only.
 * Lossless formats are compared with the source samples, lossy ones with a full decode of the same
 * stream. Separate tests cover the mono flag, failing opens, and DSD gain, for which a DSF file is
 * written by hand.
 */
#include "bass.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using basstest::ChunkedFile;
using basstest::decodeAll;
using basstest::shellQuote;

constexpr int kRate = 44100;
constexpr int kFrames = 2 * kRate + 777; // not a whole number of packets of any format

struct Format
{
    // Becomes the test name suffix, so it must be unique in the table and hold only characters
    // that gtest accepts in names.
    const char* name;
    const char* file;
    const char* command; // {in} and {out} replaced; empty: the source itself
    DWORD ctype;
    bool lossless;
    // Rate of the decoded stream, not of the source: Opus decodes at 48000 although the source has
    // 44100.
    int rate;
    // Frames the encoder itself loses at the end (FFmpeg's AAC encoder does).
    int encoderTailLoss = 0;
};

const Format kFormats[] = {
    {"Wav", "src.wav", "", BASS_CTYPE_STREAM_WAV_PCM, true, kRate},
    {"Flac", "x.flac", "ffmpeg -y -i {in} {out}", BASS_CTYPE_STREAM_FLAC, true, kRate},
    {"Alac", "alac.m4a", "ffmpeg -y -i {in} -c:a alac {out}", BASS_CTYPE_STREAM_ALAC, true, kRate},
    {"Mp3", "x.mp3", "ffmpeg -y -i {in} -c:a libmp3lame -b:a 192k {out}", BASS_CTYPE_STREAM_MP3, false, kRate},
    {"AacM4a", "aac.m4a", "ffmpeg -y -i {in} -c:a aac -b:a 192k {out}", BASS_CTYPE_STREAM_MP4, false, kRate, 64},
    {"Vorbis", "x.ogg", "ffmpeg -y -i {in} -c:a libvorbis -q:a 6 {out}", BASS_CTYPE_STREAM_VORBIS, false, kRate},
    {"Opus", "x.opus", "opusenc --quiet --bitrate 160 {in} {out}", BASS_CTYPE_STREAM_OPUS, false, 48000},
};

// Both placeholders must be in the command: a find that fails gives npos, and replace then throws
// std::out_of_range. The paths are quoted because the result is run as a shell command line.
std::string expand(std::string command, const std::string& in, const std::string& out)
{
    command.replace(command.find("{in}"), 4, shellQuote(in));
    command.replace(command.find("{out}"), 5, shellQuote(out));
    return command;
}

// The fixtures, made once: a stereo 16-bit source (two sines and a little
// noise, left and right different) and its encodings.
struct Fixtures
{
    basstest::TempDir dir;
    // Interleaved: frame i has its left sample at 2 * i and its right one at 2 * i + 1.
    std::vector<int16_t> source;
    bool made = false;

    static Fixtures& get()
    {
        // Built by the first caller and never deleted, so references to it stay valid until the
        // process ends.
        static Fixtures* fixtures = new Fixtures();
        return *fixtures;
    }

    Fixtures()
    {
        // The fixed seed gives the same noise on each run, so the encoders get the same input.
        std::mt19937 random(7);
        source.resize(kFrames * 2);
        for (int i = 0; i < kFrames; ++i) {
            double t = static_cast<double>(i) / kRate;
            double noise = std::uniform_real_distribution<double>(-0.01, 0.01)(random);
            // The noise term reaches at most 300 * 0.01 * 100 = 300, so the peak is 12300 here and
            // 9300 on the right, well inside 16 bits.
            source[i * 2] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * t) + 300 * noise * 100));
            source[i * 2 + 1] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 660 * t + 1)));
        }
        made = basstest::writeWav16(dir.file("src.wav"), kRate, 2, source);
        for (const auto& format : kFormats) {
            // After the first failure the && skips the remaining encoders and made stays false,
            // which the tests check before they use a file.
            if (*format.command)
                made = made && basstest::run(expand(format.command, dir.file("src.wav"), dir.file(format.file)));
        }
    }

    std::string path(const Format& format) const { return dir.file(format.file); }
};

// The frames of the source at the format's rate (a resampling encoder
// rounds up).
int64_t expectedFrames(const Format& format)
{
    // Ceiling division in 64 bits, since 88977 * 48000 does not fit in 32. For Opus 96845.7
    // becomes 96846; at 44100 the result is 88977 itself.
    return (static_cast<int64_t>(kFrames) * format.rate + kRate - 1) / kRate;
}

// With a tail loss of 0 the two bounds together demand equality; the AAC row accepts 88913 to
// 88977 frames.
void expectLength(const Format& format, int64_t frames)
{
    EXPECT_LE(frames, expectedFrames(format));
    EXPECT_GE(frames, expectedFrames(format) - format.encoderTailLoss);
}

class DecodeFormats : public ::testing::TestWithParam<Format>
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so a missing encoder is reported
    // here and not as a decode error.
    void SetUp() override { ASSERT_TRUE(Fixtures::get().made) << "fixtures could not be made"; }
};

TEST_P(DecodeFormats, ByPathAndByFileProceduresGiveTheExactLengthAndTheSameAudio)
{
    const Format& format = GetParam();
    const std::string path = Fixtures::get().path(format);
    basstest::Stream byPath(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(byPath, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(byPath, &info));
    EXPECT_EQ(info.ctype, format.ctype);
    EXPECT_EQ(info.freq, static_cast<DWORD>(format.rate));
    EXPECT_EQ(info.chans, 2u);
    const QWORD length = BASS_ChannelGetLength(byPath, BASS_POS_BYTE);
    // A stereo float frame takes 2 * 4 = 8 bytes; BASS counts lengths and positions in bytes of
    // the decoded format.
    expectLength(format, static_cast<int64_t>(length / 8));
    float bitrate = 0;
    EXPECT_TRUE(BASS_ChannelGetAttribute(byPath, BASS_ATTRIB_BITRATE, &bitrate));
    EXPECT_GT(bitrate, 20.0f);
    const std::vector<float> reference = decodeAll(byPath, 2);
    // The length announced before decoding must match what the decode really gives, and the
    // position must end there too.
    EXPECT_EQ(reference.size() * 4, length);
    EXPECT_EQ(BASS_ChannelGetPosition(byPath, BASS_POS_BYTE), reference.size() * 4);
    EXPECT_TRUE(byPath.free());

    for (DWORD async : {0u, static_cast<DWORD>(BASS_ASYNCFILE)}) {
        SCOPED_TRACE(async ? "read ahead" : "direct");
        // Declared before the stream, so it is destroyed after it, even when an assertion leaves
        // the loop early: the callbacks use this object through the user pointer.
        ChunkedFile file;
        file.data = basstest::readAll(path);
        BASS_FILEPROCS procs = file.procs();
        basstest::Stream byProcs(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                           BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | async, &procs, &file));
        ASSERT_NE(byProcs, 0u) << BASS_ErrorGetCode();
        EXPECT_EQ(BASS_ChannelGetLength(byProcs, BASS_POS_BYTE), reference.size() * 4);
        // Exact equality holds for lossy formats too, because the same bytes go through the same
        // decoder; only the way they are delivered differs.
        EXPECT_TRUE(decodeAll(byProcs, 2) == reference);
        // Reaching the end must not close the file. The close comes with the free, once, and no
        // procedure may be called after it.
        EXPECT_EQ(file.closeCount(), 0);
        EXPECT_TRUE(byProcs.free());
        EXPECT_EQ(file.closeCount(), 1);
        EXPECT_EQ(file.callsAfterClose, 0);
    }
}

TEST_P(DecodeFormats, SeeksLandOnTheExactFrame)
{
    const Format& format = GetParam();
    const std::string path = Fixtures::get().path(format);
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(stream, 0u);
    std::vector<float> full = decodeAll(stream, 2);
    const auto& source = Fixtures::get().source;
    if (format.lossless) {
        ASSERT_EQ(full.size(), source.size());
        // Dividing a 16-bit value by 32768 is exact in a float, so no tolerance is needed.
        for (size_t i = 0; i < source.size(); ++i)
            ASSERT_EQ(full[i], source[i] / 32768.0f) << i;
    }
    const int64_t length = static_cast<int64_t>(full.size() / 2);
    // Backwards, forwards, near the start and at the very end.
    for (int64_t target : {length / 2 + 3, int64_t(5), int64_t(1153), length - 100, int64_t(0), length / 3 + 1}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * 8, BASS_POS_BYTE));
        // The new position must be reported at once, before anything is decoded from it.
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), static_cast<QWORD>(target) * 8);
        std::vector<float> got = decodeAll(stream, 2, 2048);
        const size_t count = std::min<size_t>(got.size(), (static_cast<size_t>(length - target)) * 2);
        // At most 2048 stereo frames, or 4096 floats, are read; from length - 100 only 200 floats
        // remain.
        ASSERT_EQ(got.size(), std::min<size_t>(4096, static_cast<size_t>(length - target) * 2));
        float worst = 0;
        for (size_t i = 0; i < count; ++i)
            worst = std::max(worst, std::fabs(got[i] - full[static_cast<size_t>(target) * 2 + i]));
        // The right sine alone moves by up to 0.275 * 2 * pi * 660 / 44100 = 0.026 from one frame
        // to the next, and the noise adds to that, so the lossy limit lies below a shift of one
        // frame.
        if (format.lossless)
            EXPECT_EQ(worst, 0.0f);
        else
            EXPECT_LT(worst, 0.02f); // a frame off would be about 0.03 or more
    }
    // A target past the end is refused, not clamped to the last frame.
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(length + 10) * 8, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_POSITION);
}

TEST_P(DecodeFormats, AFailingReadEndsTheStreamWithoutAHang)
{
    const Format& format = GetParam();
    for (DWORD async : {0u, static_cast<DWORD>(BASS_ASYNCFILE)}) {
        SCOPED_TRACE(async ? "read ahead" : "direct");
        ChunkedFile file;
        file.data = basstest::readAll(Fixtures::get().path(format));
        file.failAfter = file.data.size() / 2;
        BASS_FILEPROCS procs = file.procs();
        basstest::Stream stream(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                          BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | async, &procs, &file));
        // A format that needs the later part of the file to open may fail here already, so both
        // outcomes are accepted.
        if (stream) {
            std::vector<float> got = decodeAll(stream, 2);
            EXPECT_LT(static_cast<int64_t>(got.size() / 2), expectedFrames(format));
            // Read before the free, since a further BASS call replaces the error code.
            EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ENDED);
            EXPECT_TRUE(stream.free());
        }
        // Holds on both paths: a failed open closes the file itself, a successful one leaves that
        // to the free.
        EXPECT_EQ(file.closeCount(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// FLAC decodes to planar samples, the WAV to interleaved ones.
class DecodeMono : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DecodeMono, MonoFlagAveragesTheChannels)
{
    ASSERT_TRUE(Fixtures::get().made);
    const std::string path = Fixtures::get().dir.file(GetParam());
    basstest::Stream mono(
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_SAMPLE_MONO));
    ASSERT_NE(mono, 0u);
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(mono, &info);
    EXPECT_EQ(info.chans, 1u);
    // Mono leaves one float, 4 bytes, per frame.
    EXPECT_EQ(BASS_ChannelGetLength(mono, BASS_POS_BYTE), static_cast<QWORD>(kFrames) * 4);
    std::vector<float> got = decodeAll(mono, 1);
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    const auto& source = Fixtures::get().source;
    // The mean of L / 32768 and R / 32768 is (L + R) / 65536: 12000 and 9000 give 0.3204. The sum
    // is made in int, so it cannot overflow 16 bits.
    for (int i = 0; i < kFrames; i += 97)
        ASSERT_NEAR(got[i], (source[i * 2] + source[i * 2 + 1]) / 65536.0f, 1e-6f) << i;
}

// The first letter picks the name, so another file starting with x would need a new rule to keep
// the names unique.
INSTANTIATE_TEST_SUITE_P(Layouts, DecodeMono, ::testing::Values("x.flac", "src.wav"),
                         [](const auto& info) { return std::string(info.param[0] == 'x' ? "Planar" : "Interleaved"); });

TEST(DecodeStream, OpenErrorsAreReportedAndTheCloseProcedureRunsOnce)
{
    ASSERT_TRUE(Fixtures::get().made);
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, "/nonexistent/file.flac", 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_FILEOPEN);

    basstest::TempDir dir;
    const std::string junk = dir.file("junk.mp3");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before BASS opens it.
    std::ofstream(junk) << std::string(5000, 'x');
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, junk.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_FILEFORM);

    ChunkedFile file;
    file.data = std::string(5000, 'y');
    BASS_FILEPROCS procs = file.procs();
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_FILEFORM);
    // The close procedure runs even though no stream was created, so the caller must not close the
    // file again.
    EXPECT_EQ(file.closeCount(), 1);
}

// A DSF file (DSD 2.8 MHz, stereo, least significant bit first): each byte
// of the left channel has six of eight bits set, the right four then eight.
void writeDsf(const std::string& path, int blocks)
{
    constexpr uint32_t kBlock = 4096;
    std::string data;
    // The channels alternate in whole blocks of 4096 bytes, left first, not byte by byte. Both
    // have six of eight bits set on average, though the right one varies from byte to byte.
    for (int b = 0; b < blocks; ++b) {
        data.append(kBlock, static_cast<char>(0x77));
        for (uint32_t i = 0; i < kBlock; ++i)
            data.push_back(static_cast<char>(i % 2 ? 0xFF : 0x0F));
    }
    std::string file;
    // Copies the bytes in host order; DSF fields are little-endian, so this relies on a
    // little-endian machine.
    auto put32 = [&](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    auto put64 = [&](uint64_t v) { file.append(reinterpret_cast<const char*>(&v), 8); };
    file += "DSD ";
    put64(28);
    // Total file size: the three chunk headers plus the data, 92 + 327680 = 327772 bytes for 40
    // blocks.
    put64(28 + 52 + 12 + data.size());
    put64(0);
    file += "fmt ";
    // DSF chunk sizes include the 12 bytes of chunk name and size, here and in the data chunk.
    put64(52);
    put32(1);       // version
    put32(0);       // DSD raw
    put32(2);       // stereo
    put32(2);       // channels
    put32(2822400); // sampling frequency
    put32(1);       // bits per sample: least significant bit first
    put64(static_cast<uint64_t>(blocks) * kBlock * 8); // samples per channel
    put32(kBlock);
    put32(0);
    file += "data";
    put64(12 + data.size());
    file += data;
    std::ofstream(path, std::ios::binary) << file;
}

TEST(DecodeStream, DsdDecodesToPcmAtTheConfiguredGain)
{
    basstest::TempDir dir;
    const std::string path = dir.file("x.dsf");
    writeDsf(path, 40);
    // The gain is a setting of the whole library, so it is put back at the end for the tests that
    // follow.
    const DWORD saved = BASS_GetConfig(BASS_CONFIG_DSD_GAIN);
    auto decodeAt = [&](int gain) {
        // Set before the open, so that each stream is created under the gain being tested.
        EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_DSD_GAIN, static_cast<DWORD>(gain)));
        HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
        EXPECT_NE(stream, 0u) << BASS_ErrorGetCode();
        BASS_CHANNELINFO info{};
        BASS_ChannelGetInfo(stream, &info);
        // Eight one-bit samples become one PCM frame, which gives 352800 Hz.
        EXPECT_EQ(info.freq, 2822400u / 8);
        EXPECT_EQ(info.chans, 2u);
        std::vector<float> all = decodeAll(stream, 2);
        BASS_StreamFree(stream);
        return all;
    };
    const std::vector<float> plain = decodeAt(0);
    ASSERT_GT(plain.size(), 100000u);
    // The level must be clearly off zero, since scaled silence would match at whatever gain.
    EXPECT_GT(std::fabs(plain[plain.size() / 2]), 0.1f);
    for (int gain : {6, -6, 12}) {
        SCOPED_TRACE(gain);
        const std::vector<float> scaled = decodeAt(gain);
        ASSERT_EQ(scaled.size(), plain.size());
        // Decibels to an amplitude factor: 6 gives about 1.995, -6 about 0.501 and 12 about 3.98.
        const double factor = std::pow(10.0, gain / 20.0);
        // The odd step visits both channels of the interleaved samples in turn: 0 is left, 7
        // right, 14 left.
        for (size_t i = 0; i < plain.size(); i += 7)
            ASSERT_NEAR(scaled[i], plain[i] * factor, 1e-5) << "sample " << i;
    }
    BASS_SetConfig(BASS_CONFIG_DSD_GAIN, saved);
}

} // namespace

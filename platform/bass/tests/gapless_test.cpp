#include "bass.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using basstest::decodeAll;
using basstest::shellQuote;

constexpr int kSplit = 66666; // not a packet boundary of any of the formats

struct Format
{
    const char* name;
    const char* ext;
    const char* command; // {in} {out}
    bool lossless;
    int rate;
    int encoderTailLoss; // FFmpeg's AAC encoder drops the last few frames
    // Priming of the iTunes gapless comment written into the file, 0: none.
    uint32_t itunesPriming = 0;
};

const Format kFormats[] = {
    {"Flac", "flac", "ffmpeg -y -i {in} {out}", true, 44100, 0},
    {"Alac", "m4a", "ffmpeg -y -i {in} -c:a alac {out}", true, 44100, 0},
    {"Wav", "wav", "cp {in} {out}", true, 44100, 0},
    {"Mp3", "mp3", "ffmpeg -y -i {in} -c:a libmp3lame -b:a 256k {out}", false, 44100, 0},
    {"AacM4a", "m4a", "ffmpeg -y -i {in} -c:a aac -b:a 256k {out}", false, 44100, 64},
    // Without an edit list only the iTunes comment tells priming and length;
    // with both, the edit list's trimming stands.
    {"AacM4aGaplessCommentOnly", "m4a", "ffmpeg -y -i {in} -c:a aac -b:a 256k -use_editlist 0 {out}", false, 44100, 0,
     1024},
    {"AacM4aEditListAndGaplessComment", "m4a", "ffmpeg -y -i {in} -c:a aac -b:a 256k {out}", false, 44100, 64, 1024},
    {"Vorbis", "ogg", "ffmpeg -y -i {in} -c:a libvorbis -q:a 8 {out}", false, 44100, 0},
    {"Opus", "opus", "opusenc --quiet --bitrate 256 {in} {out}", false, 48000, 0},
};

std::string expand(std::string command, const std::string& in, const std::string& out)
{
    command.replace(command.find("{in}"), 4, shellQuote(in));
    command.replace(command.find("{out}"), 5, shellQuote(out));
    return command;
}

// A lossless source is a sample counter (left counts up, right down); a
// lossy one two sines, which the codecs keep closely enough to find where
// each decoded sample came from.
std::vector<int16_t> makeSignal(const Format& format, int frames)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        if (format.lossless) {
            samples[i * 2] = static_cast<int16_t>(i % 60000 - 30000);
            samples[i * 2 + 1] = static_cast<int16_t>(30000 - i % 60000);
        } else {
            double t = static_cast<double>(i) / format.rate;
            double v = 0.35 * std::sin(2 * M_PI * 441 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t);
            samples[i * 2] = static_cast<int16_t>(std::lround(v * 32767));
            samples[i * 2 + 1] = static_cast<int16_t>(std::lround(-v * 32767));
        }
    }
    return samples;
}

std::vector<float> decodeFile(const std::string& path)
{
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    EXPECT_NE(stream, 0u) << path << " " << BASS_ErrorGetCode();
    if (!stream)
        return {};
    std::vector<float> all = decodeAll(stream, 2);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), all.size() * 4);
    return all;
}

// The shift (in frames, within ±range) at which decoded[from, from + n)
// best matches the source.
int bestLag(const std::vector<float>& decoded, size_t from, size_t n, const std::vector<int16_t>& source,
            int64_t sourceFrom, int range)
{
    int best = 0;
    double bestError = 1e30;
    for (int lag = -range; lag <= range; ++lag) {
        double error = 0;
        for (size_t i = 0; i < n; ++i) {
            int64_t s = sourceFrom + static_cast<int64_t>(i) + lag;
            if (s < 0 || static_cast<size_t>(s) * 2 >= source.size())
                continue;
            double d = decoded[(from + i) * 2] - source[static_cast<size_t>(s) * 2] / 32768.0;
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    return best;
}

class Gapless : public ::testing::TestWithParam<Format>
{
};

TEST_P(Gapless, TwoHalvesDecodeOneAfterTheOtherWithoutGapOrRepeat)
{
    const Format& format = GetParam();
    const int total = 3 * format.rate + 123;
    basstest::TempDir dir;
    const std::vector<int16_t> source = makeSignal(format, total);
    const std::vector<int16_t> first(source.begin(), source.begin() + kSplit * 2);
    const std::vector<int16_t> second(source.begin() + kSplit * 2, source.end());
    ASSERT_TRUE(basstest::writeWav16(dir.file("a.wav"), format.rate, 2, first));
    ASSERT_TRUE(basstest::writeWav16(dir.file("b.wav"), format.rate, 2, second));
    const std::string a = dir.file(std::string("a-enc.") + format.ext);
    const std::string b = dir.file(std::string("b-enc.") + format.ext);
    ASSERT_TRUE(basstest::run(expand(format.command, dir.file("a.wav"), a)));
    ASSERT_TRUE(basstest::run(expand(format.command, dir.file("b.wav"), b)));
    if (format.itunesPriming) {
        ASSERT_TRUE(basstest::writeItunesGapless(a, format.itunesPriming, 0, kSplit));
        ASSERT_TRUE(basstest::writeItunesGapless(b, format.itunesPriming, 0, total - kSplit));
    }

    const std::vector<float> decodedA = decodeFile(a);
    const std::vector<float> decodedB = decodeFile(b);
    const int64_t framesA = static_cast<int64_t>(decodedA.size() / 2);
    const int64_t framesB = static_cast<int64_t>(decodedB.size() / 2);

    if (format.lossless) {
        std::vector<float> joined = decodedA;
        joined.insert(joined.end(), decodedB.begin(), decodedB.end());
        ASSERT_EQ(joined.size(), source.size());
        for (size_t i = 0; i < source.size(); ++i)
            ASSERT_EQ(joined[i], source[i] / 32768.0f) << "sample " << i;
        return;
    }
    EXPECT_LE(framesA, kSplit);
    EXPECT_GE(framesA, kSplit - format.encoderTailLoss);
    EXPECT_LE(framesB, total - kSplit);
    EXPECT_GE(framesB, total - kSplit - format.encoderTailLoss);
    ASSERT_GT(framesA, 4096);
    ASSERT_GT(framesB, 4096);
    // The end of the first part and the start of the second sit where they
    // were in the source: nothing missing before the join, nothing repeated.
    EXPECT_EQ(bestLag(decodedA, static_cast<size_t>(framesA) - 2048, 2048, source, framesA - 2048, 24), 0);
    EXPECT_EQ(bestLag(decodedA, 0, 2048, source, 0, 24), 0);
    EXPECT_EQ(bestLag(decodedB, 0, 2048, source, kSplit, 24), 0);
    EXPECT_EQ(bestLag(decodedB, static_cast<size_t>(framesB) - 2048, 2048, source, kSplit + framesB - 2048, 24), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Gapless, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

} // namespace

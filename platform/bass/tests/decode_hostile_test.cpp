// Decode streams over files that do not keep to what they declared: frames
// that change their channel count or rate midway (concatenated MP3 and ADTS
// files) and an iTunes gapless comment that claims more frames than the
// file holds; an Opus header that claims a gain no real file carries.
#include "bass.h"

#include "BassTestUtil.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

using basstest::decodeAll;
using basstest::shellQuote;

struct Segment
{
    int rate;
    int channels;
};

struct ChangeCase
{
    const char* name;
    const char* ext;
    const char* encode; // ffmpeg output options for one segment
    Segment first;
    Segment second;
};

const ChangeCase kChanges[] = {
    {"Mp3StereoThenMono", "mp3", "-c:a libmp3lame -b:a 128k -write_xing 0 -f mp3", {44100, 2}, {44100, 1}},
    {"Mp3MonoThenStereo", "mp3", "-c:a libmp3lame -b:a 128k -write_xing 0 -f mp3", {44100, 1}, {44100, 2}},
    {"Mp3RateHalves", "mp3", "-c:a libmp3lame -b:a 64k -write_xing 0 -f mp3", {44100, 2}, {22050, 2}},
    {"AdtsStereoThenMono", "aac", "-c:a aac -b:a 128k -f adts", {44100, 2}, {44100, 1}},
    {"AdtsRateHalves", "aac", "-c:a aac -b:a 96k -f adts", {44100, 2}, {22050, 2}},
};

class FormatChange : public ::testing::TestWithParam<ChangeCase>
{
protected:
    // One second of a 440 Hz tone at half scale, encoded alone.
    std::string segment(const Segment& s, const std::string& name)
    {
        const std::string wav = dir.file(name + ".wav");
        const std::string out = dir.file(name + "." + GetParam().ext);
        EXPECT_TRUE(basstest::run("sox -n -r " + std::to_string(s.rate) + " -c " + std::to_string(s.channels) +
                                  " -b 16 " + shellQuote(wav) + " synth 1 sine 440 vol 0.5"));
        EXPECT_TRUE(basstest::run("ffmpeg -nostdin -loglevel error -y -i " + shellQuote(wav) + " " + GetParam().encode +
                                  " " + shellQuote(out)));
        return basstest::readAll(out);
    }

    basstest::TempDir dir;
};

// The frames after the change are remixed and resampled to the stream's
// own channel count and rate: nothing is read that a frame does not have,
// the second half keeps its pitch and length, and a mono half plays on
// both channels.
TEST_P(FormatChange, FramesAreConvertedToTheStreamsFormat)
{
    const ChangeCase& c = GetParam();
    const std::string path = dir.file(std::string("joined.") + c.ext);
    {
        std::ofstream out(path, std::ios::binary);
        out << segment(c.first, "a") << segment(c.second, "b");
    }
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // The stream has one of the two formats (what the container says).
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    const int rate = static_cast<int>(info.freq);
    const int channels = static_cast<int>(info.chans);
    ASSERT_TRUE(rate == c.first.rate || rate == c.second.rate) << rate;
    ASSERT_TRUE(channels == c.first.channels || channels == c.second.channels) << channels;
    const std::vector<float> all = decodeAll(stream, channels);
    const int frames = static_cast<int>(all.size() / channels);
    // Two seconds and each encoder's delay and padding.
    EXPECT_GE(frames, 2 * rate);
    EXPECT_LE(frames, 2 * rate + rate / 8);
    for (int ch = 0; ch < channels; ++ch) {
        const int quarter = rate / 4;
        // Within each half, away from the join.
        for (int from : {quarter, frames - 3 * quarter}) {
            EXPECT_NEAR(dsptest::zeroCrossingFrequency(all, channels, ch, rate, from, from + 2 * quarter), 440.0, 5.0)
                << "channel " << ch << " from frame " << from;
            double sum = 0;
            for (int f = from; f < from + 2 * quarter; ++f)
                sum += all[static_cast<size_t>(f) * channels + ch] * all[static_cast<size_t>(f) * channels + ch];
            EXPECT_NEAR(std::sqrt(sum / (2 * quarter)), 0.5 / std::sqrt(2.0), 0.05)
                << "channel " << ch << " from frame " << from;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, FormatChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// An iTunes gapless comment whose length runs past the last frame (the
// encoder dropped the last packets): the length stated at the open gives
// way to the frames decoded once the end is reached.
TEST(DecodeLength, ALengthLongerThanTheFileGivesWayToTheFramesDecoded)
{
    basstest::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    const std::string path = dir.file("tone.m4a");
    ASSERT_TRUE(basstest::run("sox -n -r 44100 -c 2 -b 16 " + shellQuote(wav) + " synth 5 sine 440 vol 0.5"));
    ASSERT_TRUE(basstest::run("ffmpeg -nostdin -loglevel error -y -i " + shellQuote(wav) +
                              " -c:a aac -b:a 128k -use_editlist 0 " + shellQuote(path)));
    ASSERT_TRUE(basstest::writeItunesGapless(path, 1024, 0, 5 * 44100 + 1024));
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    const QWORD stated = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    const std::vector<float> all = decodeAll(stream, 2);
    const QWORD decoded = all.size() * sizeof(float);
    ASSERT_LT(decoded, stated) << "the file must fall short of its stated length";
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), decoded);
    // A position in what was never there is refused now.
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, decoded + 800, BASS_POS_BYTE));
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, decoded / 2 / 8 * 8, BASS_POS_BYTE));
}

// The Ogg page checksum (polynomial 0x04c11db7, not reflected, over the
// page with its checksum field zeroed).
uint32_t oggChecksum(const std::string& page)
{
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The Opus file with the output gain of its OpusHead (Q7.8 dB) set to gain
// and the first page's checksum made right again.
std::string withHeaderGain(std::string bytes, int gain)
{
    EXPECT_EQ(bytes.compare(0, 4, "OggS"), 0);
    const size_t segments = static_cast<unsigned char>(bytes[26]);
    size_t pageLength = 27 + segments;
    for (size_t i = 0; i < segments; ++i)
        pageLength += static_cast<unsigned char>(bytes[27 + i]);
    const size_t head = 27 + segments;
    EXPECT_EQ(bytes.compare(head, 8, "OpusHead"), 0);
    bytes[head + 16] = static_cast<char>(gain & 0xFF);
    bytes[head + 17] = static_cast<char>((gain >> 8) & 0xFF);
    for (size_t i = 22; i < 26; ++i)
        bytes[i] = 0;
    const uint32_t crc = oggChecksum(bytes.substr(0, pageLength));
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return bytes;
}

std::vector<float> decodeFile(const std::string& path)
{
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    EXPECT_NE(stream, 0u) << BASS_ErrorGetCode();
    return stream ? decodeAll(stream, 2) : std::vector<float>{};
}

// A header gain as real files carry it is applied as it stands; a hostile
// +128 dB is cut to +24 dB, the same cap as the engine's own Opus decoder,
// so the volume and the limiter after the decoder keep the level in hand
// (it gave samples up to 1.3 million).
TEST(DecodeOpusGain, AHeaderGainIsAppliedUpToTheCap)
{
    basstest::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    const std::string plain = dir.file("plain.opus");
    ASSERT_TRUE(basstest::run("sox -n -r 48000 -c 2 -b 16 " + shellQuote(wav) + " synth 1 sine 440 vol 0.5"));
    ASSERT_TRUE(basstest::run("opusenc --quiet " + shellQuote(wav) + " " + shellQuote(plain)));
    const std::string bytes = basstest::readAll(plain);
    struct Case
    {
        const char* name;
        int headerGain; // Q7.8 dB
        int heardGain;
    };
    for (const Case& c : {Case{"real", 6 * 256, 6 * 256}, Case{"hostile", 32767, 24 * 256}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".opus");
        const std::string reference = dir.file(std::string(c.name) + "-reference.opus");
        std::ofstream(path, std::ios::binary) << withHeaderGain(bytes, c.headerGain);
        std::ofstream(reference, std::ios::binary) << withHeaderGain(bytes, c.heardGain);
        const std::vector<float> got = decodeFile(path);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_TRUE(got == decodeFile(reference)) << "the gain applied is not the capped one";
        const float peak = std::abs(*std::max_element(got.begin(), got.end(),
                                                      [](float a, float b) { return std::abs(a) < std::abs(b); }));
        EXPECT_LT(peak, 16.0f * 1.1f);
    }
}

} // namespace

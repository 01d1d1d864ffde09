// Decode streams over files that do not keep to what they declared: frames
// that change their channel count or rate midway (concatenated MP3 and ADTS
// files) and an iTunes gapless comment that claims more frames than the
// file holds.
#include "bass.h"

#include "BassTestUtil.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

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

} // namespace

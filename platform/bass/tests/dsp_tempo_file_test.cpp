// The tempo stream over a decoded file made with sox.
#include "bass.h"
#include "bass_fx.h"
#include "BassTestUtil.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <vector>

// Plays a decoding tempo stream to its end by hand, then compares the amount of output with the
// source length divided by the speed factor, and its pitch with the tone sox wrote.
TEST(TempoFileTest, PlusFiftyPercentShortensAFileAndKeepsItsPitch)
{
    basstest::TempDir dir;
    const std::string path = dir.file("tone.flac");
    ASSERT_TRUE(basstest::run("sox -n -r 44100 -c 2 -b 16 " + basstest::shellQuote(path) +
                              " synth 8 sine 440 vol 0.5"));
    basstest::Stream source(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(source, 0u) << BASS_ErrorGetCode();
    const QWORD sourceBytes = BASS_ChannelGetLength(source, BASS_POS_BYTE);
    // The length counts decoded float samples, not the 16-bit ones in the file: 44100 * 8 = 352800
    // frames of 2 channels and 4 bytes make 2822400 bytes.
    ASSERT_EQ(sourceBytes, 44100ull * 8 * 2 * sizeof(float));

    basstest::Stream tempo(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(tempo, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1));
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1));
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 50));

    std::vector<float> out;
    std::vector<float> block(8192);
    for (;;) {
        DWORD got = BASS_ChannelGetData(tempo, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
        // BASS returns -1 both for the end and for a failure, so leaving the loop says nothing yet
        // about success.
        if (got == static_cast<DWORD>(-1))
            break;
        // A decoding channel that gave 0 bytes again and again would keep this loop running for
        // good; here it fails the test.
        ASSERT_GT(got, 0u);
        out.insert(out.end(), block.begin(), block.begin() + got / sizeof(float));
    }
    // The error code belongs to the last BASS call of this thread, so it has to be read before any
    // other call replaces it.
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_ENDED));
    // 352800 source frames at 1.5 times the speed leave 235200, with 2352 frames of slack at 1%.
    const double expected = sourceBytes / (2 * sizeof(float)) / 1.5;
    const int frames = static_cast<int>(out.size() / 2);
    EXPECT_NEAR(frames, expected, expected * 0.01);
    // Only the middle half is measured, which keeps the start and the flushed tail out of the
    // frequency.
    EXPECT_NEAR(dsptest::zeroCrossingFrequency(out, 2, 0, 44100, frames / 4, frames * 3 / 4), 440.0, 4.4);

    // The tempo stream was created without BASS_FX_FREESOURCE, so freeing it must leave the source
    // handle valid.
    EXPECT_TRUE(tempo.free());
    // The source outlives its tempo stream.
    EXPECT_TRUE(BASS_ChannelSetPosition(source, 0, BASS_POS_BYTE)) << BASS_ErrorGetCode();
    EXPECT_TRUE(source.free());
}

// A tempo stream that ended with its source plays again, from the source's
// new place, once the source itself is repositioned (a looping track keeps
// its tempo stage); without that it stays ended.
TEST(TempoFileTest, AnEndedTempoStreamPlaysAgainAfterItsSourceIsRepositioned)
{
    basstest::TempDir dir;
    const std::string path = dir.file("tone.flac");
    ASSERT_TRUE(basstest::run("sox -n -r 44100 -c 2 -b 16 " + basstest::shellQuote(path) + " synth 2 sine 440 vol 0.5"));
    basstest::Stream source(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(source, 0u) << BASS_ErrorGetCode();
    basstest::Stream tempo(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(tempo, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 50));

    std::vector<float> block(8192);
    // Reads until -1 and returns the frames received. The position lives in the captured stream,
    // so a second call goes on from wherever the channel then stands.
    const auto playOut = [&] {
        size_t frames = 0;
        for (;;) {
            DWORD got = BASS_ChannelGetData(tempo, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
            if (got == static_cast<DWORD>(-1))
                break;
            frames += got / (2 * sizeof(float));
        }
        return frames;
    };
    const size_t first = playOut();
    // 88200 source frames / 1.5 = 58800 frames, give or take 588.
    EXPECT_NEAR(first, 2 * 44100 / 1.5, 2 * 44100 / 1.5 * 0.01);
    EXPECT_EQ(BASS_ChannelGetData(tempo, block.data(), 4096), static_cast<DWORD>(-1)) << "stays ended";
    EXPECT_EQ(BASS_ChannelIsActive(tempo), static_cast<DWORD>(BASS_ACTIVE_STOPPED));

    // From one second in: the second half, at the tempo.
    ASSERT_TRUE(BASS_ChannelSetPosition(source, BASS_ChannelSeconds2Bytes(source, 1.0), BASS_POS_BYTE));
    const size_t second = playOut();
    // The remaining 44100 source frames give 29400. The 2% here allows the same 588 frames as the
    // 1% of the first run.
    EXPECT_NEAR(second, 44100 / 1.5, 44100 / 1.5 * 0.02);
}

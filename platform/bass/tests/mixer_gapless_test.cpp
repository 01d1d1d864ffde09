// Two decoded files joined inside one pull of a gapless channel and mixed:
// no sample is lost or repeated, at the files' rate and resampled.
#include "SoxrReference.h"
#include "bass.h"
#include "bassmix.h"

#include "BassTestUtil.h"

#include <soxr.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using basstest::decodeAll;
using basstest::shellQuote;

// The folder and its two files are made once for the suite and shared by each rate, since the test
// only reads them. The pointer is static because the suite hooks run outside a test object.
class MixerGaplessFiles : public ::testing::TestWithParam<int>
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new basstest::TempDir;
        ASSERT_TRUE(basstest::run("sox -n -r 44100 -c 2 -b 16 " + shellQuote(s_dir->file("a.flac")) +
                                  " synth 1.3 sine 440 sine 550"));
        ASSERT_TRUE(basstest::run("sox -n -r 44100 -c 2 -b 16 " + shellQuote(s_dir->file("b.flac")) +
                                  " synth 0.77 sine 660 sine 330"));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static HSTREAM open(const char* name)
    {
        std::string path = s_dir->file(name);
        return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    }
    static basstest::TempDir* s_dir;
};

basstest::TempDir* MixerGaplessFiles::s_dir = nullptr;

TEST_P(MixerGaplessFiles, HandOverInsideOnePull)
{
    const int mixRate = GetParam();
    // What each file decodes to on its own.
    std::vector<float> expected;
    for (const char* name : {"a.flac", "b.flac"}) {
        basstest::Stream d(open(name));
        ASSERT_NE(d, 0u) << name << " " << BASS_ErrorGetCode();
        auto samples = decodeAll(d, 2);
        expected.insert(expected.end(), samples.begin(), samples.end());
    }
    // Pins the fixture lengths: 1.3 s at 44100 is 57330 frames and 0.77 s is 33957, each frame
    // holding two samples. Without this, a decoder that cut a file short would shorten the
    // expectation too, and the comparison below would still pass.
    ASSERT_EQ(expected.size(), size_t(57330 + 33957) * 2);

    // Declaration order matters: destruction runs backwards, so the mixer and the channel go
    // before the chain and the decoders that the channel's procedure reads.
    basstest::Stream a(open("a.flac"));
    basstest::Stream b(open("b.flac"));
    basstest::GaplessChain gapless;
    gapless.decoders = {a, b};
    basstest::Stream channel(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, basstest::GaplessChain::proc, &gapless));
    basstest::Stream mixer(BASS_Mixer_StreamCreate(mixRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    // Without NORAMPIN the mixer would fade the source in, and the first samples would differ from
    // the reference.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, channel, BASS_MIXER_NORAMPIN));
    std::vector<float> got = decodeAll(mixer, 2);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    // Running out of b also removes a decoder, but nothing follows it, so just the step from a to
    // b counts.
    EXPECT_EQ(gapless.handOvers, 1);

    // The reference is resampled as one joined piece, so a resampler restarted or flushed at the
    // join would show up as a difference.
    const std::vector<float> reference =
        mixRate == 44100 ? expected
                         : basstest::resampleWhole(expected, 2, 44100, mixRate, static_cast<int>(BASS_GetConfig(BASS_CONFIG_SRC)));
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], reference[i], mixRate == 44100 ? 0.0 : 1e-6) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, MixerGaplessFiles, ::testing::Values(44100, 48000, 11025));

} // namespace

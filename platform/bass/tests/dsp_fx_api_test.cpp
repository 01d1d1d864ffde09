// The effect and tempo calls on real channels: user streams that play a
// generated tone, read back through BASS_ChannelGetData.
#include "bass.h"
#include "bass_fx.h"
#include "BassTestUtil.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;

// A stereo sine of a given length (or endless), produced by a stream procedure.
struct Tone
{
    double frequency = 1000;
    double amplitude = 0.25;
    long long total = -1; // frames; -1 never ends
    // Frames produced so far. This is both the phase of the sine and the progress towards total,
    // so setting it to 0 restarts the tone.
    long long made = 0;
};

// Writes the next frames of the Tone given as user and returns the number of bytes written,
// combined with the end flag on the last call.
DWORD CALLBACK toneProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto& tone = *static_cast<Tone*>(user);
    auto* out = static_cast<float*>(buffer);
    long long frames = length / (kChannels * sizeof(float));
    DWORD end = 0;
    // With >= the end flag travels with the last frames instead of needing an extra empty call.
    // With total 1000, made 900 and 200 frames wanted, 100 are written and the end is flagged.
    if (tone.total >= 0 && tone.made + frames >= tone.total) {
        frames = tone.total - tone.made;
        end = BASS_STREAMPROC_END;
    }
    for (long long i = 0; i < frames; ++i, ++tone.made) {
        // The phase is computed from the frame count in double precision, not summed up step by
        // step, so rounding errors do not pile up over a long tone.
        float v = static_cast<float>(tone.amplitude *
                                     std::sin(2 * std::numbers::pi * tone.frequency * tone.made / kRate));
        for (int ch = 0; ch < kChannels; ++ch)
            out[i * kChannels + ch] = v;
    }
    // The end flag is the top bit of the DWORD, so it does not disturb the byte count below it.
    return static_cast<DWORD>(frames * kChannels * sizeof(float)) | end;
}

// Gives the tests decoding streams, which have no playback of their own: audio is produced when a
// test asks for it, so the tests can count exact frames.
class FxApiTest : public testing::Test
{
protected:
    // Creates the stream and stores its owner in m_streams; callers get the bare handle and must
    // not free it themselves.
    HSTREAM makeStream(Tone& tone)
    {
        m_streams.emplace_back(BASS_StreamCreate(kRate, kChannels, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, toneProc, &tone));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_NE(m_streams.back(), 0u) << BASS_ErrorGetCode();
        return m_streams.back();
    }

    // Reads up to `frames` frames; stops at the end of the stream.
    static std::vector<float> read(DWORD handle, int frames)
    {
        std::vector<float> out(static_cast<size_t>(frames) * kChannels);
        size_t at = 0;
        while (at < out.size()) {
            // Requests are in bytes and hold at most 4096 frames. If each is served in full, 10000
            // frames are read as 4096, 4096 and 1808.
            DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - at, 4096 * kChannels) * sizeof(float));
            DWORD got = BASS_ChannelGetData(handle, out.data() + at, want);
            // -1 reports an error or the end of the stream. A result of 0 has to stop the loop
            // too, or it could spin without progress.
            if (got == static_cast<DWORD>(-1) || got == 0)
                break;
            at += got / sizeof(float);
        }
        // Cuts off the part that was not filled, so the size tells callers how much audio really
        // came.
        out.resize(at);
        return out;
    }

    // Freed after each test, before the tones their procedures read.
    std::vector<basstest::Stream> m_streams;
};

} // namespace

TEST_F(FxApiTest, EqualiserBandOnAStream)
{
    // 1000 Hz is the centre of the band; 250 and 4000 Hz lie two octaves to either side, where the
    // response should be back near 0 dB.
    for (double f : {1000.0, 250.0, 4000.0}) {
        SCOPED_TRACE(f);
        Tone tone{f, 0.25};
        HSTREAM s = makeStream(tone);
        HFX eq = BASS_ChannelSetFX(s, BASS_FX_BFX_PEAKEQ, 1);
        ASSERT_NE(eq, 0u) << BASS_ErrorGetCode();
        BASS_BFX_PEAKEQ band{0, 0.0f, 1.41f, 1000.0f, 6.0f, BASS_BFX_CHANALL};
        ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
        auto out = read(s, kRate / 2);
        ASSERT_EQ(out.size(), static_cast<size_t>(kRate / 2 * kChannels));
        // Measures only the second quarter of a second, once the filter has settled. A sine of
        // amplitude 0.25 has an RMS of 0.25 / sqrt(2), about 0.177, so the quotient is the gain of
        // the equaliser alone.
        double level = dsptest::toDb(dsptest::rms(out, kChannels, 0, kRate / 4, kRate / 2) / (0.25 / std::sqrt(2.0)));
        EXPECT_NEAR(level, f == 1000.0 ? 6.0 : 0.0, 0.5);
    }
}

TEST_F(FxApiTest, EffectsRunByPriorityAndCanBeRemoved)
{
    // Compressor (threshold -20 dB, ratio 4) and a volume cut of 20 dB: with
    // the compressor first the tone is compressed then cut; with the cut
    // first it is below the threshold and only cut.
    auto level = [&](int compressorPriority, int volumePriority, bool removeCompressor) {
        Tone tone{1000, 1.0};
        HSTREAM s = makeStream(tone);
        // The compressor is added first whatever the priorities are, so a difference between the
        // levels can only come from the priorities.
        HFX comp = BASS_ChannelSetFX(s, BASS_FX_BFX_COMPRESSOR2, compressorPriority);
        HFX vol = BASS_ChannelSetFX(s, BASS_FX_VOLUME, volumePriority);
        EXPECT_NE(comp, 0u);
        EXPECT_NE(vol, 0u);
        BASS_BFX_COMPRESSOR2 cp{0, -20, 4, 1, 100, BASS_BFX_CHANALL};
        BASS_FX_VOLUME_PARAM vp{0.1f, 1.0f, 0, 0};
        EXPECT_TRUE(BASS_FXSetParameters(comp, &cp));
        EXPECT_TRUE(BASS_FXSetParameters(vol, &vp));
        if (removeCompressor) {
            EXPECT_TRUE(BASS_ChannelRemoveFX(s, comp));
            // Removal ends the life of the effect handle, so using it again is a handle error.
            EXPECT_FALSE(BASS_FXSetParameters(comp, &cp));
            EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_HANDLE));
        }
        auto out = read(s, kRate / 2);
        return dsptest::toDb(dsptest::peak(out, kChannels, 0, kRate / 4, kRate / 2));
    };
    // The full-scale tone is 20 dB over the threshold; ratio 4 leaves 5 dB of that, so -15 dB, and
    // the cut takes it to -35 dB.
    EXPECT_NEAR(level(10, 5, false), -15.0 - 20.0, 0.5);
    // The cut brings the tone down to -20 dB, which leaves nothing over the threshold to compress.
    EXPECT_NEAR(level(5, 10, false), -20.0, 0.1);
    EXPECT_NEAR(level(10, 5, true), -20.0, 0.1);
}

TEST_F(FxApiTest, BadParametersAndTypesAreRefused)
{
    Tone tone;
    HSTREAM s = makeStream(tone);
    EXPECT_EQ(BASS_ChannelSetFX(s, 0x7777, 1), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_ILLTYPE));
    EXPECT_EQ(BASS_ChannelSetFX(0x7FFFFFF0, BASS_FX_VOLUME, 1), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_HANDLE));

    HFX vol = BASS_ChannelSetFX(s, BASS_FX_VOLUME, 1);
    ASSERT_NE(vol, 0u);
    BASS_FX_VOLUME_PARAM good{0.5f, 1.0f, 0, 0};
    ASSERT_TRUE(BASS_FXSetParameters(vol, &good));
    // The failed call above left a handle error; a successful call sets the code back to 0.
    EXPECT_EQ(BASS_ErrorGetCode(), 0u);
    BASS_FX_VOLUME_PARAM bad{std::numeric_limits<float>::quiet_NaN(), 1.0f, 0, 0};
    EXPECT_FALSE(BASS_FXSetParameters(vol, &bad));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_ILLPARAM));
    // Reads the parameters back to show that the refused NaN did not overwrite the accepted 0.5.
    BASS_FX_VOLUME_PARAM stored{};
    ASSERT_TRUE(BASS_FXGetParameters(vol, &stored));
    EXPECT_EQ(stored.fTarget, 0.5f);

    HFX eq = BASS_ChannelSetFX(s, BASS_FX_BFX_PEAKEQ, 1);
    BASS_BFX_PEAKEQ band{0, 0.0f, 1.41f, std::numeric_limits<float>::infinity(), 6.0f, BASS_BFX_CHANALL};
    EXPECT_FALSE(BASS_FXSetParameters(eq, &band));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_ILLPARAM));

    // The effect still halves the tone.
    auto out = read(s, 4410);
    // The default amplitude 0.25 times 0.5 is 0.125. The equaliser is on the channel too, but its
    // only parameters were refused, so it must not alter the level.
    EXPECT_NEAR(dsptest::peak(out, kChannels, 0, 2205, 4410), 0.125, 0.002);
}

TEST_F(FxApiTest, TempoShortensAndKeepsPitch)
{
    // A finite source of six seconds, so that the tempo stream also comes to an end and its length
    // can be measured.
    const long long frames = kRate * 6;
    Tone tone{440, 0.5, frames};
    HSTREAM source = makeStream(tone);
    basstest::Stream tempo(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(tempo, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_FX_TempoGetSource(tempo), source);
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1));
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1));
    // The value is a change in percent: +50 plays 1.5 times as fast, so 264600 source frames
    // become about 176400, or four seconds.
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 50));
    EXPECT_FALSE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, std::numeric_limits<float>::quiet_NaN()));
    float value = 0;
    // The refused NaN must leave the earlier 50 in force.
    ASSERT_TRUE(BASS_ChannelGetAttribute(tempo, BASS_ATTRIB_TEMPO, &value));
    EXPECT_EQ(value, 50.0f);

    // Asks for ten seconds, more than can come, so the read stops at the real end of the output.
    auto out = read(tempo, kRate * 10);
    const int outFrames = static_cast<int>(out.size() / kChannels);
    EXPECT_NEAR(outFrames, frames / 1.5, frames / 1.5 * 0.01);
    // Uses the middle half, away from the start and the end. Simply playing the samples faster
    // would raise 440 Hz to 660 Hz, far outside the 1% tolerance.
    EXPECT_NEAR(dsptest::zeroCrossingFrequency(out, kChannels, 0, kRate, outFrames / 4, outFrames * 3 / 4),
                440.0, 4.4);
    float scratch[64];
    EXPECT_EQ(BASS_ChannelGetData(tempo, scratch, sizeof(scratch)), static_cast<DWORD>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_ENDED));

    // Freeing the tempo stream leaves its source alive.
    ASSERT_TRUE(tempo.free());
    EXPECT_TRUE(BASS_ChannelSetPosition(source, 0, BASS_POS_BYTE));
}

TEST_F(FxApiTest, TempoDropsBufferedAudioWhenTheSourceIsRepositioned)
{
    Tone tone{440, 0.5};
    HSTREAM source = makeStream(tone);
    basstest::Stream tempo(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    ASSERT_NE(tempo, 0u);
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 25));
    auto before = read(tempo, 4096);
    ASSERT_EQ(before.size(), 4096u * kChannels);
    // The tone restarts from sample 0 when its stream is set back to 0.
    tone.made = 0;
    // Audio from the old position may still be waiting inside the tempo stream. Unless the seek
    // discards it, the next read would begin with that remainder and not with the start of the
    // tone.
    ASSERT_TRUE(BASS_ChannelSetPosition(source, 0, BASS_POS_BYTE));
    auto after = read(tempo, 4096);
    ASSERT_EQ(after.size(), 4096u * kChannels);
    // The output starts over like the first read did.
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(after[i * kChannels], before[i * kChannels], 1e-4) << i;
}

TEST_F(FxApiTest, SpectrumOfTheAudioHeardWithoutConsumingIt)
{
    // 3750 Hz is bin 40 at 48000 Hz; here the rate is 44100, so bin 43.5:
    // use tones on bins of this rate instead.
    Tone tone{40.0 * kRate / 512, 0.5};
    HSTREAM s = makeStream(tone);
    // A 512-point transform of real samples yields 256 magnitudes here, one float each.
    std::vector<float> fft(256);
    // The very first request already sees what was heard before it.
    read(s, 2048);
    // Kept for comparison after the request: the spectrum must come from audio already read,
    // without pulling more out of the decoding stream.
    QWORD position = BASS_ChannelGetPosition(s, BASS_POS_BYTE);
    ASSERT_EQ(BASS_ChannelGetData(s, fft.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), 256u * sizeof(float))
        << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), position);
    // The search skips bin 0, so an offset cannot win, but the distance is taken from begin() and
    // is thus the true bin number.
    EXPECT_EQ(std::max_element(fft.begin() + 1, fft.end()) - fft.begin(), 40);
    // On a bin centre the magnitude is half the amplitude: 0.5 gives 0.25.
    EXPECT_NEAR(fft[40], 0.25, 0.01);

    // Later requests follow what is heard after them.
    tone.frequency = 100.0 * kRate / 512;
    read(s, 2048);
    ASSERT_EQ(BASS_ChannelGetData(s, fft.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), 256u * sizeof(float));
    EXPECT_EQ(std::max_element(fft.begin() + 1, fft.end()) - fft.begin(), 100);
}

TEST_F(FxApiTest, ConcurrencyEffectsChangeWhileAnotherThreadPulls)
{
    Tone tone{1000, 0.5};
    HSTREAM s = makeStream(tone);
    HFX eq = BASS_ChannelSetFX(s, BASS_FX_BFX_PEAKEQ, 1);
    ASSERT_NE(eq, 0u);
    std::atomic<bool> done{false};
    // Pulls 400 blocks and then sets done, so the loop below keeps changing effects for as long as
    // audio is being read.
    std::thread puller([&] {
        std::vector<float> block(1024 * kChannels);
        for (int n = 0; n < 400; ++n)
            BASS_ChannelGetData(s, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
        done = true;
    });
    for (int n = 0; !done; ++n) {
        // For n = 13 this sets band 5 to 750 Hz and +3 dB.
        BASS_BFX_PEAKEQ band{n % 8, 0.0f, 1.41f, 125.0f * (n % 8 + 1), static_cast<float>(n % 7 - 3),
                             BASS_BFX_CHANALL};
        EXPECT_TRUE(BASS_FXSetParameters(eq, &band));
        HFX comp = BASS_ChannelSetFX(s, BASS_FX_BFX_COMPRESSOR2, 10);
        ASSERT_NE(comp, 0u);
        BASS_BFX_COMPRESSOR2 cp{0, -1, 10, 5, 100, BASS_BFX_CHANALL};
        EXPECT_TRUE(BASS_FXSetParameters(comp, &cp));
        std::this_thread::yield();
        // Each pass takes its compressor off again, so the channel returns to the equaliser alone
        // before the next one is added.
        EXPECT_TRUE(BASS_ChannelRemoveFX(s, comp));
    }
    puller.join();
}

TEST_F(FxApiTest, EffectHandlesDieWithTheirChannel)
{
    Tone tone;
    // Owned by the test itself and not by the fixture, so that it can be freed half-way through.
    basstest::Stream s(BASS_StreamCreate(kRate, kChannels, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, toneProc, &tone));
    ASSERT_NE(s, 0u);
    HFX vol = BASS_ChannelSetFX(s, BASS_FX_VOLUME, 1);
    ASSERT_NE(vol, 0u);
    ASSERT_TRUE(s.free());
    BASS_FX_VOLUME_PARAM vp{0.5f, 1.0f, 0, 0};
    // The effect was never removed by hand; freeing its channel alone must make the handle
    // invalid.
    EXPECT_FALSE(BASS_FXSetParameters(vol, &vp));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_HANDLE));
    EXPECT_FALSE(BASS_ChannelRemoveFX(s, vol));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_HANDLE));
}

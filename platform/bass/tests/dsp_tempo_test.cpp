/*
 * Drives the Tempo stage directly, without BASS streams, on generated sines and constant levels.
 * Audio goes in with put and comes out with receive; flush releases what the stage still holds at
 * the end of the input, while clear throws it away. The tests compare output length and pitch with
 * the set percentage, look at the fade after a clear and check that a refused tempo leaves the old
 * one in force. The last one changes settings from one thread while another moves audio.
 */
#include "dsp/Tempo.h"
#include "support/DspSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

using namespace bassimpl;
using dsptest::sine;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;

// Feeds the whole input in blocks of 1024 frames, receiving as it goes,
// flushes at the end and returns everything that came out.
std::vector<float> stretch(Tempo& tempo, const std::vector<float>& input)
{
    const int frames = static_cast<int>(input.size() / kChannels);
    std::vector<float> out;
    std::vector<float> block(4096 * kChannels);
    // Empties the stage until receive returns 0. The block has room for 4096 frames, but only the
    // frames received are appended, since the rest is left over from earlier rounds.
    auto drain = [&] {
        int got;
        while ((got = tempo.receive(block.data(), 4096)) > 0)
            out.insert(out.end(), block.begin(), block.begin() + got * kChannels);
    };
    for (int at = 0; at < frames; at += 1024) {
        // The last block may be short: 441000 frames are 430 blocks of 1024 and one of 680.
        tempo.put(input.data() + static_cast<size_t>(at) * kChannels, std::min(1024, frames - at));
        drain();
    }
    // The stage holds back some input to overlap later audio with it. Without the flush and a
    // second drain that tail would be missing from the length the test measures.
    tempo.flush();
    drain();
    return out;
}

} // namespace

TEST(TempoTest, ChangesLengthAndKeepsPitch)
{
    struct Case
    {
        float percent;
        bool quick;
    };
    const int frames = kRate * 10;
    const auto input = sine(440, kRate, frames, kChannels, 0.5);
    for (const Case& c : {Case{50, true}, Case{50, false}, Case{-20, true}}) {
        SCOPED_TRACE(testing::Message() << c.percent << "% quick " << c.quick);
        Tempo tempo(kRate, kChannels);
        ASSERT_TRUE(tempo.setTempo(c.percent));
        tempo.setQuickAlgo(c.quick);
        tempo.setPreventClick(true);
        auto out = stretch(tempo, input);
        const int outFrames = static_cast<int>(out.size() / kChannels);
        // For 441000 frames, +50% expects 441000 / 1.5 = 294000 and -20% expects 441000 / 0.8 =
        // 551250.
        const double expected = frames / (1.0 + c.percent / 100.0);
        EXPECT_NEAR(outFrames, expected, expected * 0.01);
        // Pitch, measured over the middle of the output on both channels.
        for (int ch = 0; ch < kChannels; ++ch) {
            double f = dsptest::zeroCrossingFrequency(out, kChannels, ch, kRate, outFrames / 4,
                                                      outFrames * 3 / 4);
            EXPECT_NEAR(f, 440.0, 440.0 * 0.01);
        }
    }
}

TEST(TempoTest, ClearDropsBufferedAudioAndFadesBackIn)
{
    Tempo tempo(kRate, 1);
    tempo.setPreventClick(true);
    ASSERT_TRUE(tempo.setTempo(25));
    // A constant level makes each output sample show the fade gain directly: gain 1 reads as 0.5.
    std::vector<float> level(kRate, 0.5f);
    tempo.put(level.data(), kRate);
    ASSERT_GT(tempo.available(), 0);
    tempo.clear();
    EXPECT_EQ(tempo.available(), 0);
    std::vector<float> out(kRate);
    EXPECT_EQ(tempo.receive(out.data(), kRate), 0);

    // After the clear, output restarts from silence rather than with a step.
    tempo.put(level.data(), kRate);
    int got = tempo.receive(out.data(), kRate);
    // Guards the checks below, which read as far as index 882.
    ASSERT_GT(got, kRate / 50);
    EXPECT_EQ(out[0], 0.0f);
    // One millisecond in (index 44) the fade must still be under half; by 20 ms (index 882) the
    // full level must be back.
    EXPECT_LT(out[kRate / 1000], 0.25f);
    EXPECT_NEAR(out[kRate / 50], 0.5f, 0.01f);
    // A clear drops audio, not settings.
    EXPECT_EQ(tempo.tempo(), 25.0f);
}

TEST(TempoTest, BadTempoIsRefusedAndNotApplied)
{
    Tempo tempo(kRate, kChannels);
    ASSERT_TRUE(tempo.setTempo(10));
    // -100% would mean a speed factor of 1 - 1 = 0, which never gets through the input.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -100.0f, 6000.0f}) {
        EXPECT_FALSE(tempo.setTempo(bad));
        EXPECT_EQ(tempo.tempo(), 10.0f);
    }
}

TEST(TempoConcurrencyTest, TempoChangesWhileAudioFlows)
{
    Tempo tempo(kRate, kChannels);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        auto input = sine(440, kRate, kRate * 2, kChannels, 0.5);
        std::vector<float> out(4096 * kChannels);
        // Only whole blocks are fed, so 88064 of the 88200 frames go in. Output is thrown away, as
        // its amount depends on when the other thread clears.
        for (int at = 0; at + 1024 <= kRate * 2; at += 1024) {
            tempo.put(input.data() + static_cast<size_t>(at) * kChannels, 1024);
            while (tempo.receive(out.data(), 4096) > 0) {
            }
        }
        done = true;
    });
    for (int n = 0; !done; ++n) {
        // EXPECT rather than ASSERT: an early return would destroy the audio thread while it is
        // still joinable, which terminates the process.
        EXPECT_TRUE(tempo.setTempo(static_cast<float>(n % 50)));
        tempo.setQuickAlgo(n % 2 == 0);
        if (n % 100 == 0)
            tempo.clear();
        std::this_thread::yield();
    }
    audio.join();
}

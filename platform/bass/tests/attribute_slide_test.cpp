/*
 * Checks how a volume slide moves, when it ends and how often its sync fires. The source delivers
 * a constant 1.0, so a pulled sample reads back as the volume applied to it, and at kRate the
 * number of frames pulled is the time in milliseconds. Slides are driven by pulling audio, by
 * leaving the stream alone so that the clock takes over, and by both in turn. The last test covers
 * the refusal of bad values and unknown attributes.
 */
#include "bass.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 1000; // one frame a millisecond

DWORD CALLBACK ones(HSTREAM, void* buffer, DWORD length, void*)
{
    // The length is in bytes, four to a float sample.
    std::fill_n(static_cast<float*>(buffer), length / 4, 1.0f);
    return length;
}

struct Counter
{
    std::atomic<int> count{0};
    static void CALLBACK proc(HSYNC, DWORD, DWORD, void* user) { ++static_cast<Counter*>(user)->count; }
};

// A decode stream has no device pulling it, so the test alone decides when audio passes.
HSTREAM onesStream()
{
    return BASS_StreamCreate(kRate, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, ones, nullptr);
}

// Pulls ms milliseconds and gives the last sample delivered.
float pull(HSTREAM stream, int ms)
{
    // One mono frame a millisecond makes ms the number of floats too; it must be above 0 for
    // back() to have a sample.
    std::vector<float> buffer(static_cast<size_t>(ms));
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(ms * 4)), static_cast<DWORD>(ms * 4));
    return buffer.back();
}

TEST(AttributeSlide, EnvelopesFollowTheProcessedAudioAndFireOneSlideSync)
{
    struct Case
    {
        const char* name;
        DWORD attrib;
        float from;
        float to;
        float quarter, half, threeQuarters;
    } cases[] = {
        {"linear down", BASS_ATTRIB_VOL, 1.0f, 0.0f, 0.75f, 0.5f, 0.25f},
        {"linear up", BASS_ATTRIB_VOL, 0.2f, 1.0f, 0.4f, 0.6f, 0.8f},
        // -40 dB over the slide: -10, -20, -30 dB at the checkpoints.
        {"log down", BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 1.0f, 0.01f, 0.316228f, 0.1f, 0.0316228f},
        // To silence: towards -100 dB (-25, -50, -75), then 0 at the end.
        {"log to silence", BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 1.0f, 0.0f, 0.0562341f, 0.00316228f, 0.000177828f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counter slides;
        basstest::Stream stream(onesStream());
        // With BASS_SYNC_MIXTIME the procedure runs inside the pull, so the count can be checked
        // right after it without waiting.
        ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_SLIDE | BASS_SYNC_MIXTIME, 0, Counter::proc, &slides), 0u);
        ASSERT_TRUE(BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, c.from));
        ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, c.attrib, c.to, 4000));
        EXPECT_TRUE(BASS_ChannelIsSliding(stream, BASS_ATTRIB_VOL));
        const float expected[] = {c.quarter, c.half, c.threeQuarters};
        for (float value : expected) {
            pull(stream, 1000);
            float volume = -1;
            ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
            // One percent of the value, as the logarithmic checkpoints go down to 0.000177828; the
            // constant leaves room for float rounding.
            EXPECT_NEAR(volume, value, value * 0.01f + 1e-6f);
        }
        // Three of the four seconds have passed, so the slide is still under way; the next pull
        // completes it.
        EXPECT_EQ(slides.count.load(), 0);
        pull(stream, 1000);
        EXPECT_EQ(slides.count.load(), 1);
        EXPECT_FALSE(BASS_ChannelIsSliding(stream, BASS_ATTRIB_VOL));
        // Checks the audio itself, where the checkpoints above read only the attribute.
        EXPECT_NEAR(pull(stream, 100), c.to, 1e-6f);
        // Another second of audio shows that a finished slide does not fire again.
        pull(stream, 1000);
        EXPECT_EQ(slides.count.load(), 1);
    }
}

TEST(AttributeSlide, AdvancesByTheClockWhileTheChannelIsNotProcessed)
{
    Counter slides;
    basstest::Stream stream(onesStream());
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_SLIDE, 0, Counter::proc, &slides), 0u);
    // Taken before the slide starts, so the span measured below cannot come out shorter than the
    // slide itself.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.0f, 300));
    // Nothing pulls the stream here, so only the clock can bring the slide to its end.
    ASSERT_TRUE(basstest::waitUntil([&] { return slides.count.load() == 1; }, 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    float volume = -1;
    BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume);
    EXPECT_EQ(volume, 0.0f);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slides.count.load(), 1);
}

// A channel pulled ahead of the clock (as a device tops up its buffer) and
// then left alone for a while is not advanced by the clock as well: the
// clock only takes a slide on once it is half a second behind it.
TEST(AttributeSlide, AChannelPulledAheadOfTheClockIsNotAdvancedTwice)
{
    basstest::Stream stream(onesStream());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.0f, 2000)); // linear, 1 to 0
    pull(stream, 600);
    std::this_thread::sleep_for(700ms); // longer than a slide waits for audio
    float volume = -1;
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
    // Read after the volume, so it is no less than the time the clock could have counted by then.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 600 ms of audio moved it; the clock no further than half a second behind.
    const double elapsed = std::max(0.6, wall - 0.5);
    // With a wall time of 1.3 s, elapsed is 0.8 and the volume must lie between 0.6 and 0.7.
    // Counting the 0.6 s of audio and the 0.7 s of sleep both would give 0.35.
    EXPECT_LE(volume, 1.0 - 0.6 / 2.0 + 1e-3);
    EXPECT_GE(volume, 1.0 - elapsed / 2.0 - 1e-3) << "advanced by the clock for time the audio had covered";
}

TEST(AttributeSlide, ZeroTimeIsAPlainSetAndAReplacedSlideFiresNothing)
{
    Counter slides;
    basstest::Stream stream(onesStream());
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_SLIDE | BASS_SYNC_MIXTIME, 0, Counter::proc, &slides), 0u);
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.5f, 0));
    EXPECT_FALSE(BASS_ChannelIsSliding(stream, BASS_ATTRIB_VOL));
    EXPECT_EQ(pull(stream, 10), 0.5f);
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 1.0f, 1000));
    pull(stream, 500);
    // Replaces the slide halfway. The first one would have ended 500 ms into the next pull, so a
    // count of 0 after 999 ms shows that it was dropped and that the second has not ended yet.
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.0f, 1000));
    pull(stream, 999);
    EXPECT_EQ(slides.count.load(), 0);
    // Passes the 1000 ms mark of the second slide, which fires the one sync.
    pull(stream, 10);
    EXPECT_EQ(slides.count.load(), 1);
    EXPECT_EQ(pull(stream, 10), 0.0f);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slides.count.load(), 1);
}

TEST(Attributes, RefuseNonFiniteValuesAndUnknownAttributes)
{
    basstest::Stream stream(onesStream());
    EXPECT_FALSE(BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, NAN));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, INFINITY, 100));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLPARAM);
    // A preset other than 1 shows that the successful read below does write the value.
    float value = 7;
    EXPECT_FALSE(BASS_ChannelGetAttribute(stream, 0x7777, &value));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLTYPE);
    EXPECT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &value));
    EXPECT_EQ(value, 1.0f);
    // A user stream has no bitrate.
    EXPECT_FALSE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &value));
}

} // namespace

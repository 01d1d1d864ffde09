// Mixer streams through the BASS_Mixer_* calls, with user streams as inputs.
#include "BassTestUtil.h"
#include "SoxrReference.h"
#include "bass.h"
#include "bassmix.h"

#include <soxr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// A decode user stream of a counting signal: frame k has the value
// base + k on every channel (times channel number + 1). Ends after `total`
// frames; `stallAt` makes the procedure return 0 once when it reaches it.
struct Source
{
    int channels = 1;
    float base = 1.0f;
    int64_t total = -1;
    // Frame index where the stall happens, -1 for none. With stallCalls at 0 it only splits a
    // block at that frame.
    int64_t stallAt = -1;
    int stallCalls = 0;   // how many calls in a row return 0 at stallAt
    int64_t next = 0;
    std::atomic<int> calls{0};
    basstest::Stream handle;

    // The stream keeps this object's address as its user pointer, so the Source must stay in place
    // as long as the stream can be pulled. The procedure reads the fields at each call, so a test
    // may still change the stall and end settings after create.
    HSTREAM create(int rate)
    {
        handle = basstest::Stream(BASS_StreamCreate(rate, channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, proc, this));
        return handle;
    }

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* s = static_cast<Source*>(user);
        ++s->calls;
        // The stall test precedes the rest: at stallAt the call spends one of stallCalls and
        // leaves next alone, so the count goes on without a gap once they are used up.
        if (s->stallAt >= 0 && s->next == s->stallAt && s->stallCalls > 0) {
            --s->stallCalls;
            return 0;
        }
        int64_t frames = length / (4 * s->channels);
        // Stops a block right before stallAt, so that next lands on it exactly. With stallAt 700,
        // a request for 500 frames at 500 yields 200.
        if (s->stallAt > s->next)
            frames = std::min(frames, s->stallAt - s->next);
        bool end = false;
        // The end flag goes out with the last data and not in an empty call after it: total 1500
        // and next 1200 with 500 asked for gives 300 frames and the flag. A further call gives 0
        // frames and the flag again.
        if (s->total >= 0 && s->next + frames >= s->total) {
            frames = s->total - s->next;
            end = true;
        }
        auto* out = static_cast<float*>(buffer);
        for (int64_t f = 0; f < frames; ++f, ++s->next)
            for (int c = 0; c < s->channels; ++c)
                out[f * s->channels + c] = (s->base + static_cast<float>(s->next)) * (c + 1);
        DWORD bytes = static_cast<DWORD>(frames * 4 * s->channels);
        return end ? (bytes | BASS_STREAMPROC_END) : bytes;
    }
};

// Pulls up to the given number of frames and trims the vector to what arrived. An error gives an
// empty vector just like a stall does, so a caller that must tell them apart passes result: 0
// bytes is nothing yet, DWORD(-1) is an error or the end.
std::vector<float> getData(HSTREAM mixer, int frames, int channels, DWORD* result = nullptr)
{
    std::vector<float> out(static_cast<size_t>(frames * channels));
    DWORD r = BASS_ChannelGetData(mixer, out.data(), static_cast<DWORD>(out.size() * 4) | BASS_DATA_FLOAT);
    if (result)
        *result = r;
    out.resize(r == DWORD(-1) ? 0 : r / 4);
    return out;
}

// Sync receiver that notes channel and data of each call, for comparison after a pull.
struct Recorded
{
    std::mutex mutex; // guards events
    std::vector<std::pair<DWORD, DWORD>> events; // channel, data
    std::thread::id thread;

    static void CALLBACK proc(HSYNC, DWORD channel, DWORD data, void* user)
    {
        auto* r = static_cast<Recorded*>(user);
        std::lock_guard lock(r->mutex);
        r->events.emplace_back(channel, data);
        r->thread = std::this_thread::get_id();
    }
    // Empties the list as it returns it, so each check sees just the syncs since the previous one.
    std::vector<std::pair<DWORD, DWORD>> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

TEST(MixerApi, CreateAddQueryRemoveAndErrors)
{
    EXPECT_EQ(BASS_Mixer_GetVersion(), DWORD(BASSMIXVERSION));
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(mixer, 0u);
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(mixer, &info));
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_MIXER));
    EXPECT_EQ(BASS_Mixer_StreamCreate(48000, 0, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

    Source a, b;
    a.create(44100);
    b.create(48000);
    // Lacks the decode flag: it stands for a stream that plays by itself and that a mixer must
    // turn down. The test does not start it, so it takes nothing from a's counter.
    basstest::Stream playing(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, Source::proc, &a));

    // An input that is not plugged in has no mixer flags, which shows as DWORD(-1) and a handle
    // error.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_PAUSE | BASS_MIXER_NORAMPIN));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    // Delay and length are in bytes of the mixer's format. A stereo float frame has 8, so this is
    // a delay of 4800 frames or 0.1 s, and length 0 sets no limit.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, b.handle, 0, 4800 * 8, 0));
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, a.handle, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, playing, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, mixer, 0));
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(a.handle, b.handle, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, 0x7fffffff, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    // The third argument masks the bits to change and the second gives their new values; a mask of
    // 0 just reads. The return value is the state after the change.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), DWORD(BASS_MIXER_PAUSE | BASS_MIXER_NORAMPIN));
    EXPECT_EQ(BASS_ChannelIsActive(a.handle), DWORD(BASS_ACTIVE_PAUSED));
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, BASS_MIXER_PAUSE), DWORD(BASS_MIXER_NORAMPIN));
    EXPECT_EQ(BASS_ChannelIsActive(a.handle), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE),
              DWORD(BASS_MIXER_PAUSE | BASS_MIXER_NORAMPIN));

    // Without an array the call returns the number of inputs; with one it returns how many it
    // wrote, at most the given capacity, in the order they were added.
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 2u);
    DWORD handles[4] = {};
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, handles, 1), 1u);
    EXPECT_EQ(handles[0], a.handle);
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, handles, 4), 2u);
    EXPECT_EQ(handles[1], b.handle);
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(a.handle, handles, 4), DWORD(-1));

    EXPECT_TRUE(BASS_Mixer_ChannelRemove(a.handle));
    EXPECT_FALSE(BASS_Mixer_ChannelRemove(a.handle));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), DWORD(-1));
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 1u);
    // Re-plugging after a remove works (with a new pause flag).
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, 0));
    // A freed input leaves the mixer.
    EXPECT_TRUE(b.handle.free());
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 1u);
    // A freed mixer lets its inputs go: they can join another.
    EXPECT_TRUE(mixer.free());
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), DWORD(-1));
    // Adding a here succeeds only if the freed mixer has dropped it; otherwise it would be refused
    // with BASS_ERROR_ALREADY.
    basstest::Stream other(BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE));
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(other, a.handle, 0));
}

TEST(MixerApi, DelayRampAndSumExactToTheFrame)
{
    // Mixer and inputs share one rate, so no resampling takes place and each output frame can be
    // computed by hand.
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    Source a, b;
    a.create(48000);
    b.base = 1000.0f;
    b.create(48000);
    // Not a multiple of the 512-frame pull: the second input starts at frame 210 of the third
    // block, so the delay has to be kept inside a block.
    const int delay = 1234;
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, b.handle, 0, BASS_ChannelSeconds2Bytes(mixer, delay / 48000.0), 0));
    std::vector<float> all;
    while (all.size() < 4000) {
        auto block = getData(mixer, 512, 1);
        ASSERT_EQ(block.size(), 512u);
        all.insert(all.end(), block.begin(), block.end());
    }
    const int ramp = 48000 * 5 / 1000;
    for (int i = 0; i < 4000; ++i) {
        float expected = 1.0f + i;
        if (i >= delay) {
            int k = i - delay;
            // Linear from 0, and full 240 frames (5 ms) after the delay. At k = 120 the gain is
            // 0.5, so output frame 1354 is 1355 + 0.5 * 1120 = 1915.
            float gain = k < ramp ? static_cast<float>(k) / ramp : 1.0f;
            expected += gain * (1000.0f + k);
        }
        ASSERT_FLOAT_EQ(all[i], expected) << "frame " << i;
    }
}

TEST(MixerApi, LengthEndsAnInputAfterThatMuchOfItsAudio)
{
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    Source a;
    a.create(48000);
    // The source has no end of its own, so the 300-frame length is what ends the input; 4 bytes
    // are one mono float frame.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, a.handle, BASS_MIXER_NORAMPIN, 100 * 4, 300 * 4));
    DWORD r = 0;
    auto block = getData(mixer, 256, 1, &r);
    ASSERT_EQ(r, 1024u);
    EXPECT_EQ(block[99], 0.0f);
    EXPECT_EQ(block[100], 1.0f);
    block = getData(mixer, 256, 1, &r);
    ASSERT_EQ(r, 144u * 4);  // 400 frames in all: the delay and the length
    EXPECT_EQ(block[143], 300.0f);
    getData(mixer, 256, 1, &r);
    EXPECT_EQ(r, DWORD(-1));
}

TEST(MixerApi, StallSyncsRunInThePullingThreadAndEndIsNotAStall)
{
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    Source a;
    // The source gives frames 0 to 699, then three empty calls, then 700 to 1499 and the end.
    a.stallAt = 700;
    a.stallCalls = 3;
    a.total = 1500;
    a.create(48000);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_NORAMPIN));
    Recorded input, mix, ended;
    ASSERT_NE(BASS_Mixer_ChannelSetSync(a.handle, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, Recorded::proc, &input), 0u);
    ASSERT_NE(BASS_ChannelSetSync(a.handle, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0, Recorded::proc, &ended), 0u);
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, Recorded::proc, &mix), 0u);

    DWORD r = 0;
    auto block = getData(mixer, 500, 1, &r);  // 0..499
    ASSERT_EQ(r, 2000u);
    block = getData(mixer, 500, 1, &r);  // 500..699, then the stall: silence
    ASSERT_EQ(r, 2000u);
    EXPECT_EQ(block[199], 700.0f);
    EXPECT_EQ(block[200], 0.0f);
    // Sync data 0 means stalled, 1 means data again.
    EXPECT_EQ(input.take(), (std::vector<std::pair<DWORD, DWORD>>{{a.handle, 0}}));
    EXPECT_EQ(input.thread, std::this_thread::get_id());
    block = getData(mixer, 500, 1, &r);  // still stalled: the mixer has nothing
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(a.handle), DWORD(BASS_ACTIVE_STALLED));
    // A stall that lasts is not announced again; the input's sync marks the change alone.
    EXPECT_TRUE(input.take().empty());
    EXPECT_EQ(mix.take(), (std::vector<std::pair<DWORD, DWORD>>{{mixer, 0}}));
    block = getData(mixer, 500, 1, &r);  // data again from 701
    ASSERT_EQ(r, 2000u);
    // No frame was lost to the stall: 700 was the last value before it.
    EXPECT_EQ(block[0], 701.0f);
    EXPECT_EQ(input.take(), (std::vector<std::pair<DWORD, DWORD>>{{a.handle, 1}}));
    EXPECT_EQ(mix.take(), (std::vector<std::pair<DWORD, DWORD>>{{mixer, 1}}));
    // The end: the last 300 frames, then the mixer has ended.
    block = getData(mixer, 500, 1, &r);
    ASSERT_EQ(r, 1200u);
    EXPECT_EQ(block[299], 1500.0f);
    getData(mixer, 500, 1, &r);
    EXPECT_EQ(r, DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    // An end must not look like a stall to the input's sync, and the end sync fires once.
    EXPECT_TRUE(input.take().empty());
    EXPECT_EQ(ended.take().size(), 1u);
    // The ended input stays plugged in.
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 1u);
    // Repositioning the input and the mixer plays it again.
    a.next = 0;
    a.stallAt = -1;
    // Both the input and the mixer have reached their end, so each gets its own move to 0. The
    // source's counter was rewound by hand above, as nothing in its procedure reacts to a seek.
    ASSERT_TRUE(BASS_ChannelSetPosition(a.handle, 0, BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE));
    block = getData(mixer, 100, 1, &r);
    ASSERT_EQ(r, 400u);
    EXPECT_EQ(block[0], 1.0f);
}

// An input at another rate ends, and is taken out of the mix from its END
// sync (as a player moves on to the next track): its resampler's last
// frames were given out before the sync, so every frame of it is heard.
// Both kinds of sync, with the mix pulled in blocks of a device period and
// of a few frames; the sync thread's removal always comes before the next
// pull.
struct EndRow
{
    const char* name;
    bool mixtime;
    int block;
};

class MixerResampledEnd : public ::testing::TestWithParam<EndRow>
{
};

TEST_P(MixerResampledEnd, TheEndSyncComesOnceTheLastFramesAreOut)
{
    const EndRow& row = GetParam();
    // Non-stop, so the pulls after the input's end still return full blocks, as the size check in
    // the loop needs.
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP));
    Source a;
    a.total = 4410; // 100 ms
    // Lifts the signal to 1000..5409, well clear of silence, so that a threshold of 500 can count
    // its frames.
    a.base = 1000.0f;
    a.create(44100);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_NORAMPIN));
    struct Removal
    {
        HSTREAM channel;
        std::atomic<bool> done{false};
        static void CALLBACK proc(HSYNC, DWORD, DWORD, void* user)
        {
            // done is set after the removal, so a test thread that sees it knows the input has
            // left the mix.
            auto* self = static_cast<Removal*>(user);
            BASS_Mixer_ChannelRemove(self->channel);
            self->done.store(true);
        }
    } removal{a.handle};
    const DWORD type = row.mixtime ? (BASS_SYNC_MIXTIME | BASS_SYNC_END) : BASS_SYNC_END;
    ASSERT_NE(BASS_ChannelSetSync(a.handle, type, 0, Removal::proc, &removal), 0u);

    std::vector<float> heard;
    bool waited = false;
    for (int i = 0; i < 20000 / row.block && !removal.done.load(); ++i) {
        const auto block = getData(mixer, row.block, 1);
        ASSERT_EQ(block.size(), static_cast<size_t>(row.block));
        heard.insert(heard.end(), block.begin(), block.end());
        // Once the source has ended, a sync on its way runs before the next
        // pull (a second at most: a held end sends none yet).
        if (!row.mixtime && !waited && BASS_ChannelIsActive(a.handle) == BASS_ACTIVE_STOPPED) {
            // Waits just once: if the end is still held, the loop goes on pulling so that the
            // resampler can give out its tail.
            waited = true;
            basstest::waitUntil([&] { return removal.done.load(); }, std::chrono::milliseconds(1000));
        }
    }
    ASSERT_TRUE(basstest::waitUntil([&] { return removal.done.load(); }, std::chrono::milliseconds(10000)))
        << "no END sync";
    // Pulls on after the removal, so that frames the input might still give would raise the count
    // below.
    for (int i = 0; i < 4; ++i) {
        const auto block = getData(mixer, row.block, 1);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    // 4410 frames at 44.1 kHz are 4800 at 48 kHz; the filter rings a few
    // frames either side of the edges.
    const auto sounding = std::count_if(heard.begin(), heard.end(), [](float v) { return std::abs(v) > 500.0f; });
    // Frames cut off by too early a sync would show here: losing one 64-frame block already breaks
    // the tolerance of 8.
    EXPECT_NEAR(static_cast<double>(sounding), 4800.0, 8.0);
    // The resampled ramp reaches the source's last value.
    EXPECT_GT(*std::max_element(heard.begin(), heard.end()), 1000.0f + 4400.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, MixerResampledEnd,
                         ::testing::Values(EndRow{"SyncThreadPeriodBlocks", false, 1440},
                                           EndRow{"SyncThreadSmallBlocks", false, 64},
                                           EndRow{"MixtimePeriodBlocks", true, 1440},
                                           EndRow{"MixtimeSmallBlocks", true, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused add to a mixer at another rate leaves the channel's END as the
// mixer it plays in gives it: at once, as that one does not resample.
TEST(MixerApi, ARefusedAddToAResamplingMixerLeavesTheEndAlone)
{
    basstest::Stream playing(BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    basstest::Stream other(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    Source a;
    a.total = 1000;
    a.create(44100);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(playing, a.handle, BASS_MIXER_NORAMPIN));
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(other, a.handle, BASS_MIXER_NORAMPIN));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    Recorded ended;
    ASSERT_NE(BASS_ChannelSetSync(a.handle, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0, Recorded::proc, &ended), 0u);
    DWORD r = 0;
    // Asks for exactly the source's 1000 frames: the end must come within this one pull, and a
    // sync held back for a resampler's tail would be missing below.
    getData(playing, 1000, 1, &r);
    EXPECT_EQ(r, 4000u);
    EXPECT_EQ(ended.take().size(), 1u);
}

TEST(MixerApi, AnInputFreedFromItsOwnStallSyncLeavesTheMix)
{
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP));
    Source a, b;
    a.stallAt = 100;
    a.stallCalls = 1000;
    a.create(48000);
    // The half marks this input's share, so the values tell whether it sounds alone or together
    // with the whole numbers of the other one.
    b.base = 0.5f;
    b.create(48000);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b.handle, BASS_MIXER_NORAMPIN));
    // Runs inside the mixer's pull and frees the very input being mixed; data 0 picks the start of
    // the stall.
    auto freeSelf = [](HSYNC, DWORD channel, DWORD data, void*) {
        if (data == 0) {
            EXPECT_TRUE(BASS_StreamFree(channel));
        }
    };
    ASSERT_NE(BASS_Mixer_ChannelSetSync(a.handle, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, freeSelf, nullptr), 0u);
    DWORD r = 0;
    auto block = getData(mixer, 200, 1, &r);
    ASSERT_EQ(r, 800u);
    // Both inputs sound up to frame 99; from frame 100 the second one sounds alone and loses
    // nothing to the removal.
    EXPECT_EQ(block[99], 100.0f + 99.5f);
    EXPECT_EQ(block[100], 100.5f);
    DWORD handles[2] = {};
    ASSERT_EQ(BASS_Mixer_StreamGetChannels(mixer, handles, 2), 1u);
    EXPECT_EQ(handles[0], b.handle);
    block = getData(mixer, 10, 1, &r);
    EXPECT_EQ(block[0], 200.5f);
}

TEST(MixerApi, PausedOrStalledInputsStopAMixerUnlessNonStop)
{
    for (DWORD extra : {DWORD(0), DWORD(BASS_MIXER_NONSTOP)}) {
        SCOPED_TRACE(extra ? "non-stop" : "stopping");
        basstest::Stream mixer(BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | extra));
        Source a;
        a.channels = 2;
        a.create(44100);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_PAUSE));
        DWORD r = 0;
        auto block = getData(mixer, 256, 2, &r);
        // A paused input is not asked for data at all, so its position stays put.
        EXPECT_EQ(a.calls.load(), 0);
        if (extra) {
            EXPECT_EQ(r, 2048u);
            EXPECT_EQ(block, std::vector<float>(512, 0.0f));
        } else {
            // 0 bytes and not DWORD(-1): the mixer has nothing now but has not ended.
            EXPECT_EQ(r, 0u);
        }
    }
}

TEST(MixerApi, DownmixesToStereoAndToTheAnalysisMono)
{
    {
        basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
        Source six;
        six.channels = 6;
        six.create(48000);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, six.handle, BASS_MIXER_NORAMPIN | BASS_MIXER_DOWNMIX));
        auto block = getData(mixer, 16, 2);
        ASSERT_EQ(block.size(), 32u);
        // Channel number n of the source, from 1, carries n times the count, so the factors name
        // the channels: 3 is the centre, 5 and 6 the surrounds, and the absent 4 the LFE. The
        // first frame is 1 + 8k = 6.657 on the left.
        const float k = 0.70710678f;
        for (int f = 0; f < 16; ++f) {
            float v = 1.0f + f;
            EXPECT_NEAR(block[2 * f], v * (1 + 3 * k + 5 * k), 1e-4);
            EXPECT_NEAR(block[2 * f + 1], v * (2 + 3 * k + 6 * k), 1e-4);
        }
    }
    {
        // Stereo 44.1 kHz to the 11025 Hz mono mixer: (L + R) / 2 of a
        // 2:1 signal is 1.5 times the count, at a quarter of the frames.
        basstest::Stream mixer(BASS_Mixer_StreamCreate(11025, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
        Source st;
        st.channels = 2;
        st.total = 44100;
        st.create(44100);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, st.handle, 0));
        int64_t frames = 0;
        std::vector<float> all;
        for (int i = 0; i < 100; ++i) {
            DWORD r = 0;
            auto block = getData(mixer, 4096, 1, &r);
            if (r == DWORD(-1))
                break;
            frames += r / 4;
            all.insert(all.end(), block.begin(), block.end());
        }
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        EXPECT_EQ(frames, 11025);
        // Past the ramp and the filter's start, a slow ramp stays a ramp.
        EXPECT_NEAR(all[5000], 1.5f * (1.0f + 4 * 5000), 1.5f * 4 * 2);
    }
}

class MixerGapless : public ::testing::TestWithParam<int>
{
};

TEST_P(MixerGapless, HandOverInsideOnePullLosesAndRepeatsNothing)
{
    const int mixRate = GetParam();
    const int srcRate = 44100;
    // At a mixer rate of 44100 Hz the joins lie at frames 10007 and 10340, both inside the
    // eleventh pull of 1000, so one pull takes in three tracks.
    const int lengths[3] = {10007, 333, 20011};  // hand-overs fall inside blocks
    Source tracks[3];
    std::vector<float> expected;
    float base = 1.0f;
    basstest::GaplessChain gapless;
    for (int i = 0; i < 3; ++i) {
        tracks[i].channels = 2;
        tracks[i].base = base;
        tracks[i].total = lengths[i];
        tracks[i].create(srcRate);
        gapless.decoders.push_back(tracks[i].handle);
        for (int f = 0; f < lengths[i]; ++f) {
            // A distinct counting signal per track.
            expected.push_back((base + f) * 1.0f);
            expected.push_back((base + f) * 2.0f);
        }
        // Keeps the tracks' values apart, so a repeated or missing frame at a join shows. The
        // largest sample, 440022, is still a whole number that a float holds exactly.
        base += 100000.0f;
    }
    // The three decoders reach the mixer as one stream whose procedure gets gapless by address;
    // gapless is declared earlier and so outlives the stream object.
    basstest::Stream channel(BASS_StreamCreate(srcRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, basstest::GaplessChain::proc, &gapless));
    basstest::Stream mixer(BASS_Mixer_StreamCreate(mixRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, channel, BASS_MIXER_NORAMPIN));
    Recorded ended;
    BASS_ChannelSetSync(channel, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0, Recorded::proc, &ended);

    std::vector<float> got;
    for (int i = 0; i < 1000; ++i) {
        DWORD r = 0;
        auto block = getData(mixer, 1000, 2, &r);
        if (r == DWORD(-1))
            break;
        // A hand-over must not surface as an empty read.
        ASSERT_GT(r, 0u);
        got.insert(got.end(), block.begin(), block.end());
    }
    EXPECT_EQ(ended.take().size(), 1u);
    if (mixRate == srcRate) {
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    } else {
        // The joined tracks resampled as one signal: the join is invisible.
        auto reference = basstest::resampleWhole(expected, 2, srcRate, mixRate, static_cast<int>(BASS_GetConfig(BASS_CONFIG_SRC)));
        // The reference is made at the quality BASS_CONFIG_SRC reports; the 30351 joined frames
        // become about 33035 at 48000 Hz.
        ASSERT_EQ(got.size(), reference.size());
        EXPECT_NEAR(static_cast<double>(got.size() / 2), (10007 + 333 + 20011) * double(mixRate) / srcRate, 1.0);
        // The tolerance grows with the sample, since a float near 440000 has steps of about 0.03.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], reference[i], 1e-6 * std::max(1.0f, std::fabs(reference[i]))) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MixerGapless, ::testing::Values(44100, 48000));

// Repositioning an input that stays plugged into a mixer at another rate:
// what comes out next is exactly what a fresh input at that position gives,
// nothing of the audio from before the move.
enum class Reposition { WhilePlaying, WhilePaused };

class MixerReposition : public ::testing::TestWithParam<Reposition>
{
};

TEST_P(MixerReposition, APluggedInputAtAnotherRateGivesNoAudioFromBeforeTheMove)
{
    basstest::TempDir dir;
    std::vector<int16_t> noise(44100 * 2 * 2);
    // A fixed seed keeps the input repeatable. Noise hardly resembles itself at another position,
    // so leftovers from before the move cannot pass for the start of the file.
    std::mt19937 random(3);
    for (auto& v : noise)
        v = static_cast<int16_t>(std::uniform_int_distribution<int>(-20000, 20000)(random));
    ASSERT_TRUE(basstest::writeWav16(dir.file("noise.wav"), 44100, 2, noise));
    const std::string path = dir.file("noise.wav");
    constexpr int kCompare = 8192;

    // A fatal assertion returns only from this lambda, which is why the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE. The handles are plain numbers and are freed at the end of the test.
    auto open = [&](HSTREAM& mixer, HSTREAM& input) {
        mixer = BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
        input = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
        ASSERT_NE(input, 0u);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_NORAMPIN));
    };
    HSTREAM freshMixer = 0, fresh = 0;
    ASSERT_NO_FATAL_FAILURE(open(freshMixer, fresh));
    const std::vector<float> expected = getData(freshMixer, kCompare, 2);

    HSTREAM mixer = 0, input = 0;
    ASSERT_NO_FATAL_FAILURE(open(mixer, input));
    // Moves the input well into the file, 22220 output frames or about 20415 of its 88200, and
    // fills the resampler with audio that must not be heard later.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(getData(mixer, 1111, 2).size(), 1111u * 2);
    if (GetParam() == Reposition::WhilePaused) {
        BASS_Mixer_ChannelFlags(input, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
        getData(mixer, 1111, 2);
    }
    // Just the input moves. The mixer is not repositioned, so it must drop the old audio on
    // account of the input's move alone.
    ASSERT_TRUE(BASS_ChannelSetPosition(input, 0, BASS_POS_BYTE));
    if (GetParam() == Reposition::WhilePaused)
        BASS_Mixer_ChannelFlags(input, 0, BASS_MIXER_PAUSE);
    const std::vector<float> after = getData(mixer, kCompare, 2);
    ASSERT_EQ(after.size(), expected.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_NEAR(after[i], expected[i], 1e-5) << "sample " << i;

    for (HSTREAM h : {mixer, input, freshMixer, fresh})
        BASS_StreamFree(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerReposition, ::testing::Values(Reposition::WhilePlaying, Reposition::WhilePaused),
                         [](const ::testing::TestParamInfo<Reposition>& info) {
                             return info.param == Reposition::WhilePlaying ? "WhilePlaying" : "WhilePaused";
                         });

TEST(MixerApiConcurrency, ChangesFromInsideAProcedureNeverWait)
{
    // An input's procedure pauses and resumes itself, adds and removes a
    // sibling and repositions the mixer while another thread does the same.
    basstest::Stream mixer(BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP));
    struct Ctx
    {
        HSTREAM mixer;
        HSTREAM sibling;
        HSTREAM self;
    };
    // Static, so that the lambda can reach it without a capture; a lambda with captures would not
    // convert to the plain function pointer BASS takes.
    static Ctx ctx;
    auto proc = [](HSTREAM handle, void* buffer, DWORD length, void*) -> DWORD {
        BASS_Mixer_ChannelFlags(handle, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
        BASS_Mixer_ChannelFlags(handle, 0, BASS_MIXER_PAUSE);
        // Toggles the sibling: remove succeeds if it is plugged in, otherwise it is added. The
        // sibling runs this procedure too and then removes itself during its own pull.
        if (!BASS_Mixer_ChannelRemove(ctx.sibling))
            BASS_Mixer_StreamAddChannel(ctx.mixer, ctx.sibling, 0);
        BASS_ChannelSetPosition(ctx.mixer, 0, BASS_POS_BYTE);
        std::fill_n(static_cast<float*>(buffer), length / 4, 0.1f);
        return length;
    };
    // ctx is complete before the first pull and before the second thread starts; after that it is
    // only read, so it needs no lock.
    ctx.mixer = mixer;
    basstest::Stream self(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, proc, nullptr));
    basstest::Stream sibling(BASS_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, proc, nullptr));
    ctx.self = self;
    ctx.sibling = sibling;
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, ctx.self, 0));
    // Stopped and joined however the test ends.
    std::jthread other([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            BASS_Mixer_ChannelFlags(ctx.self, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
            BASS_Mixer_ChannelFlags(ctx.self, 0, BASS_MIXER_PAUSE);
            BASS_Mixer_StreamGetChannels(mixer, nullptr, 0);
            BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
        }
    });
    for (int i = 0; i < 500; ++i) {
        DWORD r = 0;
        getData(mixer, 512, 2, &r);
        // Non-stop mixing owes a full 512 * 2 * 4 bytes whatever state the inputs are in at that
        // moment. A call that waited for its own pull to finish would show as a hang.
        ASSERT_EQ(r, 4096u);
    }
}

} // namespace

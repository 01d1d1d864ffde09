/*
 * Tests the library's streams that are fed by a callback, plus its handles, error codes, options
 * and conversions between seconds and bytes. Counter is a source whose sample values equal their
 * frame number, so a lost, repeated or misplaced frame shows up as a wrong value. Most tests wrap
 * a Counter in a decode stream through create, pull data with BASS_ChannelGetData, and then
 * compare the byte count, the samples, the stream's state and the error code. A test steers the
 * source between reads by changing the Counter's fields, which the procedure reads on its next
 * call.
 */
#include "BassTestUtil.h"
#include "bass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// A counting source: sample i of the stream has value i (all channels),
// served in chunks of at most `chunk` bytes, ending after `total` frames.
struct Counter
{
    int channels = 2;
    // Smaller than a request, this forces the library to call again. It should hold at least one
    // frame, because a smaller value rounds down to zero frames and looks like a stall.
    size_t chunk = 1u << 30;
    uint64_t total = UINT64_MAX;
    bool stallOnce = false;
    // The next frame number to serve. It belongs to the source alone, so setting the stream's
    // position does not rewind it.
    uint64_t next = 0;
    // The length of each call in bytes, logged before anything else, so calls that stall are
    // counted too.
    std::vector<DWORD> requests;
    // When set, the next call that does not stall seeks this stream to 0 and clears the field, so
    // the seek happens once.
    HSTREAM selfSeekHandle = 0;

    static DWORD CALLBACK proc(HSTREAM handle, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Counter*>(user);
        self->requests.push_back(length);
        if (self->stallOnce) {
            self->stallOnce = false;
            return 0;
        }
        if (self->selfSeekHandle) {
            // Repositioning its own stream from inside the procedure.
            EXPECT_TRUE(BASS_ChannelSetPosition(self->selfSeekHandle, 0, BASS_POS_BYTE));
            self->selfSeekHandle = 0;
        }
        const size_t frameBytes = static_cast<size_t>(self->channels) * 4;
        size_t frames = std::min<size_t>(length, self->chunk) / frameBytes;
        bool end = false;
        // With total 300 and a request for 1024 frames, 0 + 1024 reaches the total, so 300 frames
        // are served and the end is flagged. Equality counts as the end too, so the last data and
        // the end arrive in the same return.
        if (self->next + frames >= self->total) {
            frames = static_cast<size_t>(self->total - self->next);
            end = true;
        }
        auto* out = static_cast<float*>(buffer);
        for (size_t f = 0; f < frames; ++f, ++self->next)
            for (int c = 0; c < self->channels; ++c)
                out[f * self->channels + c] = static_cast<float>(self->next);
        DWORD bytes = static_cast<DWORD>(frames * frameBytes);
        // The end flag is combined with the byte count, so the library must take the data of this
        // call before it ends the stream.
        return end ? (bytes | BASS_STREAMPROC_END) : bytes;
    }
};

// A decode stream has no playback of its own: the test pulls the data and so decides when it is
// read. The counter is passed by address and must outlive the stream, which is why the tests
// declare it first.
HSTREAM create(Counter& counter, DWORD rate = 44100)
{
    return BASS_StreamCreate(rate, counter.channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Counter::proc, &counter);
}

TEST(UserStream, GetDataCallsTheProcedureUntilTheRequestIsFilled)
{
    Counter counter;
    // A frame is 2 channels of 4 bytes, so 8 bytes. At 100 frames a call, the 1000 frames below
    // take exactly 10 calls.
    counter.chunk = 100 * 8;
    basstest::Stream stream(create(counter));
    ASSERT_NE(stream, 0u);
    std::vector<float> buffer(1000 * 2);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 1000 * 8 | BASS_DATA_FLOAT), 1000u * 8);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
    EXPECT_EQ(counter.requests.size(), 10u);
    for (int f = 0; f < 1000; ++f)
        ASSERT_EQ(buffer[f * 2 + 1], static_cast<float>(f));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 8000u);
    EXPECT_TRUE(stream.free());
}

TEST(UserStream, AZeroReturnIsAStallAndTheNextCallGoesOn)
{
    Counter counter;
    counter.chunk = 64 * 8;
    basstest::Stream stream(create(counter));
    std::vector<float> buffer(256 * 2);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 128 * 8), 128u * 8);
    counter.stallOnce = true;
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 128 * 8), 0u);
    EXPECT_EQ(BASS_ChannelIsActive(stream), (DWORD)BASS_ACTIVE_STALLED);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 128 * 8), 128u * 8);
    // The stalled call served nothing and left next at 128, so the read after it continues without
    // a gap.
    EXPECT_EQ(buffer[0], 128.0f);
    EXPECT_EQ(BASS_ChannelIsActive(stream), (DWORD)BASS_ACTIVE_PLAYING);
}

TEST(UserStream, EndsWithEndedAndPositionZeroRevivesIt)
{
    Counter counter;
    counter.total = 300;
    basstest::Stream stream(create(counter));
    std::atomic<int> ends{0};
    // A mixtime sync is called while the data is being read, not later at playback, so the count
    // can be checked straight after BASS_ChannelGetData returns.
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0,
                                  [](HSYNC, DWORD, DWORD, void* user) { ++*static_cast<std::atomic<int>*>(user); },
                                  &ends),
              0u);
    std::vector<float> buffer(1024 * 2);
    // The read that meets the end still succeeds with the 300 frames there are. Only the following
    // read fails with BASS_ERROR_ENDED.
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 1024 * 8), 300u * 8);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 1024 * 8), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ENDED);
    EXPECT_EQ(BASS_ChannelIsActive(stream), (DWORD)BASS_ACTIVE_STOPPED);

    // The source has to be rewound by hand. Otherwise next would still be 300 and the revived
    // stream would end at once, without data.
    counter.next = 0;
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelIsActive(stream), (DWORD)BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 100 * 8), 100u * 8);
    EXPECT_EQ(buffer[0], 0.0f);
    // 100 frames are already taken, so 200 remain of the 300. Reaching the end again fires the
    // same sync a second time.
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 1024 * 8), 200u * 8);
    EXPECT_EQ(ends.load(), 2);
}

TEST(UserStream, ReadsAreWholeFramesForEveryChannelCount)
{
    for (int channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(channels);
        Counter counter;
        counter.channels = channels;
        basstest::Stream stream(create(counter));
        ASSERT_NE(stream, 0u);
        std::vector<float> buffer(64);
        const DWORD frameBytes = channels * 4;
        // With 3 channels a frame is 12 bytes, so 16 gives 12 and 100 gives 96. From 5 channels up
        // a frame is longer than 16 bytes and the first read gives 0.
        EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 16), 16 / frameBytes * frameBytes);
        EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 100), 100 / frameBytes * frameBytes);
        for (DWORD request : counter.requests)
            EXPECT_EQ(request % frameBytes, 0u);
        // Positions round down to a frame.
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, frameBytes * 3 + 1, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), frameBytes * 3);
    }
}

TEST(UserStream, PositionEndStopsTheStreamThere)
{
    Counter counter;
    basstest::Stream stream(create(counter));
    // The source itself never ends here, so the end after 500 frames comes from the position
    // alone: 400 frames, then 100, then an error.
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, 500 * 8, BASS_POS_END | BASS_POS_BYTE));
    std::vector<float> buffer(1024 * 2);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 400 * 8), 400u * 8);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 400 * 8), 100u * 8);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 400 * 8), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ENDED);
}

TEST(UserStream, SettingThePositionFromInsideTheProcedureDoesNotWait)
{
    Counter counter;
    basstest::Stream stream(create(counter));
    std::vector<float> buffer(100 * 2);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 100 * 8), 800u);
    // The seek is made while BASS_ChannelGetData is still in progress, so a position call that
    // waited for the read to finish would never return. The read still delivers its 800 bytes.
    counter.selfSeekHandle = stream;
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 100 * 8), 800u);
    // The position set inside the call applies to the next read.
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 0u);
}

TEST(UserStream, CreationRefusesBadArguments)
{
    Counter counter;
    EXPECT_EQ(BASS_StreamCreate(44100, 0, BASS_STREAM_DECODE, Counter::proc, &counter), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_StreamCreate(0, 2, BASS_STREAM_DECODE, Counter::proc, &counter), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_FREQ);
    EXPECT_EQ(BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, nullptr, &counter), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLPARAM);
}

TEST(Handles, AreNeverReusedAndAFreedHandleIsAnError)
{
    Counter counter;
    std::vector<HSTREAM> seen;
    for (int i = 0; i < 50; ++i) {
        basstest::Stream stream(create(counter));
        ASSERT_NE(stream, 0u);
        // Each new handle is compared with all the earlier ones, though every one of those streams
        // has been freed by then.
        for (HSTREAM old : seen)
            ASSERT_NE(stream, old);
        seen.push_back(stream);
        ASSERT_TRUE(stream.free());
    }
    float sample;
    EXPECT_EQ(BASS_ChannelGetData(seen.front(), &sample, 4), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_StreamFree(seen.back()));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
}

TEST(Errors, AreKeptPerThreadAndClearedBySuccess)
{
    float sample;
    EXPECT_EQ(BASS_ChannelGetData(12345, &sample, 4), DWORD(-1));
    std::thread other([] {
        EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
        EXPECT_FALSE(BASS_ChannelSetPosition(777, 0, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
        EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 3));
        EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
    });
    other.join();
    // The other thread ended on BASS_OK, yet this thread still sees the error of its own failed
    // read. The successful BASS_GetVersion call then clears it.
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
    EXPECT_NE(BASS_GetVersion(), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
}

TEST(Config, OptionsHoldTheirValuesAndHandlesCountsLiveChannels)
{
    const DWORD options[] = {BASS_CONFIG_DEV_DEFAULT, BASS_CONFIG_UNICODE, BASS_CONFIG_DSD_GAIN,
                             BASS_CONFIG_UPDATETHREADS, BASS_CONFIG_ASYNCFILE_BUFFER, BASS_CONFIG_IOS_SESSION,
                             BASS_CONFIG_SRC};
    DWORD value = 7;
    for (DWORD option : options) {
        EXPECT_TRUE(BASS_SetConfig(option, value));
        EXPECT_EQ(BASS_GetConfig(option), value) << option;
        ++value;
    }
    // Only the difference is checked, as other channels may be alive when the test starts.
    DWORD before = BASS_GetConfig(BASS_CONFIG_HANDLES);
    Counter counter;
    basstest::Stream stream(create(counter));
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), before + 1);
    EXPECT_TRUE(stream.free());
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), before);
    EXPECT_NE(BASS_GetConfigPtr(BASS_CONFIG_ADDON), nullptr);
}

TEST(Conversions, SecondsToBytesIsWholeFramesAndBytesToSecondsIsExact)
{
    // Expected bytes are whole frames times channels times 4. At 11025 Hz, 2.9999999 seconds is
    // about 33074.999 frames and must give 33074, not 33075; 0.00001 seconds at 44100 Hz is 0.441
    // of a frame and gives 0.
    struct Case
    {
        DWORD rate;
        int channels;
        double seconds;
        QWORD bytes;
    } cases[] = {
        {44100, 2, 1.0, 44100 * 8},
        {44100, 6, 0.5, 22050 * 24},
        {48000, 3, 1.0 / 3.0, 16000 * 12},
        {44100, 1, 0.00001, 0},
        {11025, 5, 2.9999999, 33074 * 20},
    };
    for (const auto& c : cases) {
        Counter counter;
        counter.channels = c.channels;
        basstest::Stream stream(create(counter, c.rate));
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(stream, c.seconds), c.bytes) << c.rate << "/" << c.channels;
        const QWORD bytes = 12345ull * c.channels * 4;
        EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(stream, bytes), 12345.0 / c.rate);
    }
}

} // namespace

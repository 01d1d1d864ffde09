// Decode streams over the caller's file procedures with the read-ahead
// (STREAMFILE_NOBUFFER, BASS_ASYNCFILE) while the file procedures block:
// the pull stalls instead of waiting, the mix goes on, and no frame is lost
// or repeated when the data comes back.
#include "bass.h"
#include "bassmix.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using basstest::HeldFile;
using basstest::Watchdog;

constexpr int kRate = 44100;
constexpr int kFrames = 10 * kRate;

// Left counts 1..30000 over and over (never 0); right is noise, so that the
// lossless encodings stay larger than the read-ahead.
int16_t counterAt(int frame)
{
    return static_cast<int16_t>(frame % 30000 + 1);
}
int16_t noiseAt(int frame)
{
    uint32_t x = static_cast<uint32_t>(frame) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<int16_t>(static_cast<int>(x % 20001) - 10000);
}

// The counter file, as WAV and as FLAC.
struct Fixtures
{
    basstest::TempDir dir;
    bool made = false;

    static Fixtures& get()
    {
        static Fixtures fixtures;
        return fixtures;
    }

    Fixtures()
    {
        std::vector<int16_t> samples(static_cast<size_t>(kFrames) * 2, 0);
        for (int i = 0; i < kFrames; ++i) {
            samples[static_cast<size_t>(i) * 2] = counterAt(i);
            samples[static_cast<size_t>(i) * 2 + 1] = noiseAt(i);
        }
        made = basstest::writeWav16(dir.file("counter.wav"), kRate, 2, samples) &&
               basstest::run("ffmpeg -nostdin -y -i " + basstest::shellQuote(dir.file("counter.wav")) + " " +
                             basstest::shellQuote(dir.file("counter.flac")));
    }
};

float toneAt(size_t frame)
{
    return static_cast<float>(frame % 997 + 1) / 2048.0f;
}

// A tone on the right channel only.
DWORD CALLBACK toneProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* next = static_cast<int64_t*>(user);
    auto* out = static_cast<float*>(buffer);
    const DWORD frames = length / 8;
    for (DWORD f = 0; f < frames; ++f, ++*next) {
        out[f * 2] = 0.0f;
        out[f * 2 + 1] = toneAt(static_cast<size_t>(*next));
    }
    return frames * 8;
}

struct StallEvents
{
    std::mutex mutex; // guards events
    std::vector<DWORD> events;

    static void CALLBACK proc(HSYNC, DWORD, DWORD data, void* user)
    {
        auto* self = static_cast<StallEvents*>(user);
        std::lock_guard lock(self->mutex);
        self->events.push_back(data);
    }
    std::vector<DWORD> get()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

class DecodeStall : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override { ASSERT_TRUE(Fixtures::get().made) << "fixtures could not be made (ffmpeg)"; }
    std::string path() const { return Fixtures::get().dir.file(GetParam()); }
};

TEST_P(DecodeStall, AStarvedInputStallsWhileTheOtherInputsPlayOnAndResumesWithEveryFrame)
{
    HeldFile file;
    file.data = basstest::readAll(path());
    ASSERT_GT(file.data.size(), 700000u) << "the file must outgrow the read-ahead";
    file.holdAt = file.data.size() / 2;
    file.hold(true);
    BASS_FILEPROCS procs = file.procs();
    HSTREAM decoder = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file);
    ASSERT_NE(decoder, 0u) << BASS_ErrorGetCode();
    int64_t toneNext = 0;
    HSTREAM tone = BASS_StreamCreate(kRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, toneProc, &toneNext);
    HSTREAM mixer = BASS_Mixer_StreamCreate(kRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, decoder, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, tone, BASS_MIXER_NORAMPIN));
    StallEvents stalls;
    ASSERT_NE(BASS_Mixer_ChannelSetSync(decoder, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, StallEvents::proc, &stalls),
              0u);

    // Every mix frame is checked as it comes: the counter arrives whole, in
    // order, without a repeat, and the tone never misses a frame (alone
    // where the decoder stalled).
    std::vector<float> block(1024 * 2);
    size_t mixFrame = 0;
    int frame = 0;           // the next counter frame of the file
    bool lastSilent = false; // the block's last frame had nothing of the decoder
    auto pullBlock = [&] {
        DWORD got = BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(block.size() * 4) | BASS_DATA_FLOAT);
        ASSERT_EQ(got, block.size() * 4) << "the mix must go on in full";
        for (size_t f = 0; f < block.size() / 2; ++f, ++mixFrame) {
            const float left = block[f * 2], right = block[f * 2 + 1];
            lastSilent = left == 0.0f;
            if (lastSilent) {
                ASSERT_EQ(right, toneAt(mixFrame)) << "mix frame " << mixFrame;
                continue;
            }
            ASSERT_LT(frame, kFrames);
            ASSERT_EQ(left, counterAt(frame) / 32768.0f) << "frame " << frame;
            ASSERT_NEAR(right, toneAt(mixFrame) + noiseAt(frame) / 32768.0f, 1e-6) << "mix frame " << mixFrame;
            ++frame;
        }
    };
    const auto lastStall = [&] {
        auto events = stalls.get();
        return events.empty() ? DWORD(-1) : events.back();
    };

    // The loops are bounded by time, never by a count of pulls: a read-ahead
    // that a loaded machine leaves waiting for the processor makes pulls run
    // short at once, however many there are.
    Watchdog watchdog(file);
    // Play until a pull that began with the file already held ran short: the
    // read-ahead then holds everything up to the hold and is dry.
    const auto heldBy = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < heldBy) {
        const bool held = file.isWaiting();
        ASSERT_NO_FATAL_FAILURE(pullBlock());
        if (held && lastSilent)
            break;
    }
    ASSERT_TRUE(file.isWaiting());
    ASSERT_EQ(lastStall(), 0u) << "the starved input reports its stall";
    EXPECT_EQ(BASS_ChannelIsActive(decoder), DWORD(BASS_ACTIVE_STALLED));
    // Half a second more while the file stays held: the decoder gives nothing.
    const int heldAt = frame;
    for (int i = 0; i < kRate / 2 / 1024; ++i)
        ASSERT_NO_FATAL_FAILURE(pullBlock());
    EXPECT_FALSE(watchdog.fired()) << "a pull waited for the held file";
    ASSERT_EQ(frame, heldAt) << "the decoder gave frames while its file was held";

    file.hold(false);
    // Until every frame of the file has come through the mix.
    const auto doneBy = std::chrono::steady_clock::now() + 60s;
    while (frame < kFrames && std::chrono::steady_clock::now() < doneBy) {
        ASSERT_NO_FATAL_FAILURE(pullBlock());
        if (lastSilent)
            std::this_thread::sleep_for(100us); // leaves the read-ahead the processor
    }
    watchdog.stop();
    EXPECT_FALSE(watchdog.fired());
    ASSERT_EQ(frame, kFrames);
    // Stalls and resumptions alternate; the last one is a resumption.
    auto events = stalls.get();
    ASSERT_GE(events.size(), 2u);
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i], i % 2 == 0 ? 0u : 1u) << "event " << i;
    EXPECT_EQ(events.back(), 1u);

    BASS_StreamFree(mixer);
    BASS_StreamFree(tone);
    BASS_StreamFree(decoder);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeStall, ::testing::Values("counter.wav", "counter.flac"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(std::string(info.param).find('.') + 1);
                         });

// A file that keeps up (its procedures answer at once): the pulls right
// after the open and after a seek, before the read-ahead has filled, give
// the decoder's frames and report no stall; a stall is only what waits for
// the file.
TEST_P(DecodeStall, APullBeforeTheReadAheadFilledWaitsForItNotForTheFile)
{
    HeldFile file;
    file.data = basstest::readAll(path());
    BASS_FILEPROCS procs = file.procs();
    HSTREAM decoder = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file);
    ASSERT_NE(decoder, 0u) << BASS_ErrorGetCode();
    HSTREAM mixer = BASS_Mixer_StreamCreate(kRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, decoder, BASS_MIXER_NORAMPIN));
    StallEvents stalls;
    ASSERT_NE(BASS_Mixer_ChannelSetSync(decoder, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, StallEvents::proc, &stalls),
              0u);
    std::vector<float> block(1024 * 2);
    int frame = 0;
    const auto pullBlocks = [&](int count) {
        for (int i = 0; i < count; ++i) {
            DWORD got = BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(block.size() * 4) | BASS_DATA_FLOAT);
            ASSERT_EQ(got, block.size() * 4);
            for (size_t f = 0; f < block.size() / 2; ++f, ++frame)
                ASSERT_EQ(block[f * 2], counterAt(frame) / 32768.0f) << "frame " << frame;
        }
    };
    ASSERT_NO_FATAL_FAILURE(pullBlocks(40));
    ASSERT_TRUE(BASS_ChannelSetPosition(decoder, static_cast<QWORD>(kFrames / 2) * 8, BASS_POS_BYTE));
    frame = kFrames / 2;
    ASSERT_NO_FATAL_FAILURE(pullBlocks(40));
    EXPECT_TRUE(stalls.get().empty()) << stalls.get().size() << " stall events";
    BASS_StreamFree(mixer);
    BASS_StreamFree(decoder);
}

// The file procedures hold and release at random while the stream is pulled
// and repositioned: every frame read equals the file's frame at the position.
TEST(DecodeStallConcurrency, RandomHoldsAndSeeksGiveExactlyTheFilesFrames)
{
    ASSERT_TRUE(Fixtures::get().made);
    // A small read-ahead runs dry within the holds.
    const DWORD buffer0 = BASS_GetConfig(BASS_CONFIG_ASYNCFILE_BUFFER);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 65536));
    HeldFile file;
    file.data = basstest::readAll(Fixtures::get().dir.file("counter.flac"));
    BASS_FILEPROCS procs = file.procs();
    HSTREAM decoder = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file);
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, buffer0);
    ASSERT_NE(decoder, 0u) << BASS_ErrorGetCode();

    // Holds the file where its reads are, until the reader has stalled on
    // it, then lets go a while. Seeks (which wait for the read-ahead and
    // read as they go) run with the file let go.
    // The holds are counted, not timed, so that a slow machine only takes
    // longer: after the last hold the file stays free and the decode ends.
    constexpr int kHolds = 120;
    std::atomic<bool> stop{false};
    std::atomic<int> stalls{0};
    std::atomic<bool> seeking{false};
    std::atomic<bool> held{false}; // the first hold is in place
    std::thread toggler([&] {
        std::mt19937 random(11);
        for (int holds = 0; holds < kHolds && !stop.load();) {
            if (seeking.load()) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            {
                std::lock_guard lock(file.mutex);
                file.holdAt = file.position;
            }
            const int stalled = stalls.load();
            file.hold(true);
            held = true;
            // The first hold lasts until the pull has drained the read-ahead
            // and stalled, however slow the machine.
            basstest::waitUntil([&] { return stop.load() || seeking.load() || stalls.load() > stalled; },
                                holds == 0 ? 60s : 5s);
            ++holds;
            file.hold(false);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });
    struct Join
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, toggler};

    std::mt19937 random(5);
    std::vector<float> buffer(777 * 2);
    int64_t position = 0;
    int seeks = 0;
    // Only a guard against a hang: the holds end by count.
    const auto until = std::chrono::steady_clock::now() + 240s;
    // Pulling starts once the file is held, and seeking once the pull has
    // stalled, so a fast decode cannot reach the end before any hold.
    ASSERT_TRUE(basstest::waitUntil([&] { return held.load(); }, 30s));
    while (position < kFrames && std::chrono::steady_clock::now() < until) {
        if (stalls.load() > 0 && seeks < 8 && random() % 40 == 0) {
            position = static_cast<int64_t>(random() % kFrames);
            ++seeks;
            seeking = true;
            const bool done = BASS_ChannelSetPosition(decoder, static_cast<QWORD>(position) * 8, BASS_POS_BYTE);
            seeking = false;
            ASSERT_TRUE(done);
        }
        DWORD got = BASS_ChannelGetData(decoder, buffer.data(), static_cast<DWORD>(buffer.size() * 4) | BASS_DATA_FLOAT);
        ASSERT_NE(got, DWORD(-1)) << "ended early at frame " << position;
        for (DWORD f = 0; f < got / 8; ++f, ++position) {
            ASSERT_EQ(buffer[f * 2], counterAt(static_cast<int>(position)) / 32768.0f) << "frame " << position;
            ASSERT_EQ(buffer[f * 2 + 1], noiseAt(static_cast<int>(position)) / 32768.0f);
        }
        if (got == 0) {
            ++stalls;
            std::this_thread::sleep_for(100us);
        }
    }
    EXPECT_EQ(position, kFrames);
    EXPECT_GT(stalls.load(), 0);
    BASS_StreamFree(decoder);
}

} // namespace

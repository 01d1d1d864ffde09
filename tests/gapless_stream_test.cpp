// The gapless channel, the silent input and the stream recorder on a real
// decode-only mix of the engine's mixer. The tracks are playing items over
// counter-signal files, so a missing or repeated sample at a join shows as a
// break in the count.
#include <gtest/gtest.h>

#include <bassmix.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "AudioFixtures.h"
#include "BassHandles.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "GaplessStream.h"
#include "ItemFixtures.h"
#include "LogCapture.h"
#include "Mixer.h"
#include "OpusStreamPlugin.h"
#include "Settings.h"
#include "StreamRecorder.h"
#include "TestSupport.h"
#include "ThreadPool.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 44100;
constexpr int kChannels = 2;

size_t count(const std::vector<std::string>& names, const std::string& name)
{
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

class GaplessStreamTest : public ::testing::Test
{
protected:
    void SetUp() override { DiskCacheManager::Get()->setSettings(settings); }
    void TearDown() override
    {
        StreamRecorder::SetEnabled(false);
        for (auto& track : tracks) track->close();
        drainPool();
    }

    // An opened item over a counter-signal file whose count starts at start
    // (in samples); opened paused unless it is to play at once.
    std::shared_ptr<CachingAudioStream> track(const std::string& name, size_t frames, uint32_t start,
                                              bool paused = true)
    {
        const std::string path = dir.file(name + ".wav");
        EXPECT_TRUE(writeAudioFile(path, counterSignal(frames, kChannels, start), kRate, kChannels));
        auto t = std::make_shared<CachingAudioStream>(settings, &handler, makeItem(name, "file://" + path));
        tracks.push_back(t);
        bool alreadyOpen = false;
        EXPECT_TRUE(t->open(mixer, nullptr, paused, alreadyOpen));
        EXPECT_NE(t->sourceChannel(), 0u);
        return t;
    }

    GaplessStreamPtr play(const std::shared_ptr<CachingAudioStream>& first)
    {
        GaplessStreamPtr channel = first->gapless();
        EXPECT_NE(channel, nullptr);
        if (channel) BASS_Mixer_ChannelFlags(channel->stream(), 0, BASS_MIXER_PAUSE);
        return channel;
    }

    // Pulls the mix in blocks of an odd size, so joins fall inside a pull;
    // the silence after the last sound is left off (no track sample is 0).
    std::vector<float> pullMix(size_t frames)
    {
        std::vector<float> out;
        std::vector<float> block(1234 * kChannels);
        while (out.size() < frames * kChannels)
        {
            const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
            if (got == 0xFFFFFFFF || got == 0) break;
            out.insert(out.end(), block.begin(), block.begin() + got / sizeof(float));
        }
        out.resize(std::min(out.size(), frames * kChannels));
        while (!out.empty() && out.back() == 0) out.pop_back();
        out.resize(out.size() - out.size() % kChannels);
        return out;
    }

    ScopedHome home;
    TempDir dir;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    RecordingStreamHandler handler;
    std::shared_ptr<Mixer> mixer = decodeOnlyMixer();
    std::vector<std::shared_ptr<CachingAudioStream>> tracks;
};

std::vector<float> counterFloats(size_t frames, uint32_t start)
{
    return toFloat(counterSignal(frames, kChannels, start));
}
} // namespace

TEST_F(GaplessStreamTest, TwoTracksJoinWithoutAMissingOrRepeatedSample)
{
    StreamRecorder::SetEnabled(true);
    auto first = track("first", 10007, 0);
    auto second = track("second", 8009, 10007 * kChannels);
    GaplessStreamPtr channel = play(first);
    ASSERT_NE(channel->stream(), 0u);
    EXPECT_TRUE(channel->isCompatible(second));
    EXPECT_TRUE(first->connectGaplessly(second));

    const std::vector<float> got = pullMix(10007 + 8009);
    EXPECT_EQ(firstDifference(got, counterFloats(10007 + 8009, 0)), "");
    EXPECT_EQ(channel->currentStream(), second);
    EXPECT_EQ(second->gapless(), channel); // the next track plays on the same input
    EXPECT_EQ(second->channel(), channel->stream());
    // The finishing one gets a fresh, paused channel (made on the pool).
    ASSERT_TRUE(waitUntil([&] { return first->gapless() != nullptr; }));
    EXPECT_NE(first->gapless(), channel);
    EXPECT_EQ(BASS_Mixer_ChannelFlags(first->channel(), 0, 0) & BASS_MIXER_PAUSE, static_cast<DWORD>(BASS_MIXER_PAUSE));

    // The events come from pool workers, so those of the two tracks may
    // arrive in either order (and a first read names the track current when
    // its task runs).
    ASSERT_TRUE(waitUntil(
        [&]
        {
            return count(handler.ended(), "first") == 1 && count(handler.gaveLastByte(), "first") == 1 &&
                   count(handler.sprang(), "second") >= 1;
        }));
    drainPool();
    EXPECT_EQ(count(handler.ended(), "first"), 1u);

    // The recording (the first file made) holds exactly what the channel gave the mix.
    std::vector<std::string> recordings;
    for (const auto& entry : FileUtils::ListDirectory(home.cacheDir()))
        if (entry.name.rfind("SendaroGaplessStreamRecording-", 0) == 0) recordings.push_back(entry.name);
    ASSERT_FALSE(recordings.empty());
    std::sort(recordings.begin(), recordings.end());
    const std::vector<float> want = counterFloats(10007 + 8009, 0);
    EXPECT_EQ(readFile(home.cacheDir() + "/" + recordings.front()),
              std::string(reinterpret_cast<const char*>(want.data()), want.size() * sizeof(float)));
}

// The track that took the channel over reports its own last byte and end:
// the hand-over leaves nothing of the first track's exhaustion behind.
TEST_F(GaplessStreamTest, AfterAHandOverTheNextTrackReportsItsOwnEnd)
{
    auto first = track("first", 4001, 0);
    auto second = track("second", 3001, 4001 * kChannels);
    GaplessStreamPtr channel = play(first);
    ASSERT_TRUE(first->connectGaplessly(second));
    EXPECT_EQ(firstDifference(pullMix(4001 + 3001 + 1000), counterFloats(4001 + 3001, 0)), "");
    ASSERT_TRUE(waitUntil([&] { return count(handler.gaveLastByte(), "second") == 1; }))
        << "the second track never told its last byte";
    ASSERT_TRUE(waitUntil([&] { return count(handler.ended(), "second") == 1; })) << "nor its end";
    drainPool();
    EXPECT_EQ(count(handler.gaveLastByte(), "first"), 1u);
    EXPECT_EQ(count(handler.ended(), "first"), 1u);
    EXPECT_EQ(count(handler.gaveLastByte(), "second"), 1u);
    EXPECT_EQ(count(handler.ended(), "second"), 1u);
}

TEST_F(GaplessStreamTest, LoopingRestartsTheTrackInTheSamePull)
{
    auto only = track("loop", 5003, 0);
    GaplessStreamPtr channel = play(only);
    only->setLooping(true);
    EXPECT_TRUE(only->isLooping());
    const std::vector<float> got = pullMix(5003 * 2 + 2000);
    std::vector<float> want = counterFloats(5003, 0);
    const std::vector<float> once = want;
    want.insert(want.end(), once.begin(), once.end());
    want.insert(want.end(), once.begin(), once.begin() + 2000 * kChannels);
    EXPECT_EQ(firstDifference(got, want), "");
    ASSERT_TRUE(waitUntil([&] { return handler.gaveLastByte().size() == 2 && handler.sprang().size() == 3; }));
    EXPECT_EQ(channel->currentStream(), only);
}

TEST_F(GaplessStreamTest, LoopingATrackThatGaveNothingEndsTheChannel)
{
    LogCapture log;
    auto empty = track("empty", 100, 0);
    const QWORD end = BASS_ChannelGetLength(empty->sourceChannel(), BASS_POS_BYTE);
    ASSERT_TRUE(BASS_ChannelSetPosition(empty->sourceChannel(), end, BASS_POS_BYTE)); // nothing left to give
    empty->setLooping(true);
    GaplessStreamPtr channel = play(empty);
    EXPECT_TRUE(pullMix(1000).empty());
    EXPECT_TRUE(log.contains("BASS: Not looping because stream didn't generate any bytes."));
}

struct DyingCase
{
    const char* name;
    bool currentDying;
    bool nextDying;
};

class GaplessStreamDying : public GaplessStreamTest, public ::testing::WithParamInterface<DyingCase>
{
};

TEST_P(GaplessStreamDying, ADyingTrackIsNeverHandedOver)
{
    LogCapture log;
    auto first = track("first", 3001, 0);
    auto second = track("second", 3001, 3001 * kChannels);
    GaplessStreamPtr channel = play(first);
    ASSERT_TRUE(first->connectGaplessly(second));
    first->setDying(GetParam().currentDying);
    second->setDying(GetParam().nextDying);
    const std::vector<float> got = pullMix(10000);
    EXPECT_EQ(firstDifference(got, counterFloats(3001, 0)), "");
    EXPECT_EQ(channel->currentStream(), first);
    EXPECT_TRUE(log.contains("BASS: The gapless stream for stream first is dying a natural death after 24008 bytes."));
    EXPECT_TRUE(log.matching("Gaplessly transitioning").empty());

    // The channel ended; a seek brings it back, and it plays from there.
    EXPECT_TRUE(channel->resuscitate());
    EXPECT_FALSE(channel->resuscitate());
}

INSTANTIATE_TEST_SUITE_P(Dying, GaplessStreamDying,
                         ::testing::Values(DyingCase{"Next", false, true}, DyingCase{"Current", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GaplessStreamTest, ResuscitateOfAPlayingChannelChangesNothing)
{
    auto first = track("first", 3001, 0);
    GaplessStreamPtr channel = play(first);
    EXPECT_EQ(pullMix(1234).size(), 1234u * kChannels);
    EXPECT_FALSE(channel->resuscitate());
    EXPECT_EQ(firstDifference(pullMix(3001), toFloat(counterSignal(3001 - 1234, kChannels, 1234 * kChannels))), "");
}

TEST_F(GaplessStreamTest, ConcurrencyTheNextTrackIsSetWhileTheMixPulls)
{
    // A chain of short tracks, each queued by another thread while the mix
    // pulls the one before it.
    constexpr size_t kTracks = 12;
    constexpr size_t kFrames = 2003;
    std::vector<std::shared_ptr<CachingAudioStream>> chain;
    for (size_t i = 0; i < kTracks; ++i)
        chain.push_back(track("t" + std::to_string(i), kFrames, static_cast<uint32_t>(i * kFrames * kChannels)));
    GaplessStreamPtr channel = play(chain[0]);
    std::atomic<bool> done{false};
    std::thread player(
        [&]
        {
            size_t queued = 1;
            while (!done.load() && queued < kTracks)
            {
                if (channel->currentStream() == chain[queued - 1])
                {
                    chain[queued - 1]->connectGaplessly(chain[queued]);
                    ++queued;
                }
                std::this_thread::yield();
            }
        });
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<float> block(333 * kChannels);
    while (got.size() < kTracks * kFrames * kChannels && std::chrono::steady_clock::now() < deadline)
    {
        const DWORD n = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
        if (n == 0xFFFFFFFF || n == 0) break;
        got.insert(got.end(), block.begin(), block.begin() + n / sizeof(float));
        // The channel died when a track ended before the next was queued
        // (that race is the player's); the mix then gives silence.
        if (got.back() == 0) break;
    }
    while (!got.empty() && got.back() == 0) got.pop_back();
    got.resize(got.size() - got.size() % kChannels);
    done = true;
    player.join();
    // Whatever was played is one unbroken count.
    const std::vector<float> want = counterFloats(got.size() / kChannels, 0);
    EXPECT_EQ(firstDifference(got, want), "");
    EXPECT_GE(got.size(), kFrames * kChannels);
}

TEST_F(GaplessStreamTest, SilentInputKeepsTheMixProducingZerosWhileUnpaused)
{
    LogCapture log;
    mixer = decodeOnlyMixer(); // built afresh while the log listens; a paused input holds it
    EXPECT_TRUE(log.contains("BASS: Adding silent stream to the mixer."));
    DWORD silent = 0;
    ASSERT_EQ(BASS_Mixer_StreamGetChannels(mixer->getStream(), &silent, 1), 1u); // the silent input alone
    std::vector<float> block(1000, 1.0f);
    EXPECT_EQ(BASS_ChannelGetData(mixer->getStream(), block.data(), 4000), 0u); // paused: the mix holds
    mixer->playSilence(true);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_EQ(BASS_ChannelGetData(mixer->getStream(), block.data(), 4000), 4000u);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0; }));
    }
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(silent, &info));
    EXPECT_EQ(info.freq, static_cast<DWORD>(kRate));
    EXPECT_EQ(info.chans, static_cast<DWORD>(kChannels));
}

TEST_F(GaplessStreamTest, RecorderFilesAreNumberedPrivateAndKeptFromTheCleanUp)
{
    StreamRecorder before("Gapless"); // made before recording was switched on
    EXPECT_FALSE(before.recording());
    StreamRecorder::SetEnabled(true);
    auto first = std::make_unique<StreamRecorder>("Gapless");
    StreamRecorder second("Opus");
    ASSERT_TRUE(first->recording());
    ASSERT_TRUE(second.recording());
    const std::string cache = home.cacheDir();
    const auto number = [](const std::string& path) { return std::stoi(path.substr(path.size() - 12, 8)); };
    EXPECT_EQ(first->path().rfind(cache + "/SendaroGaplessStreamRecording-", 0), 0u) << first->path();
    EXPECT_EQ(second.path().rfind(cache + "/SendaroOpusStreamRecording-", 0), 0u) << second.path();
    EXPECT_EQ(number(second.path()), number(first->path()) + 1);
    struct stat info
    {
    };
    ASSERT_EQ(stat(first->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const float samples[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    EXPECT_EQ(first->write(samples, sizeof(samples)), static_cast<ssize_t>(sizeof(samples)));
    EXPECT_EQ(before.write(samples, sizeof(samples)), -1);
    // The clean-up to a size of 0 keeps files being written, and takes them
    // once they are closed.
    DiskCacheManager::Get()->cleanup(0, true);
    EXPECT_EQ(readFile(first->path()), std::string(reinterpret_cast<const char*>(samples), sizeof(samples)));
    const std::string path = first->path();
    first.reset();
    DiskCacheManager::Get()->cleanup(0, true);
    EXPECT_FALSE(FileUtils::Exists(path));
    EXPECT_TRUE(FileUtils::Exists(second.path()));
}

// Recording switched off from the host while the mixing thread writes: the
// close waits for a write in flight, and no write reaches the descriptor
// after it (which the system may already have handed to another file).
TEST_F(GaplessStreamTest, RecordingSwitchedOffWhileTheMixWritesConcurrency)
{
    StreamRecorder::SetEnabled(true);
    StreamRecorder recorder("Gapless");
    ASSERT_TRUE(recorder.recording());
    const std::string path = recorder.path();
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int64_t> writes{0}, writesAfterClose{0};
    std::thread writer(
        [&]
        {
            const std::vector<float> block(512, 0.25f);
            while (!stop.load())
            {
                const bool wasClosed = closed.load();
                if (recorder.write(block.data(), block.size() * sizeof(float)) >= 0 && wasClosed) ++writesAfterClose;
                ++writes;
            }
        });
    EXPECT_TRUE(waitUntil([&] { return FileUtils::GetInfo(path).size >= 256 * 1024; }));
    StreamRecorder::SetEnabled(false);
    closed = true;
    const uint64_t size = FileUtils::GetInfo(path).size;
    const int64_t at = writes.load();
    EXPECT_TRUE(waitUntil([&] { return writes.load() > at + 1000; }));
    stop = true;
    writer.join();
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(writesAfterClose.load(), 0);
    EXPECT_EQ(FileUtils::GetInfo(path).size, size);
    EXPECT_EQ(FileUtils::GetInfo(path).size % (512 * sizeof(float)), 0u) << "a write was cut by the close";
}

// Recording switched off while a channel plays closes its file at once: what
// was recorded is what the mix took until then, nothing follows it, and the
// clean-up may take the file.
TEST_F(GaplessStreamTest, SwitchingRecordingOffClosesTheFileOfAPlayingChannel)
{
    StreamRecorder::SetEnabled(true);
    auto first = track("first", 40000, 0);
    GaplessStreamPtr channel = play(first);
    ASSERT_NE(channel, nullptr);
    const std::vector<float> before = pullMix(10000);
    ASSERT_EQ(before.size(), 10000u * kChannels);

    const std::string cache = home.cacheDir();
    std::vector<std::string> recordings;
    for (const auto& entry : FileUtils::ListDirectory(cache))
        if (entry.name.rfind("SendaroGaplessStreamRecording-", 0) == 0) recordings.push_back(cache + "/" + entry.name);
    ASSERT_EQ(recordings.size(), 1u);
    StreamRecorder::SetEnabled(false);
    const std::vector<float> after = pullMix(10000);
    ASSERT_EQ(after.size(), 10000u * kChannels);

    const std::string recorded = readFile(recordings[0]);
    ASSERT_EQ(recorded.size() % sizeof(float), 0u);
    std::vector<float> samples(recorded.size() / sizeof(float));
    std::memcpy(samples.data(), recorded.data(), recorded.size());
    // The mix may have taken a little more than it gave out so far.
    ASSERT_GE(samples.size(), before.size());
    ASSERT_LT(samples.size(), before.size() + after.size());
    EXPECT_EQ(firstDifference(samples, counterFloats(samples.size() / kChannels, 0)), "");
    DiskCacheManager::Get()->cleanup(0, true);
    EXPECT_FALSE(FileUtils::Exists(recordings[0]));
}

// A recording file that cannot be made is one clear error line; the channel
// plays on unchanged.
TEST_F(GaplessStreamTest, ARecordingFileThatCannotBeMadeIsLoggedAndPlaybackGoesOn)
{
    StreamRecorder::SetEnabled(true);
    std::string next;
    {
        StreamRecorder probe("Gapless"); // learns the number the next file gets
        ASSERT_TRUE(probe.recording());
        const std::string path = probe.path();
        const int number = std::stoi(path.substr(path.size() - 12, 8));
        next = path.substr(0, path.size() - 12) + fmt::format("{:08d}.raw", number + 1);
    }
    ASSERT_TRUE(FileUtils::CreateDirectories(next)); // a directory where the file would go
    LogCapture log;
    auto first = track("first", 20000, 0);
    GaplessStreamPtr channel = play(first);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(firstDifference(pullMix(20000), counterFloats(20000, 0)), "");
    EXPECT_EQ(log.matching("Opus: Failed to create temporary file (" + next + "): ").size(), 1u);
}

// ---- Joins of real codecs through the playing items --------------------------

namespace
{
struct CodecCase
{
    const char* name;
    const char* ext;
    const char* encode; // {in} {out}; empty: sox writes the file itself
    int rate;
    bool lossless;
    bool itunesComment; // an MP4 without edit list, its priming in the comment
    int lengthSlack;    // frames FFmpeg's AAC encoder with an edit list gets wrong at the end
};

const CodecCase kCodecs[] = {
    {"Flac", "flac", "", 44100, true, false, 0},
    {"Mp3", "mp3", "ffmpeg -nostdin -loglevel error -y -i {in} -c:a libmp3lame -b:a 256k {out}", 44100, false, false,
     0},
    {"Opus", "opus", "opusenc --quiet --bitrate 256 {in} {out}", 48000, false, false, 0},
    {"AacEditList", "m4a", "ffmpeg -nostdin -loglevel error -y -i {in} -c:a aac -b:a 256k {out}", 44100, false, false,
     64},
    {"AacGaplessComment", "m4a", "ffmpeg -nostdin -loglevel error -y -i {in} -c:a aac -b:a 256k -use_editlist 0 {out}",
     44100, false, true, 0},
};

std::string expand(std::string command, const std::string& in, const std::string& out)
{
    command.replace(command.find("{in}"), 4, shellQuote(in));
    command.replace(command.find("{out}"), 5, shellQuote(out));
    return command;
}

// A counter for a lossless codec; two sines for a lossy one.
std::vector<int16_t> codecSignal(const CodecCase& c, size_t frames, size_t from)
{
    if (c.lossless) return counterSignal(frames, kChannels, static_cast<uint32_t>(from * kChannels));
    std::vector<int16_t> out;
    for (size_t i = from; i < from + frames; ++i)
    {
        const double t = static_cast<double>(i) / c.rate;
        const double v = 0.35 * std::sin(2 * M_PI * 441 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t);
        out.push_back(static_cast<int16_t>(std::lround(v * 32767)));
        out.push_back(static_cast<int16_t>(std::lround(-v * 32767)));
    }
    return out;
}

class GaplessCodecs : public GaplessStreamTest, public ::testing::WithParamInterface<CodecCase>
{
protected:
    static void SetUpTestSuite()
    {
        plugin = BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
    }
    static void TearDownTestSuite() { BASS_PluginFree(plugin); }

    // One part of the signal encoded alone; its decode by the platform.
    std::string encode(const std::string& name, size_t frames, size_t from, std::vector<float>& decoded)
    {
        const CodecCase& c = GetParam();
        const std::string path = dir.file(name + "." + c.ext);
        const std::vector<int16_t> samples = codecSignal(c, frames, from);
        if (!*c.encode)
        {
            EXPECT_TRUE(writeAudioFile(path, samples, c.rate, kChannels));
        }
        else
        {
            const std::string wav = dir.file(name + ".wav");
            EXPECT_TRUE(writeAudioFile(wav, samples, c.rate, kChannels));
            EXPECT_EQ(runCommand(expand(c.encode, wav, path)).exitCode, 0);
        }
        if (c.itunesComment)
        {
            EXPECT_TRUE(writeItunesGapless(path, 1024, 0, frames));
        }
        BassStreamHandle alone(
            BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
        EXPECT_TRUE(alone);
        decoded = pullAll(alone.get());
        return path;
    }

    std::shared_ptr<CachingAudioStream> fileTrack(const std::string& name, const std::string& path)
    {
        auto t = std::make_shared<CachingAudioStream>(
            settings, &handler, makeItem(name, "file://" + path, {}, GetParam().ext, "", GetParam().rate));
        tracks.push_back(t);
        bool alreadyOpen = false;
        EXPECT_TRUE(t->open(mixer, nullptr, true, alreadyOpen));
        return t;
    }

    static HPLUGIN plugin;
};

HPLUGIN GaplessCodecs::plugin = 0;
} // namespace

// Two halves of one signal, each encoded alone and played as two items
// joined on one gapless channel: the mix gives each file's own decode, one
// after the other, sample for sample, and each decode is as long as what
// was encoded (the codec's delay and padding trimmed).
TEST_P(GaplessCodecs, HalvesOfOneSignalJoinSampleExactly)
{
    const CodecCase& c = GetParam();
    constexpr size_t kFirst = 66666; // not a packet boundary of any of the codecs
    constexpr size_t kSecond = 45678;
    std::vector<float> firstDecoded, secondDecoded;
    const std::string firstPath = encode("first", kFirst, 0, firstDecoded);
    const std::string secondPath = encode("second", kSecond, kFirst, secondDecoded);
    EXPECT_NEAR(static_cast<double>(firstDecoded.size() / kChannels), kFirst, c.lengthSlack);
    EXPECT_NEAR(static_cast<double>(secondDecoded.size() / kChannels), kSecond, c.lengthSlack);
    if (c.lossless)
    {
        EXPECT_EQ(firstDifference(firstDecoded, toFloat(codecSignal(c, kFirst, 0))), "");
    }

    auto first = fileTrack("first", firstPath);
    auto second = fileTrack("second", secondPath);
    GaplessStreamPtr channel = play(first);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(first->connectGaplessly(second));

    std::vector<float> want = firstDecoded;
    want.insert(want.end(), secondDecoded.begin(), secondDecoded.end());
    // The gapless channel itself is pulled, as the mix would at the
    // channel's own rate (the test's mix runs at 44100 Hz).
    std::vector<float> got;
    std::vector<float> block(1234 * kChannels);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline)
    {
        const DWORD n = BASS_ChannelGetData(channel->stream(), block.data(), block.size() * sizeof(float));
        ASSERT_NE(n, 0xFFFFFFFFu);
        if (n == 0) std::this_thread::sleep_for(1ms); // a decoder waiting a moment for its read-ahead
        got.insert(got.end(), block.begin(), block.begin() + n / sizeof(float));
    }
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(firstDifference(got, want), "");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(channel->currentStream(), second);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GaplessCodecs, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

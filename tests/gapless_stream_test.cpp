// The gapless channel, the silent input and the stream recorder on a real
// decode-only mix of the engine's mixer. The tracks are playing items over
// counter-signal files, so a missing or repeated sample at a join shows as a
// break in the count.
#include <gtest/gtest.h>

#include <bassmix.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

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
    ASSERT_TRUE(waitUntil([&] {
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
    std::thread player([&] {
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
    struct stat info{};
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

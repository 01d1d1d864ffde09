// The whole output mix through JACK: playing items over generated files,
// their gapless channels and a decode-only mixer pulled by the JACK renderer
// from a jackd on the dummy driver, heard by a recording client connected to
// the renderer's two ports. The items carry counters (every frame its own
// number) or levels, so what the client receives shows a lost, repeated or
// reordered frame and a jump in level.
#include <gtest/gtest.h>

#include <bass.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioDeviceManager.h"
#include "AudioFixtures.h"
#include "AudioRendererJACK.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "DiskCacheManager.h"
#include "JackFixtures.h"
#include "LogCapture.h"
#include "Mixer.h"
#include "ItemFixtures.h"
#include "Settings.h"
#include "TestSupport.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 48000; // the test server's rate
constexpr size_t kPeriod = 256;

using Signal = std::vector<ChannelSignal>;

bool contains(const std::vector<std::string>& list, const std::string& identifier)
{
    return std::find(list.begin(), list.end(), identifier) != list.end();
}

class JackMixTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start()) << "jackd did not start";
        DiskCacheManager::Get()->setSettings(m_settings);
        m_devices = std::make_shared<AudioDeviceManager>(m_settings);
        m_mixer = std::make_shared<Mixer>(m_devices, m_settings, nullptr, nullptr);
        m_renderer = std::make_shared<AudioRendererJACK>(nullptr);
        // The mix takes the server's format and is pulled by the renderer.
        int rate = 44100, channels = 6, latency = 0;
        m_renderer->adjustSampleRateAndChannels(rate, channels);
        ASSERT_EQ(rate, kRate);
        m_mixer->initializeAudioPipeline(rate, channels, false, latency, true);
        ASSERT_NE(m_mixer->getStream(), 0u);
        m_renderer->setMixer(m_mixer->getStream());
        ASSERT_NO_FATAL_FAILURE(openRecorder());
    }

    void openRecorder()
    {
        m_recorder = std::make_unique<JackRecorder>();
        ASSERT_TRUE(m_recorder->openOnRenderer());
    }

    void TearDown() override
    {
        m_renderer.reset();
        m_recorder.reset();
        for (const auto& stream : m_items) stream->close();
        m_items.clear();
        if (m_mixer) BASS_StreamFree(m_mixer->getStream());
        m_mixer.reset();
        while (BASS_GetDevice() != DWORD(-1))
            if (!BASS_Free()) break;
        m_server.kill();
    }

    std::shared_ptr<CachingAudioStream> item(const std::string& name, const Signal& signal, double seconds, bool paused)
    {
        auto stream = openSignalItem(m_settings, m_events, m_mixer, name, m_dir.file(name + ".flac"), signal, seconds,
                                     kRate, paused);
        if (stream) m_items.push_back(stream);
        return stream;
    }

    // One recorded channel from a frame on.
    std::vector<float> recorded(int channel, size_t from = 0) const
    {
        std::vector<float> out;
        const size_t end = m_recorder->frames();
        for (size_t i = from; i < end; ++i) out.push_back(channel == 0 ? m_recorder->left(i) : m_recorder->right(i));
        return out;
    }
    bool recordMore(size_t frames) const { return m_recorder->waitForFrames(m_recorder->frames() + frames, 30000); }
    // Waits until the channel from `from` on carries the frame.
    bool hearFrame(int channel, int64_t frame, size_t from = 0) const
    {
        return waitUntil(
            [&] {
                const auto samples = recorded(channel, from);
                return std::any_of(samples.begin(), samples.end(), [&](float v) { return counterFrame(v) >= frame; });
            },
            30s);
    }

    LogCapture m_log;
    JackServer m_server;
    TempDir m_dir;
    ScopedHome m_home;
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    RecordingStreamHandler m_events; // outlives the items that report to it
    std::shared_ptr<AudioDeviceManager> m_devices;
    std::shared_ptr<Mixer> m_mixer;
    std::shared_ptr<AudioRendererJACK> m_renderer;
    std::unique_ptr<JackRecorder> m_recorder;
    std::vector<std::shared_ptr<CachingAudioStream>> m_items;
};

// Two items side by side, the one on the left followed gaplessly by a third:
// both ports receive their items' frames in order, and the join on the
// buffering thread loses and repeats nothing.
TEST_F(JackMixTest, BothPortsReceiveTheMixInOrderAcrossAGaplessJoin)
{
    constexpr int64_t kFirst = kRate; // frames of the first left item
    auto first = item("first", {ChannelSignal::counter(), {}}, 1.0, false);
    auto next = item("next", {ChannelSignal::counter(kFirst), {}}, 1.0, true);
    auto beside = item("beside", {{}, ChannelSignal::counter()}, 2.5, false);
    ASSERT_TRUE(first && next && beside);
    ASSERT_TRUE(first->connectGaplessly(next));
    const DWORD joined = first->channel();

    m_renderer->resume();
    EXPECT_EQ(m_renderer->state(), "playing");
    ASSERT_TRUE(hearFrame(0, 2 * kFirst - 1)) << "the second left item was not heard to its end";
    ASSERT_TRUE(hearFrame(1, 2 * kFirst - 1));
    EXPECT_TRUE(countsThrough(recorded(0), 0, 2 * kFirst - 1));
    EXPECT_TRUE(countsThrough(recorded(1), 0, 2 * kFirst - 1));
    EXPECT_TRUE(waitUntil([&] { return contains(m_events.ended(), "first") && contains(m_events.sprang(), "next"); }, 10s));
    EXPECT_EQ(next->channel(), joined) << "the next item plays on in the first one's mixer input";
}

// Stopping and starting the JACK transport while items play: the ports go
// silent and then go on with the frame after the last one received.
TEST_F(JackMixTest, TransportPauseAndResumeLoseAndRepeatNothing)
{
    auto left = item("left", {ChannelSignal::counter(), {}}, 2.0, false);
    auto right = item("right", {{}, ChannelSignal::counter()}, 2.0, false);
    ASSERT_TRUE(left && right);
    m_renderer->resume();
    ASSERT_TRUE(hearFrame(0, kRate / 4));

    m_renderer->pause();
    EXPECT_EQ(m_renderer->state(), "paused");
    const size_t pausedAt = m_recorder->frames() + 2 * kPeriod; // a period in flight may still sound
    ASSERT_TRUE(recordMore(2 * kPeriod + kRate / 2));
    const auto during = recorded(0, pausedAt);
    EXPECT_TRUE(std::all_of(during.begin(), during.end(), [](float v) { return v == 0.0f; }))
        << "the ports sounded while the transport was stopped";

    m_renderer->resume();
    ASSERT_TRUE(hearFrame(0, 2 * kRate - 1));
    ASSERT_TRUE(hearFrame(1, 2 * kRate - 1));
    EXPECT_TRUE(countsThrough(recorded(0), 0, 2 * kRate - 1));
    EXPECT_TRUE(countsThrough(recorded(1), 0, 2 * kRate - 1));
}

// A fade of the whole decode-only mix: the level falls to silence, the end
// is called once, on a thread of its own, with the item's channel; a slide
// back up then rises from the faded level instead of jumping to the host's
// volume, which stays as it was set.
TEST_F(JackMixTest, WholeMixFadesOutOnceAndSlidesBackWithoutAJump)
{
    constexpr double kLevel = 0.5;
    constexpr int kFadeMs = 400;
    auto level = item("level", {ChannelSignal::level(kLevel), ChannelSignal::level(kLevel)}, 6.0, false);
    ASSERT_TRUE(level);
    m_renderer->resume();
    auto sounding = [&] { return m_recorder->frames() > 0 && m_recorder->left(m_recorder->frames() - 1) == float(kLevel); };
    ASSERT_TRUE(waitUntil(sounding, 30s));

    SyncCalls call;
    const size_t fadeAsked = m_recorder->frames();
    m_mixer->fadeOutStream(level, kFadeMs, false, SyncCalls::Proc, &call);
    ASSERT_TRUE(waitUntil([&] { return call.count.load() > 0; }, 30s));
    ASSERT_TRUE(recordMore(kRate / 2));
    EXPECT_EQ(call.count.load(), 1);
    EXPECT_EQ(call.channel.load(), m_mixer->getStream()) << "a whole-mix fade reports the mixer stream";
    EXPECT_EQ(m_mixer->volume(), 100.0f);
    // The fade was heard through to silence.
    const auto faded = recorded(0, fadeAsked);
    const int64_t silent = firstWhere(faded, 0, [](float v) { return v == 0.0f; });
    ASSERT_GE(silent, 0) << "the mix never went silent";
    EXPECT_TRUE(std::any_of(faded.begin(), faded.begin() + silent, [&](float v) { return v > 0.0f && v < kLevel * 0.5; }))
        << "the level dropped to silence at once";

    const size_t backAsked = m_recorder->frames();
    m_mixer->slideVolume(100, 400);
    ASSERT_TRUE(waitUntil(sounding, 30s))
        << "the level never came back";
    const auto back = recorded(0, backAsked);
    const int64_t rising = firstWhere(back, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(rising, 0);
    EXPECT_LT(back[static_cast<size_t>(rising)], kLevel * 0.1) << "the slide back jumped";
}

// The server goes away while an item plays: the renderer pauses and the mix
// is no longer pulled (beyond topping up the renderer's buffer); once a
// server is back and the renderer resumes, the item goes on in order with
// frames after those heard before.
TEST_F(JackMixTest, ItemGoesOnAfterTheServerCameBack)
{
    // The server-restart case of the renderer's own suite hangs under
    // AddressSanitizer after the restart; so may this one.
    if (std::string(VANTIC_SANITIZE) == "address") GTEST_SKIP() << "hangs under AddressSanitizer after the server restarts";
    auto playing = item("playing", {ChannelSignal::counter(), {}}, 4.0, false);
    ASSERT_TRUE(playing);
    auto pulled = [&] { return static_cast<int64_t>(BASS_ChannelGetPosition(playing->sourceChannel(), BASS_POS_BYTE) / 8); };
    m_renderer->resume();
    ASSERT_TRUE(hearFrame(0, kRate / 4));

    const auto before = recorded(0);
    const int64_t lastBefore = counterFrame(*std::max_element(before.begin(), before.end()));
    m_recorder.reset();
    m_server.kill();
    ASSERT_TRUE(waitUntil([&] { return m_log.contains("JACK: Shutdown."); }, 30s));
    EXPECT_EQ(m_renderer->state(), "paused");
    const int64_t pulledAtShutdown = pulled();

    ASSERT_TRUE(m_server.start());
    // Ring and read buffer of the renderer: 24576 + 8192 bytes of stereo floats.
    EXPECT_LE(pulled() - pulledAtShutdown, 4096) << "the mix ran on while no server pulled it";
    m_renderer->resume();
    EXPECT_EQ(m_renderer->state(), "playing");
    ASSERT_NO_FATAL_FAILURE(openRecorder());
    ASSERT_TRUE(hearFrame(0, 4 * kRate - 1));
    const auto after = recorded(0);
    const int64_t at = firstWhere(after, 0, [](float v) { return counterFrame(v) >= 0; });
    ASSERT_GE(at, 0);
    const int64_t resumedFrame = counterFrame(after[static_cast<size_t>(at)]);
    EXPECT_GT(resumedFrame, lastBefore) << "frames heard again";
    EXPECT_TRUE(countsThrough(after, resumedFrame, 4 * kRate - 1));
}
} // namespace

// The playing item over real files made with sox and over the fake media
// server, with the engine's mixer decode-only on the no-sound device: open
// and its failures, the warm-up and the sample pull, gain, positions, rate,
// silence compression and the other effects, seeking through the tempo
// stage, source matching, and the hand-over and open racing the player.
#include <gtest/gtest.h>

#include <bassmix.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "AudioDeviceManager.h"
#include "AudioFixtures.h"
#include "AudioRendererFactory.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "GaplessStream.h"
#include "ItemFixtures.h"
#include "PlayQueue.h"
#include "LogCapture.h"
#include "Logger.h"
#include "MediaItem.h"
#include "MediaServerFixture.h"
#include "Mixer.h"
#include "NetworkConnection.h"
#include "ReaderFixtures.h"
#include "Settings.h"
#include "TestSupport.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 44100;
constexpr int kChannels = 2;
// Both BASS_ChannelGetData and the item's readData return this when they fail or have ended. A
// return of 0 is different: nothing is there yet, and the caller may ask again.
constexpr DWORD kFailed = 0xFFFFFFFF;

// Interleaved stereo of a sine per second-long section: amplitude[i] for
// section i (0 for silence).
std::vector<int16_t> sections(const std::vector<float>& amplitudes, int rate = kRate)
{
    std::vector<int16_t> out;
    for (float amplitude : amplitudes)
        for (int f = 0; f < rate; ++f)
        {
            // A section is one second and holds 441 whole periods, so it ends where the sine
            // crosses zero and the next section joins without a click, whatever its amplitude. At
            // 44100 Hz a period is exactly 100 frames.
            const auto v = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 441.0 * f / rate)));
            out.push_back(v);
            out.push_back(v);
        }
    return out;
}

float peak(const float* samples, size_t count)
{
    // Starts from zero, so an empty range counts as silence.
    float p = 0;
    for (size_t i = 0; i < count; ++i) p = std::max(p, std::fabs(samples[i]));
    return p;
}

// Runs a function for every log line on the thread that logs it, for as
// long as the object lives (one at a time; not together with LogCapture).
class LogHook
{
public:
    explicit LogHook(std::function<void(const std::string&)> hook)
    {
        {
            std::lock_guard<std::mutex> guard(mutex());
            // The hook is stored before the callback is registered, so the first line logged
            // afterwards already finds it.
            current() = std::move(hook);
        }
        Logger::GetShared()->setCallback(Sink);
    }
    ~LogHook()
    {
        // Detached in the reverse order: first no new lines, then no hook. A thread that has
        // already copied the hook still runs its copy, so whatever the hook captures has to
        // outlive the threads that may be logging.
        Logger::GetShared()->setCallback(nullptr);
        std::lock_guard<std::mutex> guard(mutex());
        current() = nullptr;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    // Static, since the logger calls a plain function that carries no object. This is why only one
    // hook can exist at a time.
    static std::function<void(const std::string&)>& current()
    {
        static std::function<void(const std::string&)> f;
        return f;
    }
    static void Sink(LogLevel, const std::string& message)
    {
        // Copied under the lock and called outside it, so a hook may block, as the gated tests do,
        // without holding this mutex against other threads that log.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> guard(mutex());
            hook = current();
        }
        if (hook) hook(message);
    }
};

// A one-shot gate a thread waits at (with a bound) until the test opens it.
class Gate
{
public:
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_condition.notify_all();
        // The predicate lets a thread that arrives after open() go straight through. The 30 s
        // limit is longer than the 10 s the tests wait for the other side, so the gate does not
        // give way before they have made their check.
        m_condition.wait_for(lock, 30s, [this] { return m_open; });
    }
    bool waitForArrival()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, 10s, [this] { return m_arrived; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_arrived = false;
    bool m_open = false;
};

class ItemTest : public ::testing::Test
{
protected:
    void SetUp() override { DiskCacheManager::Get()->setSettings(settings); }
    void TearDown() override
    {
        // The streams hold a raw pointer to the handler, so they are closed and the pool is
        // drained before the fixture's members are destroyed.
        for (auto& s : streams) s->close();
        drainPool();
    }

    std::string audioFile(const std::string& name, const std::vector<int16_t>& samples, int rate = kRate,
                          int channels = kChannels)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(writeAudioFile(path, samples, rate, channels));
        return path;
    }

    std::shared_ptr<CachingAudioStream> stream(const std::string& id, const std::string& path)
    {
        return stream(makeItem(id, "file://" + path));
    }
    std::shared_ptr<CachingAudioStream> stream(std::shared_ptr<MediaItem> item)
    {
        auto s = std::make_shared<CachingAudioStream>(settings, &handler, std::move(item));
        // Keeps a reference so that TearDown closes the stream. A test that needs a stream to be
        // really destroyed has to clear this list as well as its own pointer.
        streams.push_back(s);
        return s;
    }

    bool open(const std::shared_ptr<CachingAudioStream>& s, bool paused = true,
              const std::shared_ptr<PlayQueue>& queue = nullptr)
    {
        bool alreadyOpen = false;
        const bool ok = s->open(mixer, queue, paused, alreadyOpen);
        // Tells a real failure from a second open: both return false, but only the second open
        // sets alreadyOpen. Tests that open twice on purpose call the stream directly.
        EXPECT_FALSE(alreadyOpen);
        return ok;
    }

    // An opened item over a local file.
    std::shared_ptr<CachingAudioStream> opened(const std::string& name, const std::string& path, bool longForm = false)
    {
        auto item = makeItem(name, "file://" + path);
        // Set before the stream is made and opened, since the kind of item decides which effects
        // it accepts.
        item->longFormAudio = longForm;
        auto s = stream(item);
        EXPECT_TRUE(open(s));
        return s;
    }

    // Pulls the item (its last stage) until it gives nothing more.
    static std::vector<float> pullItem(const std::shared_ptr<CachingAudioStream>& s, size_t maxSamples = SIZE_MAX)
    {
        std::vector<float> out;
        std::vector<float> block(4096);
        while (out.size() < maxSamples)
        {
            // Only kFailed ends the loop; a pull of 0 bytes is tried again. The limit is checked
            // between blocks, so the result may run past it: 20000 samples asked for become 20480
            // when the five blocks of 4096 are full.
            const DWORD got = s->readData(block.data(), block.size() * sizeof(float));
            if (got == kFailed) break;
            out.insert(out.end(), block.begin(), block.begin() + got / sizeof(float));
        }
        return out;
    }

    static bool channelPaused(DWORD channel)
    {
        // A mask of 0 changes no flag and only reads them. For a channel that is not in a mixer
        // the call returns -1, whose bits are all set, so that reads as paused too.
        return (BASS_Mixer_ChannelFlags(channel, 0, 0) & BASS_MIXER_PAUSE) != 0;
    }

    ScopedHome home;
    TempDir dir;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    RecordingStreamHandler handler;
    std::shared_ptr<Mixer> mixer = decodeOnlyMixer();
    std::vector<std::shared_ptr<CachingAudioStream>> streams;
};
} // namespace

// ---- Open ----------------------------------------------------------------

TEST_F(ItemTest, OpeningTwiceOrAnIntentAfterOpenChangesNothing)
{
    const std::string path = audioFile("a.wav", counterSignal(4000, kChannels));
    auto s = stream("a", path);
    EXPECT_FALSE(s->isOpening()) << "a stream whose open has not begun is not opening";
    ASSERT_TRUE(open(s, true));
    EXPECT_FALSE(s->isOpening());
    ASSERT_NE(s->channel(), 0u);
    EXPECT_TRUE(channelPaused(s->channel()));
    // Kept to show that the second open below leaves the first decoder in place rather than making
    // another.
    const HSTREAM decoder = s->sourceChannel();

    bool alreadyOpen = false;
    EXPECT_FALSE(s->open(mixer, nullptr, false, alreadyOpen));
    EXPECT_TRUE(alreadyOpen);
    EXPECT_EQ(s->sourceChannel(), decoder);
    s->setPlaybackIntent(true);
    EXPECT_TRUE(channelPaused(s->channel())); // the player unpauses an open stream itself
    EXPECT_FALSE(s->isErrored());
}

struct PlugCase
{
    const char* name;
    bool paused;
    bool buffering; // the reader reported buffering before the channel was made
    bool wantPaused;
};

class ItemPlug : public ItemTest, public ::testing::WithParamInterface<PlugCase>
{
};

TEST_P(ItemPlug, TheChannelPlaysOnlyWhenAskedAndTheReaderIsNotBuffering)
{
    const PlugCase& c = GetParam();
    const std::string path = audioFile("a.wav", counterSignal(4000, kChannels));
    auto s = stream("a", path);
    // Reported before the open, as a reader that runs dry early would do, so the channel has to be
    // made paused although playback is asked for.
    if (c.buffering) s->onBuffering(true);
    ASSERT_TRUE(open(s, c.paused));
    ASSERT_NE(s->channel(), 0u);
    EXPECT_EQ(channelPaused(s->channel()), c.wantPaused);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemPlug,
                         ::testing::Values(PlugCase{"Playing", false, false, false},
                                           PlugCase{"Paused", true, false, true},
                                           PlugCase{"PlayingWhileBuffering", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemTest, AStreamOpenedWhileTheDeviceIsSuspendedPlaysAfterTheResume)
{
    // The device is suspended before the open, so the channel is plugged into a mixer that is not
    // running at that moment.
    ASSERT_TRUE(mixer->suspendDevice(kRate, kChannels, true, true, true));
    auto s = stream("sus", audioFile("sus.wav", counterSignal(3000, kChannels)));
    ASSERT_TRUE(open(s, false));
    mixer->resumeDevice(kRate, kChannels, true, true, true);
    ASSERT_NE(s->channel(), 0u);
    EXPECT_FALSE(channelPaused(s->channel()));
    std::vector<float> block(1000 * kChannels);
    // The test pulls the mixer itself and compares the first 1000 of the file's 3000 frames. The
    // match has to begin at the very first frame, so nothing was skipped or padded around the
    // suspension.
    ASSERT_EQ(BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float)),
              block.size() * sizeof(float));
    EXPECT_EQ(firstDifference(block, toFloat(counterSignal(1000, kChannels))), "");
}

TEST_F(ItemTest, AStreamSetDyingBeforeItsOpenFinishesGetsNoChannel)
{
    LogCapture log;
    const std::string path = audioFile("d.wav", counterSignal(4000, kChannels));
    auto s = stream("d", path);
    s->setDying(true);
    // The decoder itself opens without trouble, as the log line says; the open fails only because
    // the stream is no longer wanted, and it gives the stream no channel.
    EXPECT_FALSE(open(s, false));
    EXPECT_TRUE(s->isErrored());
    EXPECT_FALSE(s->isOpening());
    EXPECT_EQ(s->channel(), 0u);
    EXPECT_EQ(log.matching("BASS: Dying stream d (channel: 0x").size(), 1u);
    EXPECT_TRUE(log.contains("was opened, but we don't care about it."));
}

TEST_F(ItemTest, AFileThatCannotBeDecodedFailsTheOpen)
{
    LogCapture log;
    const std::string path = dir.file("bad.flac");
    writeFile(path, patternBytes(0, 20000));
    auto s = stream(makeItem("bad", "file://" + path, {}, "flac", "flac"));
    EXPECT_FALSE(open(s, false));
    EXPECT_TRUE(s->isErrored());
    EXPECT_FALSE(s->isOpening());
    EXPECT_EQ(s->channel(), 0u);
    EXPECT_TRUE(log.contains("BASS: Opening stream bad failed. Sad."));
}

TEST_F(ItemTest, LoopingAskedBeforeOpenIsAppliedToTheChannel)
{
    const std::string path = audioFile("l.wav", counterSignal(4000, kChannels));
    auto s = stream("l", path);
    EXPECT_FALSE(s->isLooping()); // no channel yet
    // The wish is stored while there is no channel to apply it to, and the open carries it over.
    // That is why isLooping() is false before the open and true after it.
    s->setLooping(true);
    ASSERT_TRUE(open(s));
    EXPECT_TRUE(s->isLooping());
    s->setLooping(false);
    EXPECT_FALSE(s->gapless()->isLooping());
}

TEST_F(ItemTest, BufferingIsReportedOnlyWhenItChanges)
{
    // The stream is never opened, so the file need not exist. Four calls are made, and only the
    // two that change the state reach the handler.
    auto s = stream("b", dir.file("none.wav"));
    s->onBuffering(true);
    s->onBuffering(true);
    s->onBuffering(false);
    s->onBuffering(false);
    EXPECT_EQ(handler.buffering(), (std::vector<bool>{true, false}));
}

// (Taking over a running pre-cache is ServerItemTest's: a local file's
// pre-cache is complete, and so over, at once.)
TEST_F(ItemTest, ACompleteEntryMakesTheItemInactive)
{
    const std::string path = audioFile("p.wav", counterSignal(4000, kChannels));
    auto item = makeItem("p", "file://" + path);
    auto queue = std::make_shared<PlayQueue>(settings);
    auto s = stream(item);
    // Marked active by hand before the open, so the empty list afterwards shows that the open
    // itself removed it.
    queue->setStreamActive(s, true);
    ASSERT_TRUE(open(s, true, queue));
    EXPECT_TRUE(queue->activeItems().empty()) << "the complete entry made the item inactive";
    // The complete entry reported its completion on the opening thread.
    EXPECT_TRUE(s->isCachingCompleted());
    EXPECT_EQ(handler.completed(), std::vector<std::string>{"p"});
}

struct DetailsCase
{
    const char* name;
    const char* file;      // extension of the real file
    const char* container; // what the item says
    const char* codec;
    const char* wantContainer;
    const char* wantCodec;
};

class ItemDetails : public ItemTest, public ::testing::WithParamInterface<DetailsCase>
{
};

TEST_P(ItemDetails, AFullyCachedFileTellsItsOwnContainerAndCodec)
{
    const DetailsCase& c = GetParam();
    const std::string path = audioFile(std::string("f.") + c.file, counterSignal(8000, kChannels));
    // The item states a bitrate of 777, a value that shows which side a reported bitrate came
    // from.
    auto s = stream(makeItem("f", "file://" + path, {}, c.container, c.codec, kRate, kChannels, 777));
    ASSERT_TRUE(open(s));
    EXPECT_EQ(s->container(), c.wantContainer);
    EXPECT_EQ(s->codec(), c.wantCodec);
    // The bitrate goes with the container. If the file's own container replaces the item's, the
    // decoder's bitrate is used too; if the item's stays, either because both agree or because the
    // file tells nothing, its 777 stays.
    if (std::string(c.container) == c.wantContainer)
    {
        EXPECT_EQ(s->bitrate(), 777);
    }
    else
    {
        EXPECT_NE(s->bitrate(), 777); // the decoder's
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemDetails,
    ::testing::Values(DetailsCase{"Replaced", "flac", "mp3", "mp3", "flac", "flac"},
                      DetailsCase{"Same", "flac", "flac", "flac", "flac", "flac"},
                      DetailsCase{"FileTellsNothing", "wav", "mp3", "mp3", "mp3", "mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Gain ----------------------------------------------------------------

struct GainCase
{
    const char* name;
    float itemGain; // NaN for none
    float preamp;
    // Item gain plus preamp in decibels, held at 0 or below, then 10^(dB/20). With -8 and 4 that
    // is -4 dB, or 0.630957; with -2 and 4 the sum of +2 is cut to 0, so the factor is 1.
    float factor; // what the samples are multiplied by
};

class ItemGain : public ItemTest, public ::testing::WithParamInterface<GainCase>
{
};

TEST_P(ItemGain, TheItemsGainAttenuatesButNeverAmplifies)
{
    const GainCase& c = GetParam();
    settings->preampGain = c.preamp;
    const std::vector<int16_t> signal = counterSignal(6000, kChannels);
    const std::string path = audioFile("g.wav", signal);
    auto item = makeItem("g", "file://" + path);
    item->gain = c.itemGain;
    EXPECT_EQ(stream(item)->hasGain(), !std::isnan(c.itemGain));
    LogCapture log;
    // The call above made the stream and put it in the list; this picks up the same object instead
    // of making a second one.
    auto s = streams.back();
    ASSERT_TRUE(open(s));
    // A gain that comes out at exactly 1 is not set at all, so no line is logged for it.
    EXPECT_EQ(log.matching("BASS: Setting stream gain for g").size(), c.factor == 1.0f ? 0u : 1u);

    const std::vector<float> got = pullItem(s);
    const std::vector<float> plain = toFloat(signal);
    ASSERT_EQ(got.size(), plain.size());
    // The step is odd, so the samples checked fall on the left and right channels in turn.
    for (size_t i = 0; i < got.size(); i += 97) ASSERT_NEAR(got[i], plain[i] * c.factor, 1e-4) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemGain,
                         ::testing::Values(GainCase{"None", std::numeric_limits<float>::quiet_NaN(), 4.0f, 1.0f},
                                           GainCase{"ClampedToZero", -2.0f, 4.0f, 1.0f},
                                           GainCase{"Attenuated", -8.0f, 4.0f, 0.630957f}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Warm-up and the sample pull ---------------------------------------------

class ServerItemTest : public ItemTest
{
protected:
    // One server serves the whole suite, and a suite derived from this one starts its own. An
    // error cannot be reported well from here, so each test's SetUp checks that the server is
    // running.
    static void SetUpTestSuite() { server = std::make_unique<FakeMediaServer>(serverRoot().path()); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override
    {
        // This override replaces the base version, so it has to be called by hand; without it the
        // cache manager would keep the settings of an earlier test.
        ItemTest::SetUp();
        ASSERT_TRUE(server && server->ok());
    }

    static TempDir& serverRoot()
    {
        // Lives until the process ends, so files written by one suite are still there for the
        // next. Tests therefore use file names of their own.
        static TempDir root;
        return root;
    }
    static std::vector<std::shared_ptr<NetworkConnection>> connections()
    {
        return {std::make_shared<NetworkConnection>(server->url(0), true, false)};
    }
    // A FLAC file of noise served by the fake server, and its samples.
    std::vector<float> served(const std::string& name, size_t frames)
    {
        const std::vector<int16_t> signal = noiseSignal(frames, kChannels, 5);
        EXPECT_TRUE(writeAudioFile(serverRoot().file(name), signal, kRate, kChannels));
        return toFloat(signal);
    }
    std::shared_ptr<CachingAudioStream> serverStream(const std::string& id, const std::string& endpoint)
    {
        return stream(makeItem(id, endpoint, connections(), "flac", "flac", kRate, kChannels, 900));
    }

    static std::unique_ptr<FakeMediaServer> server;
};

std::unique_ptr<FakeMediaServer> ServerItemTest::server;

TEST_F(ServerItemTest, TheWarmUpRunsWhileTheChannelIsPausedAndItsBytesComeFirst)
{
    // Sent slowly, so the entry is still arriving when the open ends. The
    // play queue's pre-cache download (which reports no buffering) has a good
    // part of it already, so the reader seldom buffers when the channel is
    // made: without the pause, the channel would be playing at the warm-up.
    const std::vector<float> want = served("w.flac", 4 * kRate);
    auto item = makeItem("w", "/_b/throttle=500000/w.flac", connections(), "flac", "flac", kRate, kChannels, 900);
    auto queue = std::make_shared<PlayQueue>(settings);
    // Starts the download before the stream exists. The open below is then expected to take over
    // this reader instead of making another.
    queue->precache(item->source, item, item->parts.front());
    const std::shared_ptr<CachingFileReader> precache = queue->precacheReader();
    ASSERT_TRUE(precache);
    // Four seconds of 16-bit stereo are 4 * 44100 * 4 = 705600 bytes before compression, so this
    // waits until more than half of that has arrived while the rest is still on its way.
    ASSERT_TRUE(waitUntil([&] { return precache->cachedLength() > 400000; }, 20s));
    auto s = stream(item);

    // At the warm-up, every input of the mix is paused (the mixing thread
    // must not pull before the peeked bytes are kept).
    std::atomic<int> warmUps{0};
    // Starts at -1, so the 0 expected later can only come from the hook having counted the inputs.
    std::atomic<int> playingInputs{-1};
    std::atomic<int> peekReads{0};
    {
        // The lines are caught by a hook and not by LogCapture, because the state of the mixer has
        // to be looked at in the very moment the line is logged, on the opening thread.
        LogHook hook([&](const std::string& line) {
            if (line == "BASS: Reading first bytes to ensure stream w is warmed up.")
            {
                ++warmUps;
                DWORD inputs[16];
                const DWORD count = BASS_Mixer_StreamGetChannels(mixer->getStream(), inputs, 16);
                int playing = 0;
                for (DWORD i = 0; i < count && i < 16; ++i) playing += channelPaused(inputs[i]) ? 0 : 1;
                playingInputs = playing;
            }
            // The warm-up keeps 16 bytes, which is four float samples or two stereo frames.
            if (line == "BASS: Reading 16 bytes from peek buffer.") ++peekReads;
        });
        ASSERT_TRUE(open(s, false, queue));
        EXPECT_EQ(precache->stream(), s);
        EXPECT_EQ(warmUps.load(), 1);
        EXPECT_EQ(playingInputs.load(), 0);
        // Peeked is not heard: a join that finds the stream not yet begun
        // still plugs it in with its delay.
        EXPECT_FALSE(s->hasDelivered()) << "the warm-up counted as delivered";

        // The first pull returns the warm-up bytes and fresh data in one go.
        std::vector<float> block(1000);
        // The 4000 bytes asked for are 1000 samples: 16 bytes from the peek buffer and 3984 from
        // the decoder. The full count shows that a pull does not stop short at the end of the kept
        // bytes.
        ASSERT_EQ(s->readData(block.data(), 4000), 4000u);
        EXPECT_TRUE(s->hasDelivered());
        EXPECT_EQ(firstDifference(block, std::vector<float>(want.begin(), want.begin() + 1000)), "");
        EXPECT_EQ(peekReads.load(), 1);
        const std::vector<float> rest = pullItem(s);
        EXPECT_EQ(peekReads.load(), 1); // later pulls read the decoder only
        EXPECT_EQ(firstDifference(rest, std::vector<float>(want.begin() + 1000, want.end())), "");
    }
    // Ended and nothing kept: nothing more.
    float sample[2];
    EXPECT_EQ(s->readData(sample, sizeof(sample)), kFailed);
}

TEST_F(ServerItemTest, ASeekBeforeTheFirstPullDropsTheWarmUpBytes)
{
    const std::vector<float> want = served("k.flac", 4 * kRate);
    auto s = serverStream("k", "/_b/throttle=500000/k.flac");
    LogCapture log;
    ASSERT_TRUE(open(s, true));
    ASSERT_TRUE(log.contains("BASS: Reading first bytes to ensure stream k is warmed up."));
    // The bytes kept by the warm-up belong to the start of the track. After the seek they are
    // stale and must not be the first thing heard.
    ASSERT_TRUE(s->seekTime(1.0));
    std::vector<float> block(256);
    DWORD got = 0;
    // 0 means that the data for the new place has not arrived yet, so the wait goes on. A failure
    // is not 0 either, so it ends the wait and is caught by the next check.
    ASSERT_TRUE(waitUntil([&] { return (got = s->readData(block.data(), block.size() * sizeof(float))) != 0; }, 20s));
    ASSERT_NE(got, kFailed);
    EXPECT_FALSE(log.contains("bytes from peek buffer")) << "audio from before the seek played after it";
    // What plays is the new place.
    EXPECT_EQ(firstDifference(std::vector<float>(block.begin(), block.begin() + 8),
                              std::vector<float>(want.begin() + kRate * kChannels, want.begin() + kRate * kChannels + 8)),
              "");
}

struct StopCase
{
    const char* name;
    bool close; // close, else setDying(true)
};

class ItemStopDuringOpen : public ServerItemTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(ItemStopDuringOpen, ReturnsWhileTheWarmUpIsHeldAndTheOpenFails)
{
    served("s.flac", 4 * kRate);
    auto s = serverStream("s", "/_b/throttle=500000/s.flac");
    Gate warmUp;
    std::promise<void> stopped;
    std::future<void> stopDone = stopped.get_future();
    std::thread stopper;
    std::future<bool> opened;
    {
        LogHook hook([&](const std::string& line) {
            // Blocks the opening thread inside its own log call, which holds the open at exactly
            // this step for as long as the test needs.
            if (line == "BASS: Reading first bytes to ensure stream s is warmed up.") warmUp.arriveAndWait();
        });
        opened = std::async(std::launch::async, [&] { return open(s, false); });
        ASSERT_TRUE(warmUp.waitForArrival());
        // The opening thread is held just before its network-bound read.
        stopper = std::thread([&] {
            if (GetParam().close)
                s->close();
            else
                s->setDying(true);
            stopped.set_value();
        });
        // Kept in a variable rather than asserted here. The gate has to be opened and the stopper
        // joined first, since leaving the test with a joinable std::thread would end the process.
        const bool returned = stopDone.wait_for(10s) == std::future_status::ready;
        warmUp.open();
        EXPECT_TRUE(returned) << "the call waited for the warm-up";
        stopper.join();
        // Waited for while the hook still exists, so the opening thread has left the hook and the
        // gate before either goes away.
        ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
    }
    EXPECT_FALSE(opened.get());
    EXPECT_TRUE(s->isErrored());
    EXPECT_FALSE(s->isOpening());
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemStopDuringOpen,
                         ::testing::Values(StopCase{"SetDying", false}, StopCase{"Close", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerItemTest, AReaderThatGivesUpMarksItsStreamErroredAndTheOpenFails)
{
    LogCapture log;
    auto s = serverStream("e", "/_b/status=404/e.flac");
    // Run on its own thread so that the wait can have a limit. A future from std::async blocks in
    // its destructor until the call returns, so an open that hung would otherwise hang the test as
    // well.
    auto opened = std::async(std::launch::async, [&] { return open(s, false); });
    // The reader gives up: the decoder waiting in the open learns that
    // nothing comes, and the open fails by itself.
    const bool ended = opened.wait_for(20s) == std::future_status::ready;
    if (!ended) s->close(); // lets the open go, so the test can end
    EXPECT_TRUE(ended) << "the open waited for data that never comes";
    EXPECT_FALSE(opened.get());
    EXPECT_TRUE(s->isErrored());
    EXPECT_TRUE(log.contains("Cache: Network error is considered fatal (retry: 0)."));
}

// An older run kept a login page as a complete entry: the decoder cannot
// open it, the entry is dropped, and the next open of the item fetches the
// track from the server and plays.
TEST_F(ServerItemTest, ACompleteEntryTheDecoderCannotOpenIsDroppedAndFetchedAgain)
{
    served("kept-page.flac", kRate);
    auto item = makeItem("kept-page", "/kept-page.flac", connections(), "flac", "flac", kRate, kChannels, 900);
    const std::string entry = DiskCacheManager::getCachePath() + "/" + item->uuid;
    const std::string page = "<html><body>Please log in.</body></html>";
    const uint64_t record[5] = {2, page.size(), page.size(), 0, 900};
    writeFile(entry, page);
    // Five 8-byte values in the machine's own byte order, 40 bytes in all, placed beside the entry
    // under the same name with .dat added. The two files together have to pass as a complete
    // entry, or the page would never reach the decoder.
    writeFile(entry + ".dat", std::string(reinterpret_cast<const char*>(record), sizeof(record)));
    server->reset();

    auto first = stream(item);
    EXPECT_FALSE(open(first, true));
    first->close();
    // The fixture's list holds a second reference, so both must go, and the pool must drain,
    // before the entry on disk is looked at.
    streams.clear();
    first.reset();
    drainPool();
    // The entry may be gone or already hold something else; it only must not be the page any more.
    EXPECT_NE(readFile(entry), page);

    auto again = stream(makeItem("kept-page", "/kept-page.flac", connections(), "flac", "flac", kRate, kChannels, 900));
    EXPECT_TRUE(open(again, true));
    EXPECT_FALSE(server->requests().empty());
}

// ---- Positions ---------------------------------------------------------------

struct PositionCase
{
    const char* name;
    int startOffset;   // ms
    int displayOffset; // ms
    double seekTo;     // seconds; NaN: before open
    double want;
};

class ItemPosition : public ItemTest, public ::testing::WithParamInterface<PositionCase>
{
};

TEST_P(ItemPosition, PositionsAreMediaTimeLessTheDisplayOffset)
{
    const PositionCase& c = GetParam();
    constexpr int kLowRate = 8000;
    // 15 seconds, long enough for the case that lands 2.5 s past a display offset of 10 s. The low
    // rate and single channel keep the file at 120000 samples.
    std::vector<int16_t> signal(15 * kLowRate, 1000);
    const std::string path = audioFile("pos.wav", signal, kLowRate, 1);
    auto item = makeItem("pos", "file://" + path, {}, "wav", "pcm", kLowRate, 1, 128);
    item->itemStartOffset = c.startOffset;
    item->itemDisplayOffset = c.displayOffset;
    auto s = stream(item);
    auto renderer = std::make_shared<AudioRendererBass>(nullptr);
    // NaN marks the case that is asked before any open. With no decoder to ask, the position is
    // the start offset alone, 3000 ms giving 3.0, and the display offset of 10000 ms is not taken
    // off.
    if (std::isnan(c.seekTo))
    {
        EXPECT_DOUBLE_EQ(s->position(), c.want);
        return;
    }
    ASSERT_TRUE(open(s));
    // The seek counts from the display offset as well. With an offset of 10 s, 2.5 goes to 12.5 s
    // in the file and is reported as 2.5; -5 goes to 5 s in the file, and the negative result is
    // reported as 0.
    ASSERT_TRUE(s->seekTime(c.seekTo));
    EXPECT_NEAR(s->position(), c.want, 0.01);
    // The renderer has to give the same answer as the stream it is asked about.
    EXPECT_NEAR(renderer->position(s), c.want, 0.01);
    EXPECT_NEAR(s->progress(), c.want / s->duration() * 100, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemPosition,
    ::testing::Values(PositionCase{"WhileOpening", 3000, 10000, std::nan(""), 3.0},
                      PositionCase{"NoDisplayOffset", 0, 0, 4.0, 4.0},
                      PositionCase{"PastTheDisplayOffset", 0, 10000, 2.5, 2.5},
                      PositionCase{"BehindTheDisplayOffset", 0, 10000, -5.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemTest, AStreamWithoutDecoderOrDurationHasNoProgressOrBuffer)
{
    auto s = stream("n", dir.file("none.wav"));
    EXPECT_EQ(s->duration(), 0.0);
    // With no duration there is nothing to divide by, so the progress is a plain 0.
    EXPECT_EQ(s->progress(), 0.0);
    EXPECT_EQ(s->buffered(), 0.0);
    EXPECT_FALSE(s->seekTime(1.0));
}

// ---- Rate ----------------------------------------------------------------

struct RateCase
{
    const char* name;
    std::vector<float> before; // asked before open (ignored)
    std::vector<float> after;  // asked after open
    bool tempoMade;
    // One divided by the rate: at 1.5 the three seconds come out as two, a ratio of about 0.667.
    double lengthRatio; // output length / input length
};

class ItemRate : public ItemTest, public ::testing::WithParamInterface<RateCase>
{
};

TEST_P(ItemRate, TheTempoStageExistsOnlyForARateOtherThanOne)
{
    const RateCase& c = GetParam();
    const std::vector<int16_t> signal = noiseSignal(3 * kRate, kChannels, 7);
    const std::string path = audioFile("r.wav", signal);
    LogCapture log;
    auto s = stream("r", path);
    for (float rate : c.before) s->setRate(rate);
    // A rate asked before the open is dropped, not saved for later, unlike the looping wish.
    EXPECT_EQ(s->rate(), 1.0);
    ASSERT_TRUE(open(s));
    for (float rate : c.after) s->setRate(rate);
    EXPECT_EQ(s->rate(), c.after.empty() ? 1.0 : c.after.back());
    EXPECT_EQ(log.contains("BASS: Creating resampler for rate"), c.tempoMade);

    const std::vector<float> got = pullItem(s);
    const std::vector<float> plain = toFloat(signal);
    // The tempo stage works in stretches and does not hit the exact length, so 3% either way is
    // allowed.
    EXPECT_NEAR(static_cast<double>(got.size()) / plain.size(), c.lengthRatio, 0.03);
    if (c.lengthRatio == 1.0)
    {
        // Back at a rate of 1 the samples must match the file bit for bit, which would fail if a
        // tempo stage were still in the path.
        EXPECT_EQ(firstDifference(got, plain), ""); // the decoder itself
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemRate,
    ::testing::Values(RateCase{"OneStoresOnly", {}, {1.0f}, false, 1.0},
                      RateCase{"OneAndAHalf", {}, {1.5f}, true, 1 / 1.5},
                      RateCase{"Slower", {}, {0.8f}, true, 1 / 0.8},
                      RateCase{"BackToOneFreesIt", {}, {1.5f, 1.0f}, true, 1.0},
                      RateCase{"BeforeOpenIgnored", {2.0f}, {}, false, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Effects for the kind of item ----------------------------------------

struct EffectCase
{
    const char* name;
    bool longForm;
    // A function, so that a case can make several calls in a row, such as switching an effect on
    // and off again.
    std::function<void(CachingAudioStream&)> apply;
    const char* logLine; // expected, or "" for none
    bool boost;
    bool compression;
};

class ItemEffect : public ItemTest, public ::testing::WithParamInterface<EffectCase>
{
};

TEST_P(ItemEffect, EffectsApplyOnlyToTheirKindOfItem)
{
    const EffectCase& c = GetParam();
    const std::string path = audioFile("e.wav", noiseSignal(kRate, kChannels, 3));
    // Opened before the capture starts, so the lines of the open do not count in the cases that
    // expect a silent log.
    auto s = opened("e", path, c.longForm);
    LogCapture log;
    c.apply(*s);
    if (*c.logLine)
    {
        EXPECT_TRUE(log.contains(c.logLine));
    }
    else
    {
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
    }
    // The getters tell what is in force, not what was asked for: an effect refused for this kind
    // of item still reads as off.
    EXPECT_EQ(s->dynamicBoost(), c.boost);
    EXPECT_EQ(s->silenceCompression(), c.compression);
    EXPECT_FALSE(pullItem(s).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemEffect,
    ::testing::Values(
        EffectCase{"LimiterOnMusic", false, [](CachingAudioStream& s) { s.setLimiter(true); }, "BASS: Enabling limiter.",
                   false, false},
        EffectCase{"LimiterOnLongForm", true, [](CachingAudioStream& s) { s.setLimiter(true); }, "", false, false},
        EffectCase{"BoostOnLongForm", true, [](CachingAudioStream& s) { s.setDynamicBoost(true); },
                   "BASS: Enabling compressor as part of dynamic boost.", true, false},
        EffectCase{"BoostOnMusic", false, [](CachingAudioStream& s) { s.setDynamicBoost(true); }, "", false, false},
        EffectCase{"BoostOnAndOff", true,
                   [](CachingAudioStream& s) {
                       s.setDynamicBoost(true);
                       s.setDynamicBoost(false);
                   },
                   "BASS: Enabling compressor as part of dynamic boost.", false, false},
        EffectCase{"SilenceCompressionOnLongForm", true, [](CachingAudioStream& s) { s.setSilenceCompression(true); },
                   "Silence: Silence threshold is", false, true},
        EffectCase{"SilenceCompressionOnMusic", false, [](CachingAudioStream& s) { s.setSilenceCompression(true); },
                   "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Silence compression and seeking through the tempo stage -------------------

TEST_F(ItemTest, SilenceCompressionSwitchedWhileARateIsSetIsHeardAtOnce)
{
    // Half of it silence, in second-long runs.
    const std::string path =
        audioFile("talk.wav", sections({0.5f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f}));
    auto tempoOnly = opened("tempo", path, true);
    tempoOnly->setRate(1.5f);
    const size_t plain = pullItem(tempoOnly).size();

    auto both = opened("both", path, true);
    both->setRate(1.5f);
    // Switched on after the rate, when the tempo stage already reads straight from the decoder.
    // The stage has to be given the compressor as its source; otherwise the output would be as
    // long as without it.
    both->setSilenceCompression(true);
    const size_t compressed = pullItem(both).size();
    // Half the track is silence, so the shortened output should be well below the plain one. The
    // 0.8 leaves room for the silence that is kept and for the moments it takes to detect a run.
    EXPECT_LT(compressed, plain * 0.8) << "the tempo stage still reads the decoder";

    // Switched off again while the rate stays: back to the plain tempo.
    auto off = opened("off", path, true);
    off->setRate(1.5f);
    off->setSilenceCompression(true);
    off->setSilenceCompression(false);
    EXPECT_NEAR(static_cast<double>(pullItem(off).size()) / plain, 1.0, 0.03);
}

TEST_F(ItemTest, ASeekLeavesNothingOfTheOldPlaceInTheTempoStage)
{
    // Three quiet seconds, then three loud ones.
    const std::string path = audioFile("jump.wav", sections({0.1f, 0.1f, 0.1f, 0.8f, 0.8f, 0.8f}));
    auto s = opened("jump", path, true);
    s->setSilenceCompression(true);
    s->setRate(1.5f);
    // The quiet sections peak at 0.1 and the loud ones at 0.8, so the limits of 0.2 and 0.5 keep
    // them clearly apart. This pull also leaves quiet audio waiting inside the stages when the
    // seek comes.
    ASSERT_LT(peak(pullItem(s, 20000).data(), 20000), 0.2f);
    ASSERT_TRUE(s->seekTime(4.0));
    // 8192 frames, about 0.28 s of the file at this rate, so the pull stays inside the loud part,
    // which runs from 3 to 6 s. Each stretch checked below is 512 frames, several periods of the
    // sine, so it contains a full peak.
    const std::vector<float> after = pullItem(s, 16384);
    ASSERT_GE(after.size(), 16384u);
    // Past the tempo stage's own start, every stretch is loud.
    for (size_t at = 2048; at + 1024 <= after.size(); at += 1024)
        EXPECT_GT(peak(after.data() + at, 1024), 0.5f) << "quiet audio from before the seek at sample " << at;
}

struct ReviveCase
{
    const char* name;
    float settingsRate;
    bool restored;
};

class ItemRevive : public ItemTest, public ::testing::WithParamInterface<ReviveCase>
{
};

TEST_P(ItemRevive, ASeekRevivesAnEndedChannelAndRestoresTheSettingsRate)
{
    const ReviveCase& c = GetParam();
    settings->rate = c.settingsRate;
    auto s = opened("rv", audioFile("rv.wav", noiseSignal(kRate / 2, kChannels, 9)));
    s->setRate(c.settingsRate);
    s->setMixerState(true);
    std::vector<float> block(4096);
    // Played to its end: the channel dies and the mix holds.
    int pulls = 0;
    // A return of 0 means the mix has nothing left to give. The count of pulls only keeps a
    // channel that never ends from hanging the test.
    while (BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float)) != 0 && ++pulls < 1000)
    {
    }
    ASSERT_TRUE(waitUntil([&] { return handler.ended().size() == 1; })); // the end sync
    LogCapture log;
    ASSERT_TRUE(s->seekTime(0));
    // The revived channel starts at normal speed, so the rate is set again, but only when the
    // settings ask for something other than 1.
    EXPECT_EQ(log.contains("BASS: Restoring speed after resuscitation."), c.restored);
    EXPECT_TRUE(log.contains("BASS: The gapless stream was brought back to life."));
    EXPECT_EQ(s->rate(), c.settingsRate);
    // It plays again (the decoder may stall a moment after its seek).
    EXPECT_TRUE(waitUntil([&] {
        const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
        // The mix may hand out silence while the decoder catches up, so only a block with sound in
        // it counts as playing.
        return got != 0 && got != kFailed && peak(block.data(), got / sizeof(float)) > 0.0f;
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemRevive,
                         ::testing::Values(ReviveCase{"SettingsAtOne", 1.0f, false},
                                           ReviveCase{"SettingsFaster", 1.5f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoopCase
{
    const char* name;
    bool silenceCompression; // the tempo stage reads the compressor
};

class ItemLoop : public ItemTest, public ::testing::WithParamInterface<LoopCase>
{
};

// A looping track at another rate goes round again and again through the
// same tempo stage: the loop seeks from inside the mix's pull, and nothing
// is built there.
TEST_P(ItemLoop, LoopsKeepTheirTempoStage)
{
    const LoopCase& c = GetParam();
    LogCapture log;
    // The compressor works on long-form items only, so the same flag decides the kind of item.
    auto s = opened("loop", audioFile("loop.wav", noiseSignal(kRate / 2, kChannels, 13)), c.silenceCompression);
    if (c.silenceCompression) s->setSilenceCompression(true);
    s->setRate(1.5f);
    s->setLooping(true);
    s->setMixerState(true);
    // Three rounds of a third of a second each.
    const size_t round = kRate / 2 * 2 / 3;
    size_t heard = 0;
    std::vector<float> block(4096);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heard < 3 * round && std::chrono::steady_clock::now() < deadline)
    {
        const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
        ASSERT_NE(got, kFailed);
        // The decoder may stall a moment after each loop's seek.
        if (got == 0) std::this_thread::sleep_for(1ms);
        // Counts frames with sound on either channel, so silence mixed in during a stall does not
        // pass for a round that was played.
        for (size_t i = 0; i + 1 < got / sizeof(float); i += kChannels) heard += block[i] != 0 || block[i + 1] != 0;
    }
    EXPECT_GE(heard, 3 * round);
    // Three rounds need at least two jumps back to the start.
    EXPECT_GE(log.matching("BASS: Looping current stream.").size(), 2u);
    // The single line is from setRate above; a second one would mean that a loop had built the
    // stage again inside the mix's pull.
    EXPECT_EQ(log.matching("BASS: Creating resampler for rate").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemLoop,
                         ::testing::Values(LoopCase{"OverTheDecoder", false}, LoopCase{"OverTheSilenceCompressor", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Source matching -------------------------------------------------------

struct MatchCase
{
    const char* name;
    DeviceSourceMatching mode;
    int nextRate;
    // Whether the two may overlap in the mix. Only the mode that matches every stream refuses, and
    // only when the rates differ.
    bool compatible;
    // Whether the next stream can follow in the same channel. That needs equal rates in every
    // mode, so two streams may be compatible and still not join.
    bool joins;
};

class ItemMatching : public ItemTest, public ::testing::WithParamInterface<MatchCase>
{
};

TEST_P(ItemMatching, OverlapFollowsTheModeAndGaplessJoinsNeedTheSameFormat)
{
    const MatchCase& c = GetParam();
    settings->sourceMatchingMode = c.mode;
    auto first = opened("one", audioFile("one.wav", counterSignal(2000, kChannels)));
    auto next = opened("two", audioFile("two.wav", counterSignal(2000, kChannels), c.nextRate));
    EXPECT_EQ(first->isStreamCompatible(next), c.compatible);
    EXPECT_EQ(first->connectGaplessly(next), c.joins);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemMatching,
    ::testing::Values(MatchCase{"OffSameRate", DeviceSourceMatching::Off, kRate, true, true},
                      MatchCase{"OffOtherRate", DeviceSourceMatching::Off, 48000, true, false},
                      MatchCase{"OnOpenOtherRate", DeviceSourceMatching::MatchOnOpen, 48000, true, false},
                      MatchCase{"EveryStreamSameRate", DeviceSourceMatching::MatchEveryStream, kRate, true, true},
                      MatchCase{"EveryStreamOtherRate", DeviceSourceMatching::MatchEveryStream, 48000, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Concurrency -----------------------------------------------------------

TEST_F(ItemTest, ConcurrencyStagesSwitchedWhileAThreadPullsNeverEndTheTrack)
{
    const std::string path = audioFile("long.wav", noiseSignal(20 * kRate, kChannels, 11));
    auto s = opened("long", path, true);
    std::atomic<bool> pulling{true};
    std::thread player([&] {
        for (int i = 0; pulling.load(); ++i)
        {
            // The three conditions use different steps, so the rate, the compressor and the boost
            // change in shifting combinations that repeat only after 30 turns.
            s->setRate(i % 2 ? 1.0f : 1.25f);
            s->setSilenceCompression(i % 3 != 0);
            if (i % 5 == 0) s->setDynamicBoost(i % 10 == 0);
            std::this_thread::yield();
        }
    });
    std::vector<float> block(2048);
    size_t pulled = 0;
    double positionAtEnd = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const DWORD got = s->readData(block.data(), block.size() * sizeof(float));
        if (got == kFailed)
        {
            // Taken at the first failed pull. A switch that made a pull fail in mid-track would
            // stop here with a position well short of 20 s, and running into the deadline would
            // leave it at 0; both fail the last check.
            positionAtEnd = s->position();
            break;
        }
        pulled += got;
    }
    pulling = false;
    player.join();
    EXPECT_GT(pulled, 0u);
    // The only failed pull is the one at the end of the track.
    EXPECT_NEAR(positionAtEnd, 20.0, 0.1);
}

// Holds the mixer's lock for the player: suspending the device waits here,
// inside the lock, until the test lets it go.
class GatedDeviceManager : public AudioDeviceManager
{
public:
    using AudioDeviceManager::AudioDeviceManager;
    void pauseHardware() override
    {
        // The exchange disarms the gate as it is used, so only the first suspension after arming
        // is held and later ones pass straight through.
        if (gated.exchange(false)) gate.arriveAndWait();
        AudioDeviceManager::pauseHardware();
    }
    std::atomic<bool> gated{false};
    Gate gate;
};

TEST_F(ItemTest, ConcurrencyAHandOverWhileThePlayerHoldsTheMixerLockDoesNotWait)
{
    auto devices = std::make_shared<GatedDeviceManager>(settings);
    // Replaces the fixture's mixer before any stream is opened, since the open helper uses this
    // member.
    mixer = std::make_shared<Mixer>(devices, settings, nullptr, nullptr);
    int latency = 0;
    mixer->initializeAudioPipeline(kRate, kChannels, false, latency, true);

    auto first = opened("first", audioFile("first.wav", counterSignal(5003, kChannels)));
    // The counter goes on where the first file stops, so the two files played without a gap are
    // one counter signal of 5003 + 4001 = 9004 frames. A lost, repeated or inserted frame at the
    // join shows up as a difference.
    auto second = opened("second", audioFile("second.wav", counterSignal(4001, kChannels, 5003 * kChannels)));
    // Remembered because the hand-over passes this same channel on to the second stream.
    GaplessStreamPtr channel = first->gapless();
    ASSERT_TRUE(first->connectGaplessly(second));

    // The player suspends the device and is held inside the mixer's lock.
    devices->gated = true;
    std::thread playerThread([&] { mixer->suspendDevice(kRate, kChannels, true, true, true); });
    ASSERT_TRUE(devices->gate.waitForArrival());

    // The mix's pull of the channel (here by the test) runs through the
    // hand-over meanwhile.
    auto pull = std::async(std::launch::async, [&] {
        std::vector<float> out;
        // 5003 is not a multiple of 1234: four blocks end at frame 4936, so the join falls 67
        // frames into the fifth and has to happen within a single pull.
        std::vector<float> block(1234 * kChannels);
        while (out.size() < (5003 + 4001) * kChannels)
        {
            const DWORD got = BASS_ChannelGetData(channel->stream(), block.data(), block.size() * sizeof(float));
            if (got == kFailed || got == 0) break;
            out.insert(out.end(), block.begin(), block.begin() + got / sizeof(float));
        }
        return out;
    });
    const bool finished = pull.wait_for(10s) == std::future_status::ready;
    // Opened and joined before the assertion, so a failed test does not leave the player thread
    // held inside the lock.
    devices->gate.open();
    playerThread.join();
    ASSERT_TRUE(finished) << "the hand-over waited for the mixer's lock";
    std::vector<float> got = pull.get();
    // The last pull may run past the end of the second file, because eight blocks make 9872
    // frames; the extra is cut off before comparing.
    got.resize(std::min<size_t>(got.size(), (5003 + 4001) * kChannels));
    EXPECT_EQ(firstDifference(got, toFloat(counterSignal(5003 + 4001, kChannels))), "");
    EXPECT_EQ(second->gapless(), channel);

    // The finishing stream's spare channel comes once the lock is free.
    mixer->resumeDevice(kRate, kChannels, true, true, true);
    ASSERT_TRUE(waitUntil([&] { return first->gapless() != nullptr; }));
    EXPECT_NE(first->gapless(), channel);
}

TEST_F(ServerItemTest, ConcurrencyStreamsStoppedWhileTheyOpen)
{
    served("c.flac", 20000);
    constexpr int kStreams = 6;
    std::vector<std::shared_ptr<CachingAudioStream>> opening;
    // The odd streams come from the slowed address and are closed below; the even ones arrive at
    // full speed and are set dying. This gives both ways of stopping a different stretch of the
    // open to land in.
    for (int i = 0; i < kStreams; ++i)
        opening.push_back(serverStream("c" + std::to_string(i), i % 2 ? "/_b/throttle=200000/c.flac" : "/c.flac"));
    std::vector<std::future<bool>> opens;
    // The stream is captured by value, because the loop variable is gone before the new thread is
    // done with it.
    for (auto& s : opening) opens.push_back(std::async(std::launch::async, [&, s] { return open(s, false); }));
    // Stopped one after the other, so they are caught in different phases.
    for (int i = 0; i < kStreams; ++i)
    {
        if (i % 2)
            opening[i]->close();
        else
            opening[i]->setDying(true);
    }
    for (int i = 0; i < kStreams; ++i)
    {
        ASSERT_EQ(opens[i].wait_for(30s), std::future_status::ready) << "stream " << i;
        // An open that ended before the stop succeeded; one stopped in the
        // middle failed and says so.
        EXPECT_EQ(opens[i].get(), !opening[i]->isErrored());
    }
}

// Playing items over HTTP through their gapless channels and the engine's
// mix, decode-only on the no-sound device and pulled by the test: the first
// audio, seeks (also far beyond what is cached), a gapless hand-over, a
// loop, tempo and silence compression switched while the mix pulls, and a
// server that stalls in the middle of one item while another one's tail
// plays on. The tracks are counter or noise files, so a lost, repeated or
// stale sample shows as a break in the sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "AudioFixtures.h"
#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "CachingAudioStreamHandler.h"
#include "DiskCacheManager.h"
#include "ItemFixtures.h"
#include "PlayQueue.h"
#include "MediaItem.h"
#include "MediaServerFixture.h"
#include "Mixer.h"
#include "NetworkConnection.h"
#include "RawSocket.h"
#include "Settings.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr DWORD kFailed = 0xFFFFFFFF;

// The items' life events, by identifier.
class Events : public CachingAudioStreamHandler
{
public:
    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& s) override { add(m_sprang, s->identifier()); }
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& s) override { add(m_lastByte, s->identifier()); }
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& s) override { add(m_ended, s->identifier()); }
    // As the player does, the current item's input pauses while its reader
    // buffers and plays again when it has data.
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& s, bool buffering) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_buffering.push_back(s->identifier() + (buffering ? " on" : " off"));
            m_bufferingTimes.push_back(std::chrono::steady_clock::now());
        }
        if (s.get() == current.load()) s->setMixerState(!buffering);
    }
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>&) override {}

    size_t sprang(const std::string& id) { return count(m_sprang, id); }
    size_t gaveLastByte(const std::string& id) { return count(m_lastByte, id); }
    size_t ended(const std::string& id) { return count(m_ended, id); }
    size_t buffering(const std::string& idAndState) { return count(m_buffering, idAndState); }
    // The item reported a wait that ended after the time: an "off" delivered
    // then, whose report before it was "on". Reports come on the reader's
    // own thread, so the "on" may have arrived before or after the time.
    bool waitEndedAfter(const std::string& id, std::chrono::steady_clock::time_point since)
    {
        std::lock_guard lock(m_mutex);
        const std::string on = id + " on", off = id + " off";
        std::string before;
        for (size_t i = 0; i < m_buffering.size(); ++i)
        {
            if (m_buffering[i] != on && m_buffering[i] != off) continue;
            if (m_buffering[i] == off && m_bufferingTimes[i] >= since && before == on) return true;
            before = m_buffering[i];
        }
        return false;
    }

    std::atomic<CachingAudioStream*> current{nullptr};

private:
    void add(std::vector<std::string>& list, const std::string& value)
    {
        std::lock_guard lock(m_mutex);
        list.push_back(value);
    }
    size_t count(const std::vector<std::string>& list, const std::string& value)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(list.begin(), list.end(), value));
    }

    std::mutex m_mutex; // guards the lists
    std::vector<std::string> m_sprang, m_lastByte, m_ended, m_buffering;
    std::vector<std::chrono::steady_clock::time_point> m_bufferingTimes; // of m_buffering
};

std::vector<float> counterFloats(size_t frames, uint32_t start = 0)
{
    return toFloat(counterSignal(frames, kChannels, start));
}

std::vector<float> slice(const std::vector<float>& samples, size_t fromFrame, size_t frames)
{
    const size_t from = std::min(samples.size(), fromFrame * kChannels);
    const size_t to = std::min(samples.size(), from + frames * kChannels);
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                              samples.begin() + static_cast<std::ptrdiff_t>(to));
}

class OutputPathTest : public MediaServerFixture
{
protected:
    void SetUp() override
    {
        MediaServerFixture::SetUp();
        DiskCacheManager::Get()->setSettings(settings);
        ASSERT_NE(mixer->getStream(), 0u);
    }

    void TearDown() override
    {
        for (auto& stream : streams) stream->close();
        drainPool();
        streams.clear();
        BASS_StreamFree(mixer->getStream());
    }

    // An item of the fake media server's local connection (or of another
    // server's base URL).
    // ratingKey: the item's key (so its media uuid and cache entry); a
    // fresh one when empty.
    std::shared_ptr<CachingAudioStream> item(const std::string& id, const std::string& endpoint,
                                             const std::string& base = "", const std::string& ratingKey = "")
    {
        auto connection = std::make_shared<NetworkConnection>(base.empty() ? server->url(0) : base, true, false);
        ItemRecipe described;
        described.identifier = id;
        described.endpoint = endpoint;
        described.container = described.codec = "flac";
        described.rate = kRate;
        described.channels = kChannels;
        described.ratingKey = ratingKey.empty() ? id + std::to_string(++serial) : ratingKey;
        auto media = makeItem(described, {connection});
        auto stream = std::make_shared<CachingAudioStream>(settings, &events, media);
        streams.push_back(stream);
        return stream;
    }

    std::shared_ptr<CachingAudioStream> opened(const std::string& id, const std::string& endpoint, bool paused = false,
                                               const std::string& base = "", const std::string& ratingKey = "")
    {
        auto stream = item(id, endpoint, base, ratingKey);
        bool alreadyOpen = true;
        if (!paused) events.current = stream.get();
        EXPECT_TRUE(stream->open(mixer, queue, paused, alreadyOpen));
        EXPECT_FALSE(alreadyOpen);
        EXPECT_NE(stream->channel(), 0u);
        return stream;
    }

    // Serves a counter file of the given frames, the count starting at start.
    std::string counterFile(const std::string& name, size_t frames, uint32_t start = 0)
    {
        EXPECT_TRUE(writeAudioFile(root().file(name), counterSignal(frames, kChannels, start), kRate, kChannels));
        return "/" + name;
    }

    // Pulls frames of the mix in blocks of an odd size, leaving out silent
    // frames; a pull that gives nothing (an input waiting for its server) is
    // asked again until done() says the wait is over or the time runs out.
    std::vector<float> pullMix(size_t frames, const std::function<bool()>& done = [] { return false; },
                               std::chrono::seconds timeout = 30s)
    {
        std::vector<float> out;
        std::vector<float> block(1234 * kChannels);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < frames * kChannels && std::chrono::steady_clock::now() < deadline)
        {
            const size_t want = std::min(block.size(), frames * kChannels - out.size());
            const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), static_cast<DWORD>(want * sizeof(float)));
            if (got == kFailed) break;
            if (got == 0)
            {
                if (done()) break;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // An input that runs dry within a pull leaves silence in the
            // rest of it; no sample of the test's tracks is 0.
            for (size_t i = 0; i + 1 < got / sizeof(float); i += kChannels)
                if (block[i] != 0 || block[i + 1] != 0) out.insert(out.end(), &block[i], &block[i] + kChannels);
        }
        return out;
    }

    // The mix until the item gave its last byte.
    std::vector<float> pullToEnd(const std::string& id, size_t atMostFrames)
    {
        return pullMix(atMostFrames, [&] { return events.gaveLastByte(id) > 0; });
    }

    ScopedHome home;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<Mixer> mixer = decodeOnlyMixer(kRate, kChannels);
    std::shared_ptr<PlayQueue> queue = std::make_shared<PlayQueue>(settings); // no pre-cache download to hand over
    Events events;
    std::vector<std::shared_ptr<CachingAudioStream>> streams;
    int serial = 0;
};
} // namespace

TEST_F(OutputPathTest, AnItemOpensAndPlaysItsWholeFileFromTheFirstSample)
{
    constexpr size_t kFrames = 2 * kRate + 17;
    auto stream = opened("one", counterFile("one.flac", kFrames));
    const std::vector<float> got = pullToEnd("one", 3 * kRate);
    EXPECT_EQ(firstDifference(got, counterFloats(kFrames)), "");
    EXPECT_TRUE(waitUntil([&] { return events.sprang("one") == 1 && events.gaveLastByte("one") == 1; }));
    EXPECT_NEAR(stream->position(), static_cast<double>(kFrames) / kRate, 1e-3);
    EXPECT_NEAR(stream->duration(), static_cast<double>(kFrames) / kRate, 1e-3);
}

struct SeekCase
{
    const char* name;
    const char* prefix; // behaviour prefix of the server
    double playFirst;   // seconds pulled before the seek
    double target;      // seconds
};

class OutputPathSeek : public OutputPathTest, public ::testing::WithParamInterface<SeekCase>
{
};

// What follows a seek is the track from the target on: nothing of what
// played before it, nothing skipped.
TEST_P(OutputPathSeek, AfterASeekTheMixPlaysFromTheTarget)
{
    constexpr size_t kFrames = 20 * kRate;
    static const std::vector<int16_t> noise = noiseSignal(kFrames, kChannels, 11);
    // The server's root is the suite's: a run that repeats the suite serves
    // a new one.
    ASSERT_TRUE(writeAudioFile(root().file("noise.flac"), noise, kRate, kChannels));
    const std::vector<float> expected = toFloat(noise);

    const SeekCase& c = GetParam();
    auto stream = opened("seeking", std::string(c.prefix) + "/noise.flac");
    const size_t before = static_cast<size_t>(c.playFirst * kRate);
    EXPECT_EQ(firstDifference(pullMix(before), slice(expected, 0, before)), "");

    ASSERT_TRUE(stream->seekTime(c.target));
    const size_t from = static_cast<size_t>(c.target * kRate);
    EXPECT_EQ(firstDifference(pullMix(kRate / 2), slice(expected, from, kRate / 2)), "");
    EXPECT_EQ(events.gaveLastByte("seeking"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, OutputPathSeek,
    ::testing::Values(SeekCase{"BackWithinTheCachedPart", "", 3.0, 1.0},
                      SeekCase{"ForwardWithinTheCachedPart", "", 1.0, 4.5},
                      // About 3 s of the file arrive per second: 17 s is far beyond what is cached.
                      SeekCase{"FarBeyondTheCachedPart", "/_b/throttle=500000", 0.5, 17.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Playing an item again in the same process ------------------------------

enum class Before
{
    Complete,     // played to its end and let go: the entry is complete
    Partial,      // closed and let go halfway: the entry is partial
    BeingWritten, // still downloading into the entry (paused, not pulled)
};

struct ReplayCase
{
    const char* name;
    Before before;
};

class OutputPathReplay : public OutputPathTest, public ::testing::WithParamInterface<ReplayCase>
{
};

// The same media item opened a second time plays its whole track whatever
// the first one left in its cache entry.
TEST_P(OutputPathReplay, TheSameItemOpensAgainAndPlaysWhole)
{
    constexpr size_t kFrames = 6 * kRate;
    const std::vector<int16_t> noise = noiseSignal(kFrames, kChannels, 23);
    ASSERT_TRUE(writeAudioFile(root().file("replay.flac"), noise, kRate, kChannels));
    const std::vector<float> expected = toFloat(noise);
    const ReplayCase& c = GetParam();
    const std::string key = std::string("replay-") + c.name;
    // About a third of the file arrives per second.
    const std::string endpoint = c.before == Before::Complete ? "/replay.flac" : "/_b/throttle=400000/replay.flac";

    auto first = opened("first", endpoint, c.before == Before::BeingWritten, "", key);
    if (c.before == Before::Complete)
    {
        EXPECT_EQ(firstDifference(pullToEnd("first", 2 * kFrames), expected), "");
        ASSERT_TRUE(waitUntil([&] { return first->isCachingCompleted(); }));
    }
    else if (c.before == Before::Partial)
    {
        EXPECT_EQ(firstDifference(pullMix(kRate / 2), slice(expected, 0, kRate / 2)), "");
        EXPECT_FALSE(first->isCachingCompleted());
    }
    if (c.before != Before::BeingWritten)
    {
        // Let go of it as the player does: closed, then released.
        first->close();
        streams.erase(std::find(streams.begin(), streams.end(), first));
        first.reset();
        drainPool();
    }
    server->reset();

    auto again = opened("again", endpoint, false, "", key);
    if (first)
    {
        EXPECT_FALSE(first->isCachingCompleted()) << "the first download ended too soon for this case";
    }
    EXPECT_EQ(firstDifference(pullToEnd("again", 2 * kFrames), expected), "");
    EXPECT_FALSE(again->isErrored());
    std::vector<std::string> ranges;
    for (const auto& request : server->requests())
        if (request.method == "GET") ranges.push_back(request.headers.count("range") ? request.headers.at("range") : "");
    if (c.before == Before::Complete)
    {
        EXPECT_TRUE(ranges.empty()) << "played from disk";
    }
    if (c.before == Before::Partial)
    {
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u) << "resumed after what the first one cached";
        EXPECT_TRUE(waitUntil([&] { return again->isCachingCompleted(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Replays, OutputPathReplay,
                         ::testing::Values(ReplayCase{"Complete", Before::Complete},
                                           ReplayCase{"Partial", Before::Partial},
                                           ReplayCase{"BeingWritten", Before::BeingWritten}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Servers that cannot deliver the item ------------------------------------

enum class Outcome
{
    OpenFails,   // the open returns false, the item errored
    EndsErrored, // it opens, plays what arrived and ends, errored
    PlaysWhole,  // it plays to its end and its entry is complete
};

struct HostileCase
{
    const char* name;
    const char* prefix;
    Outcome outcome;
};

class OutputPathHostile : public OutputPathTest, public ::testing::WithParamInterface<HostileCase>
{
};

// Each item ends in an outcome the host sees, within a bound: none of them
// keeps the open or the item waiting for data that never comes.
TEST_P(OutputPathHostile, AnItemThatCannotBeFetchedEndsClearly)
{
    constexpr size_t kFrames = 6 * kRate;
    const std::vector<int16_t> noise = noiseSignal(kFrames, kChannels, 29);
    ASSERT_TRUE(writeAudioFile(root().file("hostile.flac"), noise, kRate, kChannels));
    const std::vector<float> expected = toFloat(noise);
    const HostileCase& c = GetParam();

    auto stream = item("hostile", std::string(c.prefix) + "/hostile.flac");
    events.current = stream.get();
    auto opening = std::async(std::launch::async, [&] {
        bool alreadyOpen = false;
        return stream->open(mixer, queue, false, alreadyOpen);
    });
    if (opening.wait_for(30s) != std::future_status::ready)
    {
        stream->close(); // ends the wait, so the test can end
        opening.wait();
        FAIL() << "the open waited for data that never comes";
    }
    const bool openedOk = opening.get();
    EXPECT_EQ(openedOk, c.outcome != Outcome::OpenFails);
    if (!openedOk)
    {
        EXPECT_TRUE(stream->isErrored());
        return;
    }
    const std::vector<float> got = pullToEnd("hostile", 2 * kFrames);
    ASSERT_TRUE(waitUntil([&] { return events.gaveLastByte("hostile") == 1; }, 30s)) << "the item never ended";
    EXPECT_EQ(firstDifference(got, slice(expected, 0, got.size() / kChannels)), "");
    if (c.outcome == Outcome::EndsErrored)
    {
        EXPECT_TRUE(stream->isErrored());
        EXPECT_LT(got.size(), expected.size());
        EXPECT_FALSE(stream->isBuffering());
    }
    else
    {
        EXPECT_FALSE(stream->isErrored());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(waitUntil([&] { return stream->isCachingCompleted(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, OutputPathHostile,
    ::testing::Values(HostileCase{"RedirectToAFile", "/_b/redirect=file", Outcome::OpenFails},
                      HostileCase{"NotFound", "/_b/status=404", Outcome::OpenFails},
                      // The body breaks off and the connection test's HEAD is refused.
                      HostileCase{"CutAndHeadRefused", "/_b/drop=300000,headstatus=501", Outcome::EndsErrored},
                      HostileCase{"LengthLongerThanTheBody", "/_b/overlength=5000", Outcome::PlaysWhole}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputPathTest, TwoItemsHandOverGaplessly)
{
    constexpr size_t kFirst = kRate + 1001, kSecond = kRate / 2 + 333;
    auto first = opened("first", counterFile("first.flac", kFirst));
    auto second = opened("second", counterFile("second.flac", kSecond, kFirst * kChannels), true);
    ASSERT_TRUE(first->connectGaplessly(second));

    const std::vector<float> got = pullToEnd("second", 2 * (kFirst + kSecond));
    EXPECT_EQ(firstDifference(got, counterFloats(kFirst + kSecond)), "");
    EXPECT_TRUE(waitUntil([&] {
        return events.ended("first") == 1 && events.sprang("second") == 1 && events.gaveLastByte("first") == 1;
    })) << events.ended("first") << events.sprang("second") << events.gaveLastByte("first");
    EXPECT_TRUE(waitUntil([&] { return events.ended("second") == 1; })); // its channel ends with it
}

TEST_F(OutputPathTest, ALoopingItemStartsAgainInTheSamePull)
{
    constexpr size_t kFrames = kRate / 3 + 7;
    auto stream = opened("loop", counterFile("loop.flac", kFrames));
    stream->setLooping(true);
    EXPECT_TRUE(stream->isLooping());
    const std::vector<float> once = counterFloats(kFrames);
    std::vector<float> want = once;
    want.insert(want.end(), once.begin(), once.end());
    want.insert(want.end(), once.begin(), once.begin() + 1000 * kChannels);
    EXPECT_EQ(firstDifference(pullMix(2 * kFrames + 1000), want), "");
    EXPECT_TRUE(waitUntil([&] { return events.sprang("loop") >= 3; }));
    EXPECT_EQ(events.ended("loop"), 0u);
}

// The effect stages of an item change while the mix pulls it on another
// thread: the track plays on to its real end.
TEST_F(OutputPathTest, ConcurrencyTempoAndSilenceCompressionSwitchedWhilePlayingNeverEndTheTrack)
{
    constexpr size_t kFrames = 6 * kRate;
    auto stream = item("effects", counterFile("effects.flac", kFrames));
    stream->mediaItem()->longFormAudio = true; // silence compression is for long-form items
    bool alreadyOpen = false;
    events.current = stream.get();
    ASSERT_TRUE(stream->open(mixer, queue, false, alreadyOpen));

    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            stream->setRate(i % 2 ? 1.0f : 1.5f);
            stream->setSilenceCompression(i % 3 != 0);
            std::this_thread::sleep_for(1ms);
        }
        stream->setRate(1.0f);
        stream->setSilenceCompression(false);
    });
    // Pulled faster than real time, the track lasts a few hundred pulls.
    size_t pulled = 0;
    std::vector<float> block(1234 * kChannels);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (events.gaveLastByte("effects") == 0 && std::chrono::steady_clock::now() < deadline)
    {
        const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
        if (got == kFailed) break;
        if (got == 0) std::this_thread::sleep_for(1ms);
        pulled += got;
        if (pulled > 2 * kFrames * kChannels * sizeof(float)) stop = true; // the rest at a steady rate
    }
    stop = true;
    switcher.join();
    ASSERT_TRUE(waitUntil([&] { return events.gaveLastByte("effects") == 1; }));
    EXPECT_NEAR(stream->position(), static_cast<double>(kFrames) / kRate, 0.05) << "the track ended early";
}

// ---- A server that stalls in the middle of one item ------------------------

namespace
{
// Serves one file over HTTP on loopback; the first answer from byte 0 holds
// after stallAt body bytes until release(). Ranges are answered with 206.
class StallingServer
{
public:
    StallingServer(std::string body, size_t stallAt) : m_body(std::move(body)), m_stallAt(stallAt)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~StallingServer()
    {
        release();
        m_stop = true;
        m_thread.join();
    }

    std::string url(const std::string& path = "") const { return m_listener.url(path); }
    bool ok() const { return m_listener.ok(); }
    bool stalled()
    {
        std::lock_guard lock(m_mutex);
        return m_stalled;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_condition.notify_all();
    }

private:
    void run()
    {
        std::vector<std::thread> answers;
        while (!m_stop.load())
        {
            std::shared_ptr<RawSocket> client = m_listener.accept(100ms);
            if (!client) continue;
            answers.emplace_back([this, client] { answer(*client, client->readUntil("\r\n\r\n")); });
        }
        for (auto& t : answers) t.join();
    }

    void answer(RawSocket& client, const std::string& head)
    {
        size_t from = 0;
        const size_t range = head.find("bytes=");
        if (range != std::string::npos) from = std::min(m_body.size(), std::stoul(head.substr(range + 6)));
        std::string reply = range != std::string::npos ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        reply += "Content-Type: audio/flac\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
        reply += "Content-Length: " + std::to_string(m_body.size() - from) + "\r\n";
        if (range != std::string::npos)
            reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(m_body.size() - 1) + "/" +
                     std::to_string(m_body.size()) + "\r\n";
        client.send(reply + "\r\n");
        if (head.rfind("HEAD", 0) == 0) return;
        bool stall = false;
        {
            std::lock_guard lock(m_mutex);
            stall = from == 0 && !m_stallUsed;
            m_stallUsed = m_stallUsed || stall;
        }
        if (!stall)
        {
            client.send(m_body.substr(from));
            return;
        }
        client.send(m_body.substr(0, m_stallAt));
        {
            std::unique_lock lock(m_mutex);
            m_stalled = true;
            m_condition.wait_for(lock, 60s, [&] { return m_released; });
        }
        client.send(m_body.substr(m_stallAt));
    }

    LoopbackListener m_listener;
    const std::string m_body;
    const size_t m_stallAt;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex; // guards the flags below
    std::condition_variable m_condition;
    bool m_stallUsed = false;
    bool m_stalled = false;
    bool m_released = false;
    std::thread m_thread;
};
} // namespace

// The finishing item is a constant, the one that comes in is noise: every
// frame of the mix tells which of the two sounded in it. The server holds
// the incoming item after its opening buffer, while the tail still plays.
// An item whose server sends faster than the item plays: once its first
// buffering has ended it is ready to play, and while nothing pulls it yet
// its reader does not go back into buffering as the download goes on. The
// decoder's read-ahead is as large as the player makes it, larger than what
// the first buffering holds ahead: it must not wait at the front of the
// download for bytes the decoder does not need yet, which the reader would
// take for playback catching up with the download.
TEST_F(OutputPathTest, AnItemWhoseFirstBufferingEndedDoesNotBufferAgainBeforeItPlays)
{
    const DWORD readAhead = BASS_GetConfig(BASS_CONFIG_ASYNCFILE_BUFFER);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 262144));
    // A tone of 20 s, about 500 KB: the first buffering holds 256 KiB of it.
    ASSERT_TRUE(writeSignalFile(root().file("tone.flac"), {ChannelSignal::tone(0.5, 440), ChannelSignal::tone(0.5, 440)},
                                20 * kRate, kRate));
    auto stream = item("tone", "/_b/throttle=250000/tone.flac");
    stream->mediaItem()->parts[0]->bitrate = 0; // the first buffering is the least there is
    bool alreadyOpen = false;
    events.current = stream.get();
    const bool opened = stream->open(mixer, queue, false, alreadyOpen);
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, readAhead);
    ASSERT_TRUE(opened);

    ASSERT_TRUE(waitUntil([&] { return stream->isCachingCompleted(); }, 30s));
    // Every report is in once those of entering and leaving pair up.
    ASSERT_TRUE(waitUntil([&] { return events.buffering("tone on") == events.buffering("tone off"); }));
    EXPECT_EQ(events.buffering("tone on"), 1u) << "the item went back into buffering ahead of its decoder";
}

TEST_F(OutputPathTest, AStallingServerHoldsOnlyItsItemWhileTheOtherTailPlaysOn)
{
    constexpr float kTail = 0.25f; // 8192 / 32768, exact in a 16-bit file
    constexpr size_t kTailFrames = 9 * kRate, kFrames = 9 * kRate;
    constexpr double kOverlap = 8.0;
    ASSERT_TRUE(writeAudioFile(root().file("tail.flac"), std::vector<int16_t>(kTailFrames * kChannels, 8192), kRate,
                               kChannels));
    const std::string path = root().file("stalling.flac");
    const std::vector<int16_t> noise = noiseSignal(kFrames, kChannels, 5);
    ASSERT_TRUE(writeAudioFile(path, noise, kRate, kChannels));
    const std::string body = readFile(path);
    // Three quarters in: past what the item buffers before it opens, before
    // the tail's end.
    StallingServer stalling(body, body.size() * 3 / 4);
    ASSERT_TRUE(stalling.ok());

    auto tail = opened("tail", "/tail.flac");
    auto next = opened("next", stalling.url("/stalling.flac"), true, stalling.url());
    events.current = next.get();
    mixer->playStream(next, false, static_cast<double>(kTailFrames) / kRate - kOverlap);

    std::vector<float> decoded; // what the incoming item gave, the tail taken off
    size_t tailOnlyAfterStart = 0;
    std::vector<float> block(999 * kChannels);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t frame = 0;
    bool released = false;
    std::chrono::steady_clock::time_point releasedAt;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Once the mix shows the tail alone and the item's reader waits,
        // the server goes on.
        if (!released && stalling.stalled() && tailOnlyAfterStart > 0 && next->isBuffering())
        {
            released = true;
            releasedAt = std::chrono::steady_clock::now();
            stalling.release();
        }
        const DWORD got = BASS_ChannelGetData(mixer->getStream(), block.data(), block.size() * sizeof(float));
        ASSERT_NE(got, kFailed);
        if (got == 0)
        {
            if (events.gaveLastByte("next") > 0) break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (size_t i = 0; i < got / sizeof(float); i += kChannels, ++frame)
        {
            const float base = frame < kTailFrames ? kTail : 0.0f;
            const bool alone = block[i] == base && block[i + 1] == base;
            if (alone)
            {
                if (!decoded.empty() && frame < kTailFrames) ++tailOnlyAfterStart;
                continue;
            }
            decoded.push_back(block[i] - base);
            decoded.push_back(block[i + 1] - base);
        }
    }
    ASSERT_TRUE(released) << "the item never waited for its server while the tail played";
    // The item's first frames ramp in (a few ms), its first one from 0; from
    // then on every frame comes back once, in order.
    constexpr size_t kRampFrames = kRate / 100;
    const size_t frames = decoded.size() / kChannels;
    ASSERT_GE(frames + kRampFrames, kFrames);
    ASSERT_LE(frames, kFrames);
    EXPECT_EQ(firstDifference(slice(decoded, kRampFrames - (kFrames - frames), kFrames),
                              slice(toFloat(noise), kRampFrames, kFrames)),
              "")
        << "the stalled item resumes where it stopped";
    EXPECT_TRUE(waitUntil([&] { return events.waitEndedAfter("next", releasedAt); }))
        << "the wait and its end are reported";
}

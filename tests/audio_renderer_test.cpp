/*
 * Drives the audio renderers end to end and checks which frames come out, in what order. A
 * numbered signal is generated by a BASS callback, pulled through a decode mixer by the renderer,
 * sent out of its JACK ports and captured by a recording client, so a dropped, repeated or swapped
 * frame shows as a break in the numbers. The JACK fixture needs its server running before the
 * renderer opens, and the renderer open before the recorder connects. Waits poll the recorder or
 * the captured log, since rendering, buffering and logging go on in other threads while a test
 * looks.
 */
#include <gtest/gtest.h>

#include <bass.h>
#include <bassmix.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioRenderer.h"
#include "AudioRendererFactory.h"
#include "AudioRendererJACK.h"
#include "JackFixtures.h"
#include "LogCapture.h"
#include "TestSupport.h"

using test_support::JackPortClient;
using test_support::JackRecorder;
using test_support::JackServer;
using test_support::LogCapture;

namespace
{
// Shared by the pause test, which expects this line to be absent, and the empty-ring test, which
// expects it to appear.
constexpr const char* kUnderflow = "JACK: Underflow reading audio data.";
// Default server period, and the unit of slack after a pause or stop: two periods are 512 frames,
// about 10.7 ms at 48000 Hz.
constexpr size_t kPeriod = 256;

// A counter signal: frame n carries n + 1 on the left and -(n + 1) on the
// right, so order, loss and the channel split all show.
struct CounterSource
{
    // Frames handed out so far, so the next frame carries this value plus one. Atomic because
    // tests read it while the thread that pulls the mixer advances it.
    std::atomic<uint64_t> produced{0};

    // Numbering starts at 1, which leaves 0 free to mean silence. A float holds whole numbers
    // exactly up to 16,777,216, about 349 seconds at 48000 Hz; a test running longer than that
    // would see neighbouring frames with equal values.
    static DWORD CALLBACK Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<CounterSource*>(user);
        auto* samples = static_cast<float*>(buffer);
        // A frame is two 4-byte floats, so a request of 4096 bytes yields 512 frames; the byte
        // count returned is rounded down to whole frames in the same way.
        const DWORD frames = length / 8;
        uint64_t n = self->produced.load();
        for (DWORD i = 0; i < frames; ++i, ++n)
        {
            samples[2 * i] = static_cast<float>(n + 1);
            samples[2 * i + 1] = -static_cast<float>(n + 1);
        }
        // Published once per block, after the samples are written, so a reader sees the count jump
        // by whole blocks.
        self->produced.store(n);
        return frames * 8;
    }
};

// BASS on the no-sound device with a decode-only mixer fed by the counter.
class CounterMixer
{
public:
    // Source and mixer share one rate and sample format, so the numbers pass through without
    // resampling. NORAMPIN matters too: a fade-in would scale the first samples, and tests expect
    // the first frame to be exactly 1. Both streams are decode channels, so the counter advances
    // when somebody pulls the mixer, not by the clock.
    CounterMixer()
    {
        BASS_Init(0, 48000, 0, nullptr, nullptr);
        m_mixer = BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
        m_source = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &CounterSource::Proc, &m_counter);
        BASS_Mixer_StreamAddChannel(m_mixer, m_source, BASS_MIXER_NORAMPIN);
    }
    // The mixer goes first so that nothing pulls the source while it is freed. The counter is a
    // member and outlives this body, so the callback never sees a dead one. A renderer that uses
    // the handle has to be gone before this runs.
    ~CounterMixer()
    {
        BASS_StreamFree(m_mixer);
        BASS_StreamFree(m_source);
        BASS_Free();
    }
    HSTREAM handle() const { return m_mixer; }
    uint64_t produced() const { return m_counter.produced.load(); }

private:
    // BASS holds this address as the callback's user pointer until the source is freed.
    CounterSource m_counter;
    HSTREAM m_mixer = 0;
    HSTREAM m_source = 0;
};

// The non-zero frames recorded from a frame on, in order.
std::vector<std::pair<float, float>> nonSilent(const JackRecorder& recorder, size_t from)
{
    std::vector<std::pair<float, float>> frames;
    // Read once, because the recorder may keep growing during the scan. Silent frames are dropped
    // wherever they fall: 1, 2, 0, 0, 3 comes back as 1, 2, 3, which lets a caller check order
    // across a pause.
    const size_t end = recorder.frames();
    for (size_t i = from; i < end; ++i)
        if (recorder.left(i) != 0.0f || recorder.right(i) != 0.0f) frames.emplace_back(recorder.left(i), recorder.right(i));
    return frames;
}

// Counts the non-zero frames recorded from a frame on.
size_t countNonSilent(const JackRecorder& recorder, size_t from)
{
    return nonSilent(recorder, from).size();
}

// Counts sounding frames rather than elapsed ones, rescanning from the start frame at each poll.
// Gives up after 20 seconds and returns the result of the wait.
bool waitForNonSilent(const JackRecorder& recorder, size_t from, size_t count)
{
    return test_support::waitUntil([&] { return countNonSilent(recorder, from) >= count; }, std::chrono::seconds(20));
}

// Each non-zero frame follows the one before it, right mirrors left.
::testing::AssertionResult isContiguousCounter(const std::vector<std::pair<float, float>>& frames)
{
    // The starting value is free, just the steps are checked: 5, 6, 8 fails at frame 2 with "8
    // after 6". An empty list passes, so callers first wait until something has sounded.
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (frames[i].second != -frames[i].first)
            return ::testing::AssertionFailure() << "frame " << i << ": right " << frames[i].second << " left "
                                                 << frames[i].first;
        if (i > 0 && frames[i].first != frames[i - 1].first + 1.0f)
            return ::testing::AssertionFailure() << "frame " << i << ": " << frames[i].first << " after "
                                                 << frames[i - 1].first;
    }
    return ::testing::AssertionSuccess();
}

// Counts captured log entries that match the text.
size_t countLines(const LogCapture& log, const std::string& text)
{
    return log.matching(text).size();
}
} // namespace

// ---------------------------------------------------------------------------
// Choice of renderer and the BASS device renderer

class NonJackRouteTest : public ::testing::TestWithParam<const char*>
{
};

// A null first argument and an empty third one are enough here, as the checks read just the state
// of a renderer that has not been started.
TEST_P(NonJackRouteTest, GivesTheBassRenderer)
{
    auto renderer = CreateAudioRenderer(nullptr, GetParam(), {});
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->name(), "bass");
    EXPECT_EQ(renderer->state(), "stopped");
    EXPECT_FALSE(renderer->isVirtual());
    EXPECT_FALSE(renderer->rendersAhead());
    EXPECT_TRUE(renderer->useSoftFades());
    EXPECT_EQ(renderer->position(), 0.0);
}

// "Jack", "jack" and "JACK " with its trailing space show that the name must match exactly in case
// and length. Cases are named by index because an empty string or one with a space is not a valid
// test name.
INSTANTIATE_TEST_SUITE_P(Routes, NonJackRouteTest, ::testing::Values("jack", "Jack", "JACK ", "", "bass", "Speakers"),
                         [](const auto& info) { return "Route" + std::to_string(info.index); });

struct FormatCase
{
    const char* name;
    int rate;
    int channels;
    int expectedRate;
};

class BassFormatTest : public ::testing::TestWithParam<FormatCase>
{
};

// The rate and channel count are in-out arguments: 22050 comes back as 44100, while 48000 and
// 96000 stay as they were, and six channels are not folded down.
TEST_P(BassFormatTest, RaisesTheRateToCdAndKeepsTheChannels)
{
    AudioRendererBass renderer(nullptr);
    int rate = GetParam().rate;
    int channels = GetParam().channels;
    renderer.adjustSampleRateAndChannels(rate, channels);
    EXPECT_EQ(rate, GetParam().expectedRate);
    EXPECT_EQ(channels, GetParam().channels);
}

INSTANTIATE_TEST_SUITE_P(Formats, BassFormatTest,
                         ::testing::Values(FormatCase{"Low22050Mono", 22050, 1, 44100},
                                           FormatCase{"Cd44100", 44100, 2, 44100},
                                           FormatCase{"Keeps48000", 48000, 2, 48000},
                                           FormatCase{"Keeps96000Surround", 96000, 6, 96000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The JACK renderer against a real jackd on the dummy driver

TEST(AudioRendererJackNoServerTest, TriesTenTimesForTwoSecondsAndStaysPaused)
{
    // Declared first so that the client looks for this server's name and does not reach another
    // jackd on the machine.
    JackServer server; // names a server that never starts
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto renderer = CreateAudioRenderer(nullptr, "JACK", {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(renderer->name(), "JACK");
    // The lower bound leaves 100 ms of timer slack under the nominal two seconds; the upper one is
    // wide to allow for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
    // Each failed attempt logs both lines, hence ten of each.
    EXPECT_EQ(countLines(log, "JACK: Could not open client, status: 0x"), 10u);
    EXPECT_EQ(countLines(log, "JACK: Unable to connect to JACK server."), 10u);
    EXPECT_EQ(renderer->state(), "paused");
    // With no client open, pause and stop have to return normally and leave the state alone.
    renderer->pause();
    renderer->stop(false, false);
    EXPECT_EQ(renderer->state(), "paused");
}

// Gives each test its own server, mixer and log. The log is declared first, so it is in place
// before the server and mixer are built and is destroyed after them.
class AudioRendererJackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start(48000, serverPeriod())) << "jackd did not start";
    }
    // Called from SetUp rather than a constructor, so an override in a derived fixture takes
    // effect.
    virtual int serverPeriod() const { return static_cast<int>(kPeriod); }

    // The renderer, pulling the counter mixer when asked, and a recorder
    // connected to its ports.
    void openRenderer(bool withMixer = true)
    {
        // Built directly rather than through the factory, which gives access to setMixer. Without
        // a mixer the ring stays empty. The renderer has to exist before the recorder opens, since
        // the recorder connects to its ports.
        m_renderer = std::make_shared<AudioRendererJACK>(nullptr);
        if (withMixer) m_renderer->setMixer(m_mixer.handle());
        openRecorder();
    }

    // A failed ASSERT here leaves just this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void openRecorder()
    {
        m_recorder = std::make_unique<JackRecorder>();
        ASSERT_TRUE(m_recorder->openOnRenderer());
    }

    // The renderer closes while its server is still running and its mixer handle is still valid;
    // the recorder follows and the server goes last.
    void TearDown() override
    {
        m_renderer.reset();
        m_recorder.reset();
        m_server.kill();
    }

    LogCapture m_log;
    JackServer m_server;
    CounterMixer m_mixer;
    std::shared_ptr<AudioRendererJACK> m_renderer;
    std::unique_ptr<JackRecorder> m_recorder;
};

TEST_F(AudioRendererJackTest, RecorderReceivesTheMixInOrderLeftAndRightApart)
{
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    EXPECT_TRUE(m_renderer->isVirtual());
    EXPECT_FALSE(m_renderer->rendersAhead());
    // Deliberately unlike the server's rate and the two ports, so that both values have to be
    // overwritten.
    int rate = 44100, channels = 6;
    m_renderer->adjustSampleRateAndChannels(rate, channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(m_renderer->state(), "paused");

    // The recorder is already connected at this point, which is why the check for a first frame of
    // exactly 1 can hold.
    m_renderer->resume();
    EXPECT_EQ(m_renderer->state(), "playing");
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 48000));
    const auto frames = nonSilent(*m_recorder, 0);
    EXPECT_EQ(frames.front().first, 1.0f) << "the first frame of the mix comes first";
    EXPECT_TRUE(isContiguousCounter(frames));
    EXPECT_TRUE(m_log.contains("JACK: Activated."));
    EXPECT_TRUE(m_log.contains("JACK: Sample rate is 48000."));
}

TEST_F(AudioRendererJackTest, PausedPlaysSilenceWithoutWarningAndResumeGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 9600));

    m_renderer->pause();
    EXPECT_EQ(m_renderer->state(), "paused");
    m_log.clear();
    const size_t pausedAt = m_recorder->frames() + 2 * kPeriod; // a period in flight may still sound
    // Half a second of periods at 48000 Hz, long enough for an underflow warning to show if paused
    // periods counted as underflows.
    ASSERT_TRUE(m_recorder->waitForFrames(pausedAt + 24000));
    EXPECT_EQ(countNonSilent(*m_recorder, pausedAt), 0u);
    EXPECT_FALSE(m_log.contains(kUnderflow));

    const size_t resumedAt = m_recorder->frames();
    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, resumedAt, 9600));
    // Nothing was lost over the pause: the counter runs on.
    EXPECT_TRUE(isContiguousCounter(nonSilent(*m_recorder, 0)));
}

TEST_F(AudioRendererJackTest, PlayingWithAnEmptyRingWarnsAtMostOncePerInterval)
{
    ASSERT_NO_FATAL_FAILURE(openRenderer(false));
    m_renderer->resume();
    const size_t from = m_recorder->frames();
    // 120000 frames at 256 per period make about 468 empty periods, against at most four warnings
    // allowed below.
    ASSERT_TRUE(m_recorder->waitForFrames(from + 48000 * 5 / 2)); // 2.5 s of periods
    ASSERT_TRUE(test_support::waitUntil([&] { return m_log.contains(kUnderflow); }));
    const auto lines = m_log.matching(kUnderflow);
    EXPECT_LE(lines.size(), 4u) << "hundreds of empty periods, a few warnings";
    // The thread name proves that the warning is written outside the real-time callback. The
    // trailing space is part of the compared name.
    for (const auto& line : lines)
        EXPECT_EQ(line.threadName, "JACK Buffering ") << "the process callback never logs";
    EXPECT_EQ(countNonSilent(*m_recorder, 0), 0u);
}

TEST_F(AudioRendererJackTest, StopEmptiesTheRingSoResumeStartsFromFreshMix)
{
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 9600));
    // Let the buffering thread fill the ring well ahead of the ports.
    ASSERT_TRUE(test_support::waitUntil([&] {
        // Values start at 1, so the last one heard equals the number of frames played. With 9600
        // heard, the wait ends once 11648 have been produced, meaning at least 2048 are still on
        // their way. The list is not empty, as 9600 frames were awaited above.
        const auto played = nonSilent(*m_recorder, 0);
        return m_mixer.produced() >= static_cast<uint64_t>(played.back().first) + 2048;
    }));

    // Read before the stop, because the buffering thread may still pull more while stop runs.
    // Hence the later check is "greater than" and not an exact value: with 12000 produced,
    // whatever was in the ring is 12000 or less, and fresh mix starts at 12001 or above.
    const uint64_t producedBeforeStop = m_mixer.produced();
    m_renderer->stop(true, false);
    EXPECT_EQ(m_renderer->state(), "paused");
    // Skips two periods that may already have been on their way to the recorder when stop
    // returned.
    const size_t stoppedAt = m_recorder->frames() + 2 * kPeriod;
    ASSERT_TRUE(m_recorder->waitForFrames(stoppedAt + 4800));
    EXPECT_EQ(countNonSilent(*m_recorder, stoppedAt), 0u);

    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, stoppedAt, 9600));
    const auto after = nonSilent(*m_recorder, stoppedAt);
    EXPECT_GT(after.front().first, static_cast<float>(producedBeforeStop))
        << "mix pulled before the stop never plays after it";
    EXPECT_TRUE(isContiguousCounter(after));
}

TEST_F(AudioRendererJackTest, ConnectsToNetworkSenderPortsOnly)
{
    JackPortClient sender("network-sender");
    JackPortClient other("monitor");
    ASSERT_TRUE(sender.ok() && other.ok());
    const std::string in1 = sender.addInput("in_1");
    const std::string in2 = sender.addInput("in_2");
    // The port name resembles the sender's but belongs to the client "monitor", so a match on the
    // port part or on any substring would connect it wrongly.
    const std::string foreign = other.addInput("network-sender_1");
    ASSERT_FALSE(in1.empty() || in2.empty() || foreign.empty());

    ASSERT_NO_FATAL_FAILURE(openRenderer());
    // A sender port that appears later is connected through the port callback.
    const std::string in3 = sender.addInput("in_3");
    ASSERT_FALSE(in3.empty());

    using Names = std::vector<std::string>;
    // Inputs pair with outputs in order, and the third shares the second output because there are
    // just two. Comparing whole lists also rejects an extra connection to the other output.
    EXPECT_TRUE(test_support::waitUntil([&] {
        return sender.connections(in1) == Names{"sendaro:output_1"} &&
               sender.connections(in2) == Names{"sendaro:output_2"} &&
               sender.connections(in3) == Names{"sendaro:output_2"};
    })) << "in_1 " << sender.connections(in1).size() << " in_2 " << sender.connections(in2).size() << " in_3 "
        << sender.connections(in3).size();
    // Looked at after the sender's three ports are wired, so the renderer has had its chance to
    // connect this one too.
    EXPECT_TRUE(other.connections(foreign).empty());
    EXPECT_TRUE(m_log.contains("JACK: Automatically connected 'sendaro:output_1' to 'network-sender:in_1'."));
}

// The server comes back at the rate and period it had, or at others: the
// renderer takes the new server's rate for the mix and plays whole periods
// of the new size, in order.
struct ComebackCase
{
    const char* name;
    int rate;
    int period;
};

class JackComebackTest : public AudioRendererJackTest, public ::testing::WithParamInterface<ComebackCase>
{
};

// The same renderer object lives through the loss of its server; resume alone has to bring it
// back.
TEST_P(JackComebackTest, ServerThatGoesAwayPausesAndResumeOpensANewClient)
{
    const ComebackCase& back = GetParam();
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 4800));

    // The recorder is a client of the same server, so it is closed before that server is killed.
    m_recorder.reset();
    m_server.kill();
    ASSERT_TRUE(test_support::waitUntil([&] { return m_log.contains("JACK: Shutdown."); }));
    EXPECT_EQ(m_renderer->state(), "paused");

    ASSERT_TRUE(m_server.start(back.rate, back.period));
    // Cleared before resume, so the "Activated" and "Sample rate" lines found below must come from
    // the new client and not the first one.
    m_log.clear();
    m_renderer->resume();
    EXPECT_EQ(m_renderer->state(), "playing");
    EXPECT_TRUE(m_log.contains("JACK: Activated."));
    EXPECT_TRUE(m_log.contains("JACK: Sample rate is " + std::to_string(back.rate) + "."));
    int rate = 44100, channels = 6;
    m_renderer->adjustSampleRateAndChannels(rate, channels);
    EXPECT_EQ(rate, back.rate) << "the mix is built at the new server's rate";
    EXPECT_EQ(channels, 2);
    ASSERT_NO_FATAL_FAILURE(openRecorder()); // connects while the renderer plays: count from once both ports are connected
    ASSERT_EQ(m_recorder->period(), back.period);
    // Two periods of the new size are skipped, 8192 frames in the 4096 case. The mixer stays at
    // 48000 Hz whatever the server runs at; frames are passed on one for one, so the counter still
    // steps by one.
    const size_t from = m_recorder->frames() + 2 * static_cast<size_t>(back.period);
    ASSERT_TRUE(waitForNonSilent(*m_recorder, from, 9600));
    EXPECT_TRUE(isContiguousCounter(nonSilent(*m_recorder, from)));
}

INSTANTIATE_TEST_SUITE_P(Servers, JackComebackTest,
                         ::testing::Values(ComebackCase{"SameRateAndPeriod", 48000, 256},
                                           ComebackCase{"OtherRateAndLongerPeriod", 44100, 4096},
                                           ComebackCase{"OtherRateAndShorterPeriod", 96000, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// The period changes while the ports play (or the server starts with a long
// one): the renderer sizes its buffers for the new period, loses and repeats
// no frame, and then plays whole periods of the new size.
struct PeriodCase
{
    const char* name;
    int from;
    int to;
};

class JackPeriodTest : public AudioRendererJackTest, public ::testing::WithParamInterface<PeriodCase>
{
protected:
    // Starts the server at the case's first period, before the renderer opens.
    int serverPeriod() const override { return GetParam().from; }
};

TEST_P(JackPeriodTest, PortsPlayTheMixInOrderAtTheNewPeriod)
{
    const PeriodCase& period = GetParam();
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    // The dummy driver caps its period (at 8192 frames in jackd2).
    if (m_recorder->period() != period.from)
        GTEST_SKIP() << "this jackd runs " << m_recorder->period() << "-frame periods when asked for " << period.from;
    m_renderer->resume();
    // Four full periods at the old size make sure that playback is under way before the change.
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 4 * static_cast<size_t>(period.from)));

    // The "StartsAt" cases skip the change but still expect the buffer size line, which then comes
    // from opening at that period.
    if (period.to != period.from)
    {
        if (!m_recorder->setPeriod(period.to)) GTEST_SKIP() << "this jackd refuses a " << period.to << "-frame period";
        ASSERT_EQ(m_recorder->period(), period.to);
    }
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return m_log.contains("JACK: Buffer size is " + std::to_string(period.to) + "."); }));
    // Whole periods of the new size sound once the ring has caught up.
    const size_t changedAt = m_recorder->frames();
    // Three periods of the new size, 12288 frames for 4096.
    const size_t span = 3 * static_cast<size_t>(period.to);
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            // Looks at the latest span of frames at each poll, and only once that span lies wholly
            // after the change. One silent frame rejects the window, so a ring that fills half of
            // each period never passes.
            const size_t end = m_recorder->frames();
            if (end < changedAt + span) return false;
            for (size_t i = end - span; i < end; ++i)
                if (m_recorder->left(i) == 0.0f) return false;
            return true;
        },
        std::chrono::seconds(30)))
        << "the ports stayed silent at the new period";
    // Starts at frame 0, so the check runs across the change itself: silence in between is
    // tolerated, a lost or repeated frame is not.
    EXPECT_TRUE(isContiguousCounter(nonSilent(*m_recorder, 0)));
}

INSTANTIATE_TEST_SUITE_P(Periods, JackPeriodTest,
                         ::testing::Values(PeriodCase{"Up256To4096", 256, 4096}, PeriodCase{"Down4096To256", 4096, 256},
                                           PeriodCase{"Up256To8192", 256, 8192}, PeriodCase{"StartsAt8192", 8192, 8192},
                                           PeriodCase{"Up1024To16384", 1024, 16384},
                                           PeriodCase{"StartsAt16384", 16384, 16384}),
                         [](const auto& info) { return std::string(info.param.name); });

// jackd2 offers no period above 8192 frames, so this plays the part of the
// server for a longer one: the buffer size callback, then periods of that
// size handed to the renderer's period work, while no client is open.
TEST(AudioRendererJackLongPeriodTest, APeriodAbove8192FramesPlaysWhole)
{
    // Twice the 8192-frame limit.
    constexpr jack_nframes_t kLong = 16384;
    JackServer server; // names a server that never starts
    LogCapture log;
    CounterMixer mixer;
    auto renderer = std::make_shared<AudioRendererJACK>(nullptr);
    renderer->setMixer(mixer.handle());
    renderer->resume();
    ASSERT_EQ(renderer->state(), "playing");
    // Called as JACK would call it, with the renderer as the user argument; zero is the callback's
    // success value.
    ASSERT_EQ(AudioRendererJACK::OnJackBufferSize(kLong, renderer.get()), 0);

    std::vector<float> left(kLong), right(kLong);
    std::vector<std::pair<float, float>> heard;
    size_t periods = 0;
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            // This thread stands in for the process callback while the renderer's own buffering
            // fills the ring.
            renderer->renderPeriod(left.data(), right.data(), kLong);
            ++periods;
            // A period that starts silent is skipped whole. One that starts with sound but runs
            // dry is kept, and its zeros then fail the counter check, because 0 does not follow n.
            if (left[0] == 0.0f) return false; // the ring has not caught up yet
            for (jack_nframes_t j = 0; j < kLong; ++j) heard.emplace_back(left[j], right[j]);
            return heard.size() >= 3 * kLong;
        },
        std::chrono::seconds(20)))
        << "no whole period of " << kLong << " frames in " << periods << " tries";
    ASSERT_FALSE(heard.empty());
    // The silent tries before the first full period must not have used up any of the mix.
    EXPECT_EQ(heard.front().first, 1.0f);
    EXPECT_TRUE(isContiguousCounter(heard)) << "a period came out silent, torn or out of order";
    renderer.reset();
}

TEST_F(AudioRendererJackTest, FactoryMakesTheJackRendererForJack)
{
    auto renderer = CreateAudioRenderer(nullptr, "JACK", {});
    EXPECT_EQ(renderer->name(), "JACK");
    EXPECT_TRUE(renderer->isVirtual());
    EXPECT_EQ(renderer->state(), "paused");
}

// Five threads race the transport calls against the running ports. The aim is no crash or
// deadlock, and a renderer that still plays afterwards.
TEST_F(AudioRendererJackTest, ConcurrencyTransportCallsWhileThePortsPlay)
{
    ASSERT_NO_FATAL_FAILURE(openRenderer());
    m_renderer->resume();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, 0, 2400));

    std::atomic<bool> go{false};
    // Each thread spins until the flag is set, so that the 300 steps overlap instead of running
    // one thread after another.
    auto run = [&](auto step) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) step(i);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(run, [&](int) { m_renderer->pause(); });
    threads.emplace_back(run, [&](int) { m_renderer->resume(); });
    // Stops on every tenth step, 30 times in all, which leaves room for playback between them.
    threads.emplace_back(run, [&](int i) { if (i % 10 == 0) m_renderer->stop(false, false); });
    // Alternates between the real mixer on odd steps and none on even ones, so the handle changes
    // under the buffering thread.
    threads.emplace_back(run, [&](int i) { m_renderer->setMixer(i % 2 ? m_mixer.handle() : 0); });
    threads.emplace_back(run, [&](int) { (void)m_renderer->state(); });
    go.store(true);
    for (auto& thread : threads) thread.join();

    // The last call to win the race may have been a pause or a stop, so the mixer and the playing
    // state are set again before listening.
    m_renderer->setMixer(m_mixer.handle());
    m_renderer->resume();
    const size_t from = m_recorder->frames();
    ASSERT_TRUE(waitForNonSilent(*m_recorder, from, 4800));
    // Whatever the ports played came from the mix, in order.
    const auto frames = nonSilent(*m_recorder, from);
    // Checks just that left and right belong to the same frame.
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].second, -frames[i].first) << i;
    // The server and recorder are still up, so destruction has to work with periods still being
    // requested.
    m_renderer.reset(); // ends while the process callback runs
}

// The player's output devices and routes, driven through the device exports
// while the real player plays generated tracks to the platform's WAV capture
// device: the device list JSON, the device-change report, a device switch
// and a failing device during playback, the route to JACK and back, and the
// idle machine across both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "AudioPlayer.h"
#include "DeviceFixtures.h"
#include "JackFixtures.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"
#include "vantic.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
std::string devicesJson()
{
    const char* json = vantic_get_audio_devices();
    std::string text = json ? json : "(null)";
    vantic_free(const_cast<char*>(json));
    return text;
}

std::string formatJson() { return "\"formats\":[],\"activeFormat\":{\"sampleRate\":0,\"bitDepth\":0,\"channels\":0}"; }

// The counter runs of what was heard go on in order (each one after the one
// before, none back), from frame 0, and reach at least `reached`.
void expectCountsOnInOrder(const std::vector<float>& left, int64_t reached)
{
    const std::vector<CounterRun> runs = counterRunsOf(left);
    ASSERT_FALSE(runs.empty()) << "nothing of the track was heard";
    EXPECT_EQ(runs.front().first, 0);
    for (size_t r = 1; r < runs.size(); ++r)
        EXPECT_GT(runs[r].first, runs[r - 1].last) << "run " << r << " went back from " << runs[r - 1].last << " to "
                                                   << runs[r].first;
    EXPECT_GE(runs.back().last, reached) << "the track did not go on";
}

class PlayerDevices : public PlayerTest
{
protected:
    void TearDown() override
    {
        PlayerTest::TearDown();
        unsetenv("VANTIC_BASS_FAULT");
    }

    DeviceReports m_reports;
};

// ---- The device list ----------------------------------------------------------

// Every BASS output device from index 1 on, in order, as the device JSON:
// the system default is the first enabled default from index 2 on, a
// default is listed enabled, and the index is not sent.
TEST_F(PlayerDevices, TheListIsEveryOutputDeviceInTheDeviceJson)
{
    const std::vector<ListedDevice> devices = listedDevices();
    ASSERT_GE(devices.size(), 2u);
    const int defaultIndex = systemDefaultDevice().index;
    std::string expected = "[";
    for (const ListedDevice& device : devices)
    {
        const bool defaulted = device.index == defaultIndex && device.index >= 2;
        const bool enabled = (device.flags & BASS_DEVICE_ENABLED) || defaulted;
        if (expected.size() > 1) expected += ",";
        expected += "{\"uuid\":\"" + device.driver + "\",\"name\":\"" + device.name + "\",\"enabled\":" +
                    (enabled ? "true" : "false") + ",\"defaulted\":" + (defaulted ? "true" : "false") +
                    ",\"flags\":" + std::to_string(device.flags) + ",\"transport\":\"\"," + formatJson() + "}";
    }
    expected += "]";
    EXPECT_EQ(devicesJson(), expected);
}

// ---- The device-change report ------------------------------------------------------

// The callback hears the device in use once at registration; choosing the
// same device from inside it reports nothing more (and does not recurse);
// choosing a device of another name reports once; a uuid no device has
// plays on, and reports, the system default.
TEST_F(PlayerDevices, TheCallbackHearsEachDeviceNameOnceAndASameUuidChoiceInsideItNothingMore)
{
    const std::string systemDefault = systemDefaultDevice().name;
    m_reports.chooseInside("");
    m_reports.attach();
    ASSERT_EQ(m_reports.names(), std::vector<std::string>{systemDefault});

    vantic_set_audio_device(nullptr); // the empty text: the same choice
    vantic_set_audio_device("");
    EXPECT_EQ(m_reports.count(), 1u);

    // BASS's default entry by its own uuid is a device of its own name.
    const ListedDevice entry = listedDevices().front();
    m_reports.chooseInside(entry.driver);
    vantic_set_audio_device(entry.driver.c_str());
    EXPECT_EQ(m_reports.names(), (std::vector<std::string>{systemDefault, entry.name}));

    m_reports.chooseInside("no-such-device");
    vantic_set_audio_device("no-such-device");
    EXPECT_EQ(m_reports.names(), (std::vector<std::string>{systemDefault, entry.name, systemDefault}));

    // And it plays there.
    const auto a = track({.identifier = "a", .seconds = 3.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(0.5));
    EXPECT_EQ(m_reports.count(), 3u);
}

// ---- A device switch during playback ----------------------------------------------

// Switching devices while a track plays, and back, moves the output to the
// device chosen: what is heard counts on in order across the captures of
// both devices (each opening writes a capture of its own).
TEST_F(PlayerDevices, ADeviceSwitchDuringPlaybackKeepsTheCounterInOrder)
{
    LogCapture log;
    const ListedDevice entry = listedDevices().front();
    const ListedDevice other = listedDevices().back();
    ASSERT_NE(entry.index, other.index);
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    vantic_set_audio_device(entry.driver.c_str());
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.0));
    log.clear();

    vantic_set_audio_device(other.driver.c_str());
    EXPECT_EQ(BASS_GetDevice(), static_cast<DWORD>(other.index));
    ASSERT_TRUE(hearMore(1.5)) << "nothing heard on the device switched to";
    EXPECT_EQ(snapshot().state, "playing");

    vantic_set_audio_device(entry.driver.c_str());
    EXPECT_EQ(BASS_GetDevice(), static_cast<DWORD>(entry.index));
    ASSERT_TRUE(hearMore(1.5)) << "nothing heard after switching back";
    m_player->stop();
    EXPECT_EQ(log.matching("BASS: Resetting device (soft: 0, force: 1").size(), 2u);

    const std::vector<float> left = captured().channel(0);
    for (const CounterRun& run : counterRunsOf(left))
        std::printf("run %zu-%zu: %lld-%lld\n", run.from, run.to, (long long)run.first, (long long)run.last);
    expectCountsOnInOrder(left, static_cast<int64_t>(3.0 * kRate));
}

// ---- A failing device ---------------------------------------------------------------

// The chosen device fails while it plays (the platform's fault switch aimed
// at it) and cannot be opened again: the output is rebuilt on the system's
// default when playback resumes, the host hears of the device now in use,
// and the track goes on in order.
TEST_F(PlayerDevices, AFailingDeviceIsReportedAndPlaybackGoesOnOnTheDefault)
{
    LogCapture log;
    const ListedDevice failing = systemDefaultDevice();
    const ListedDevice entry = listedDevices().front();
    ASSERT_NE(failing.index, entry.index);
    setenv("VANTIC_BASS_FAULT", ("device:1500@" + failing.driver).c_str(), 1);
    vantic_set_audio_device(failing.driver.c_str());
    m_reports.attach();
    ASSERT_EQ(m_reports.names(), std::vector<std::string>{failing.name});

    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Device died a painful death."); }, 20s));
    ASSERT_TRUE(waitForState("paused", 10s)) << "the lost output reads as paused";

    EXPECT_TRUE(m_player->play());
    EXPECT_TRUE(log.contains("BASS: Falling back to default device."));
    EXPECT_EQ(m_reports.names(), (std::vector<std::string>{failing.name, entry.name}));
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(1.5, 20s)) << "nothing heard on the default";
    m_player->stop();

    expectCountsOnInOrder(captured().channel(0), static_cast<int64_t>(2.5 * kRate));
}

// ---- The idle machine across a device change -----------------------------------------

// A device chosen while the output is down (paused, idle) opens, and stays
// down: it plays nothing until playback resumes, which goes on from where
// it paused; its quiet spell counts from its opening.
TEST_F(PlayerDevices, ADeviceChosenWhileTheOutputIsDownStaysDown)
{
    LogCapture log;
    const ListedDevice other = listedDevices().back();
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.0));
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));

    vantic_set_audio_device(other.driver.c_str());
    ASSERT_EQ(BASS_GetDevice(), static_cast<DWORD>(other.index));
    const size_t down = heard();
    std::this_thread::sleep_for(1500ms); // what a device left running would play meanwhile
    EXPECT_LT(heard() - down, static_cast<size_t>(kRate / 10)) << "the new device plays while the output is down";
    EXPECT_FALSE(log.contains("BASS: Suspending quiescent device.")) << "the quiet spell counted from before the change";

    const int64_t pausedAt = lastFrame(captured().channel(0));
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(1.0));
    m_player->stop();
    expectCountsOnInOrder(captured().channel(0), pausedAt + kRate / 4);
}

// Exclusive mode is stored; with it the output is rebuilt from its device up
// when it comes back after going quiescent.
TEST_F(PlayerDevices, ExclusiveModeRebuildsTheQuiescentOutputWhenItComesBack)
{
    LogCapture log;
    vantic_set_exclusive_mode(1);
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));
    log.clear();
    EXPECT_TRUE(m_player->play());
    EXPECT_TRUE(log.contains("BASS: Resetting device (soft: 0, force: 1"));
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(0.5));

    vantic_set_exclusive_mode(0);
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));
    log.clear();
    EXPECT_TRUE(m_player->play());
    EXPECT_FALSE(log.contains("BASS: Resetting device (soft: 0, force: 1"));
}

// ---- The output implementation -------------------------------------------------------

// A changed implementation name rebuilds the output; the same name, or NULL
// after nothing was set, does not.
TEST_F(PlayerDevices, OnlyAChangedImplementationNameRebuildsTheOutput)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 6.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    log.clear();
    vantic_set_preferred_audio_implementation(nullptr);
    EXPECT_FALSE(log.contains("BASS: Resetting device"));
    vantic_set_preferred_audio_implementation("alsa");
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "alsa");
    EXPECT_EQ(log.matching("BASS: Resetting device (soft: 0, force: 1").size(), 1u);
    vantic_set_preferred_audio_implementation("alsa");
    EXPECT_EQ(log.matching("BASS: Resetting device").size(), 1u);
    vantic_set_preferred_audio_implementation(nullptr);
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "");
    EXPECT_EQ(log.matching("BASS: Resetting device").size(), 2u);
    ASSERT_TRUE(hearMore(0.5));
    EXPECT_EQ(snapshot().state, "playing");
}

// ---- Routes: to JACK and back ------------------------------------------------------------

class PlayerRoutes : public PlayerDevices
{
protected:
    void beforePlayer() override { ASSERT_TRUE(m_jack.start(kRate, 256)) << "jackd did not start"; }
    void TearDown() override
    {
        PlayerDevices::TearDown();
        m_recorder.reset();
        m_jack.kill();
    }

    // The frames of the counter the JACK recorder holds, in runs.
    std::vector<CounterRun> jackRuns() const
    {
        std::vector<float> left(m_recorder->frames());
        for (size_t i = 0; i < left.size(); ++i) left[i] = m_recorder->left(i);
        return counterRunsOf(left);
    }

    JackServer m_jack;
    std::unique_ptr<JackRecorder> m_recorder;
};

// A route to JACK moves the playing track to the JACK client at what was
// heard, and a route away from it brings it back to the device: the counter
// goes on in order from the device to JACK and back. The device list and
// the report name JACK while it takes the output.
TEST_F(PlayerRoutes, TheRouteToJackAndBackKeepsTheCounterInOrder)
{
    LogCapture log;
    m_reports.attach();
    const auto a = track({.identifier = "a", .seconds = 20.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.0));

    // The recorder is a network sender, there before the switch: the renderer
    // connects it itself as it starts, and it records from then on.
    m_recorder = std::make_unique<JackRecorder>();
    ASSERT_TRUE(m_recorder->open("network-sender"));
    const size_t jackAtSwitch = m_recorder->frames();
    const int64_t onDeviceAtSwitch = lastFrame(captured().channel(0));
    m_player->setAudioRoute("JACK", "JACK", {});
    EXPECT_TRUE(log.contains("BASS: Switching to audio renderer JACK for route JACK"));
    ASSERT_TRUE(waitUntil([&] { return !jackRuns().empty() && jackRuns().back().last > jackRuns().front().first + kRate; },
                          20s))
        << "the track does not go on through JACK";
    const int64_t onDevice = lastFrame(captured().channel(0));
    const std::vector<CounterRun> throughJack = jackRuns();
    // (The device plays on while the renderer starts, which on a loaded
    // machine takes a good part of a second: JACK then plays again the
    // last of what the device played meanwhile.)
    EXPECT_GT(throughJack.front().first, onDeviceAtSwitch - kRate / 10)
        << "JACK went back before what the device had played at the switch (" << onDevice << " in all)";
    // From what was heard, JACK's first frame lies no further on than the
    // frames JACK ran since the switch (however long the machine took to
    // start the renderer).
    const auto jackRan = static_cast<int64_t>(throughJack.front().from - jackAtSwitch);
    EXPECT_LE(throughJack.front().first, onDevice + jackRan + kRate / 10)
        << "JACK skipped ahead of what was heard (JACK ran " << jackRan << " frames before it)";
    for (size_t r = 1; r < throughJack.size(); ++r) EXPECT_GT(throughJack[r].first, throughJack[r - 1].last);
    vantic_set_audio_device(""); // a report now names the renderer
    EXPECT_EQ(m_reports.names().back(), "JACK");

    const size_t before = heard();
    m_player->setAudioRoute("spk", "Speakers", {});
    EXPECT_TRUE(log.contains("BASS: Switching to audio renderer bass for route Speakers"));
    ASSERT_TRUE(waitUntil([&] { return heard() > before + kRate; }, 20s)) << "nothing heard back on the device";
    m_player->stop();
    const int64_t lastOnJack = jackRuns().back().last;
    const std::vector<CounterRun> back = counterRunsOf(captured().channel(0));
    ASSERT_GE(back.size(), 2u);
    EXPECT_GT(back.back().first, throughJack.back().last) << "the device went back before JACK";
    EXPECT_LE(back.back().first, lastOnJack + kRate) << "the device skipped ahead of what JACK played";
    EXPECT_EQ(m_player->state(), "stopped");
}

// Routes that change while playback is paused leave the output down: the
// device the mix comes back to plays nothing until playback resumes, and
// it resumes where it paused.
TEST_F(PlayerRoutes, RoutesChangedWhilePausedLeaveTheOutputDown)
{
    LogCapture log;
    const auto a = track({.identifier = "a", .seconds = 12.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("playing", 20s));
    ASSERT_TRUE(hearMore(1.0));
    m_player->pause(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Pausing audio output"); }, 10s));

    m_player->setAudioRoute("JACK", "JACK", {});
    m_player->setAudioRoute("spk", "Speakers", {});
    EXPECT_EQ(log.matching("BASS: Switching to audio renderer").size(), 2u);
    const size_t down = heard();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(heard() - down, static_cast<size_t>(kRate / 10)) << "the device plays while the output is down";
    EXPECT_EQ(snapshot().state, "paused");

    const int64_t pausedAt = lastFrame(captured().channel(0));
    EXPECT_TRUE(m_player->play());
    ASSERT_TRUE(waitForState("playing", 10s));
    ASSERT_TRUE(hearMore(1.0));
    m_player->stop();
    expectCountsOnInOrder(captured().channel(0), pausedAt + kRate / 4);
}

// ---- Under JACK from the start ------------------------------------------------------------

class PlayerDevicesOnJack : public PlayerRoutes
{
protected:
    void beforePlayer() override
    {
        PlayerRoutes::beforePlayer();
        setenv("SENDARO_JACK", "", 1);
    }
    void TearDown() override
    {
        PlayerRoutes::TearDown();
        unsetenv("SENDARO_JACK");
    }
};

TEST_F(PlayerDevicesOnJack, TheListHoldsTheJackDeviceAloneAndTheReportNamesIt)
{
    EXPECT_EQ(devicesJson(), "[{\"uuid\":\"jack\",\"name\":\"JACK\",\"enabled\":true,\"defaulted\":true,\"flags\":0,"
                             "\"transport\":\"\"," +
                                 formatJson() + "}]");
    m_reports.attach();
    EXPECT_EQ(m_reports.names(), std::vector<std::string>{"JACK"});
    const auto a = track({.identifier = "a", .seconds = 4.0});
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    m_recorder = std::make_unique<JackRecorder>();
    ASSERT_TRUE(m_recorder->openOnRenderer());
    ASSERT_TRUE(waitUntil([&] { return !jackRuns().empty(); }, 20s)) << "nothing reaches JACK";
    vantic_set_audio_device("jack");
    EXPECT_EQ(m_reports.count(), 1u);
}
} // namespace

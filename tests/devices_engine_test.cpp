// The device and interruption exports as a host reaches them, through dlopen
// of the library, with the output on the platform's WAV capture device: the
// device list and the device-change report, a device chosen while a track
// plays, a failing device, the list and report under JACK, and
// interruptions that pause, resume and duck.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "DeviceFixtures.h"
#include "EngineFixtures.h"
#include "JackFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
// The device-change reports the host receives; from inside a report it
// chooses `inside` (once per report, not from a report inside it).
struct HostDeviceReports
{
    std::mutex mutex; // guards names and inside
    std::vector<std::string> names;
    std::string inside;
    void (*setDevice)(const char*) = nullptr;

    static void Callback(const char* name, const char*, void* self)
    {
        thread_local int depth = 0;
        auto* reports = static_cast<HostDeviceReports*>(self);
        std::string uuid;
        {
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->names.push_back(name ? name : "(null)");
            uuid = reports->inside;
        }
        if (depth++ == 0) reports->setDevice(uuid.c_str());
        --depth;
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

class EngineDevices : public EngineTest
{
protected:
    void TearDown() override { unsetenv("VANTIC_BASS_FAULT"); }

    std::string devicesJson() const
    {
        const char* json = vantic.get_audio_devices();
        std::string text = json ? json : "";
        vantic.free_(const_cast<char*>(json));
        return text;
    }
    void attachReports()
    {
        m_reports.setDevice = vantic.set_audio_device;
        vantic.set_audio_device_change_callback(HostDeviceReports::Callback, &m_reports);
    }
    // The counter of the left channel heard last.
    int64_t heardFrame() const { return lastFrame(capture->heard().channel(0)); }
    bool goesOn() const
    {
        const int64_t now = heardFrame();
        return waitUntil([&] { return heardFrame() > now + kDeviceRate / 4; }, 10s);
    }
    // The counter runs heard go on in order from frame 0 (none goes back).
    void expectCountsOnInOrder(int64_t reached) const
    {
        const std::vector<CounterRun> runs = counterRunsOf(capture->heard().channel(0));
        ASSERT_FALSE(runs.empty()) << "nothing of the track was heard";
        EXPECT_EQ(runs.front().first, 0);
        for (size_t r = 1; r < runs.size(); ++r)
            EXPECT_GT(runs[r].first, runs[r - 1].last) << "run " << r << " went back";
        EXPECT_GE(runs.back().last, reached) << "the track did not go on";
    }

    static inline HostDeviceReports m_reports; // the engine may call back until the process ends
};
} // namespace

// The list holds the platform's devices in its order, each with the keys a
// host reads; the callback hears the device in use once at registration,
// and a choice of the same device from inside it reports nothing more; a
// uuid no device has plays on the default.
TEST_F(EngineDevices, TheListAndTheReportReachTheHost)
{
    ENGINE_TEST_HERE();
    start();
    const std::vector<ListedDevice> listed = listedDevices();
    ASSERT_GE(listed.size(), 2u);
    const std::string json = devicesJson();
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_TRUE(!doc.HasParseError() && doc.IsArray()) << json;
    ASSERT_EQ(doc.Size(), listed.size()) << json;
    const std::vector<std::string> keys{"uuid", "name", "enabled", "defaulted", "flags", "transport", "formats",
                                        "activeFormat"};
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i)
    {
        std::vector<std::string> got;
        for (const auto& member : doc[i].GetObject()) got.emplace_back(member.name.GetString());
        EXPECT_EQ(got, keys) << json;
        EXPECT_EQ(doc[i]["uuid"].GetString(), listed[i].driver);
        EXPECT_EQ(doc[i]["name"].GetString(), listed[i].name);
    }

    const std::string systemDefault = systemDefaultDevice().name;
    attachReports(); // chooses "" (the default, as now) from inside
    EXPECT_EQ(m_reports.copy(), std::vector<std::string>{systemDefault});
    vantic.set_audio_device("");
    EXPECT_EQ(m_reports.copy().size(), 1u);

    vantic.set_audio_device("no-such-device");
    enqueue({.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::level(0.0)}, 3.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "playing"; })) << stateText();
    ASSERT_TRUE(capture->hearMore(0.5));
    EXPECT_EQ(m_reports.copy(), std::vector<std::string>{systemDefault}) << "the default was reported again";
}

// The chosen device fails while it plays (the platform's fault switch aimed
// at it) and cannot be opened again: the host hears of the default when
// playback resumes, and the track goes on there in order.
TEST_F(EngineDevices, AFailingDeviceIsReportedAndPlaybackGoesOnOnTheDefault)
{
    ENGINE_TEST_HERE();
    const ListedDevice failing = systemDefaultDevice();
    const ListedDevice entry = listedDevices().front();
    ASSERT_NE(failing.index, entry.index);
    setenv("VANTIC_BASS_FAULT", ("device:1500@" + failing.driver).c_str(), 1);
    start();
    vantic.set_audio_device(failing.driver.c_str());
    m_reports.inside = failing.driver;
    attachReports();
    ASSERT_EQ(m_reports.copy(), std::vector<std::string>{failing.name});

    enqueue({.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::level(0.0)}, 12.0)});
    ASSERT_TRUE(host.waitLog("BASS: Device died a painful death.", 20s));
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "paused"; }, 10s)) << stateText();

    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "playing"; }, 10s)) << stateText();
    EXPECT_FALSE(host.logsWith("BASS: Falling back to default device.").empty());
    EXPECT_EQ(m_reports.copy(), (std::vector<std::string>{failing.name, entry.name}));
    ASSERT_TRUE(capture->hearMore(1.5, 20s)) << "nothing heard on the default";
    vantic.stop();
    expectCountsOnInOrder(static_cast<int64_t>(2.5 * kDeviceRate));
}

// The host chooses another device while a track plays: the report names
// it, and what is heard goes on there in order (frames the first device
// held may be lost, none is heard twice or out of order).
TEST_F(EngineDevices, ADeviceChosenDuringPlaybackTakesOverInOrder)
{
    ENGINE_TEST_HERE();
    const ListedDevice first = systemDefaultDevice();
    const ListedDevice other = listedDevices().front();
    ASSERT_NE(first.index, other.index);
    start();
    m_reports.inside = first.driver;
    attachReports();
    ASSERT_EQ(m_reports.copy(), std::vector<std::string>{first.name});

    enqueue({.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::level(0.0)}, 12.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "playing"; })) << stateText();
    ASSERT_TRUE(capture->hearMore(1.0));
    const size_t filesBefore = capture->files().size();
    m_reports.inside = other.driver;
    vantic.set_audio_device(other.driver.c_str());
    ASSERT_TRUE(waitUntil([&] { return m_reports.copy().size() >= 2; }, 10s)) << "no report of the new device";
    EXPECT_EQ(m_reports.copy(), (std::vector<std::string>{first.name, other.name}));
    ASSERT_TRUE(waitUntil([&] { return capture->files().size() > filesBefore; }, 10s)) << "no device opened";
    ASSERT_TRUE(capture->hearMore(1.5, 20s)) << "nothing heard on the new device";
    vantic.stop();
    expectCountsOnInOrder(static_cast<int64_t>(2.0 * kDeviceRate));
}

// (1,0,0) pauses what plays and (0,1,0) resumes it; at volume 80 a duck
// (1,0,1) lowers what is heard to 50 while the host's volume stays 80, and
// its end (0,0,1) brings it back, playback going on throughout.
TEST_F(EngineDevices, InterruptionsPauseResumeAndDuck)
{
    ENGINE_TEST_HERE();
    start();
    constexpr double kLevel = 0.5; // of the right channel
    enqueue({.identifier = "a",
             .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::level(kLevel)}, 20.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "playing"; })) << stateText();
    ASSERT_TRUE(capture->hearMore(0.5));

    vantic.on_interruption(1, 0, 0);
    EXPECT_EQ(stateNow().state, "paused");
    const int64_t pausedAt = heardFrame();
    std::this_thread::sleep_for(1s); // what plays in a second is the behaviour
    EXPECT_LE(heardFrame(), pausedAt + kDeviceRate * 6 / 10) << "played on through the interruption";
    vantic.on_interruption(0, 1, 0);
    EXPECT_TRUE(goesOn()) << "did not resume";
    EXPECT_EQ(stateNow().state, "playing");

    auto heardLevel = [&] {
        const std::vector<float> right = capture->heard().channel(1);
        const size_t span = kDeviceRate / 10;
        return right.size() > span ? rms(right, right.size() - span, span) : 0.0;
    };
    vantic.set_volume(80.0f);
    ASSERT_TRUE(capture->hearMore(1.0));
    EXPECT_NEAR(heardLevel(), kLevel * 0.8, 0.01);
    vantic.on_interruption(1, 0, 1);
    ASSERT_TRUE(capture->hearMore(1.0));
    EXPECT_NEAR(heardLevel(), kLevel * 0.5, 0.01);
    EXPECT_EQ(stateNow().volume, 80.0);
    EXPECT_EQ(stateNow().state, "playing");
    vantic.on_interruption(0, 0, 1);
    ASSERT_TRUE(capture->hearMore(1.0));
    EXPECT_NEAR(heardLevel(), kLevel * 0.8, 0.01);
    vantic.stop();
}

// With "SENDARO_JACK" in the environment the engine plays through JACK from
// the start: the list holds the JACK device alone, the report names it, and
// what is queued reaches the JACK ports.
TEST_F(EngineDevices, UnderJackTheListAndTheReportNameJackAndTheTrackReachesItsPorts)
{
    ENGINE_TEST_HERE();
    JackServer jack;
    ASSERT_TRUE(jack.start()) << "jackd did not start";
    setenv("SENDARO_JACK", "", 1); // this test's process only
    start();
    EXPECT_EQ(devicesJson(), "[{\"uuid\":\"jack\",\"name\":\"JACK\",\"enabled\":true,\"defaulted\":true,"
                             "\"flags\":0,\"transport\":\"\",\"formats\":[],"
                             "\"activeFormat\":{\"sampleRate\":0,\"bitDepth\":0,\"channels\":0}}]");
    m_reports.inside = "jack";
    attachReports();
    EXPECT_EQ(m_reports.copy(), std::vector<std::string>{"JACK"});

    enqueue({.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::level(0.25), ChannelSignal::level(0.25)}, 4.0)});
    JackRecorder recorder;
    ASSERT_TRUE(recorder.openOnRenderer()) << "the engine's JACK ports are not there";
    EXPECT_TRUE(waitUntil(
        [&] {
            const size_t end = recorder.frames();
            for (size_t i = end > 4800 ? end - 4800 : 0; i < end; ++i)
                if (recorder.left(i) != 0.0f) return true;
            return false;
        },
        20s))
        << "nothing reaches JACK";
    vantic.stop();
}

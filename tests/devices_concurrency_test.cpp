// Hosts switch devices and report interruptions from several threads while a
// queue plays: four threads choose devices (listed ones, the default, a uuid
// no device has), read the device list, register the device-change callback
// (which chooses the same device again from inside), turn exclusive mode on
// and off, report interruptions (pausing, resuming, ducking) and queue and
// resume tracks, for a bounded time. Nothing may deadlock, and the engine
// still plays afterwards on the default device. Under ThreadSanitizer
// (scripts/test --sanitize thread) no race may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
class EngineDevicesConcurrency : public EngineTest
{
protected:
    std::string devicesJson() const
    {
        const char* json = vantic.get_audio_devices();
        std::string text = json ? json : "";
        vantic.free_(const_cast<char*>(json));
        return text;
    }
};

// The host's device-change callback: it counts the reports and, on the
// thread's first level, chooses the default device from inside, as a host
// that answers every report does.
struct DeviceAnswers
{
    std::atomic<int> reports{0};
    void (*setDevice)(const char*) = nullptr;

    static void Callback(const char*, const char*, void* self)
    {
        thread_local int depth = 0;
        auto* answers = static_cast<DeviceAnswers*>(self);
        ++answers->reports;
        if (depth++ == 0) answers->setDevice("");
        --depth;
    }
};
} // namespace

TEST_F(EngineDevicesConcurrency, DeviceSwitchesAndInterruptionsFromHostThreadsWhileAQueuePlays)
{
    ENGINE_TEST_HERE();
    start();
    const std::vector<std::string> paths{
        track("a.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, 1.2),
        track("b.flac", {ChannelSignal::level(0.25), ChannelSignal::level(0.25)}, 0.8),
    };
    std::vector<std::string> uuids{"", "no-such-device"};
    const std::string list = devicesJson();
    const std::regex uuid("\"uuid\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), uuid); it != std::sregex_iterator(); ++it)
        uuids.push_back((*it)[1].str());
    ASSERT_GT(uuids.size(), 2u) << list;

    static DeviceAnswers answers; // the engine may call back until the process ends
    answers.setDevice = vantic.set_audio_device;

    std::atomic<int> queued{0};
    auto queueOne = [&](const std::string& path) {
        enqueue({.identifier = "q" + std::to_string(queued++), .endpoint = path});
    };
    for (const std::string& path : paths) queueOne(path);

    std::atomic<int> finished{0};
    const double until = nowSeconds() + 6.0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(4321 + t);
            while (nowSeconds() < until)
            {
                const int op = std::uniform_int_distribution<int>(0, 99)(random);
                if (op < 25)
                    vantic.set_audio_device(uuids[random() % uuids.size()].c_str());
                else if (op < 32)
                    EXPECT_EQ(devicesJson().front(), '[');
                else if (op < 36)
                    vantic.set_audio_device_change_callback(DeviceAnswers::Callback, &answers);
                else if (op < 40)
                    vantic.set_exclusive_mode(static_cast<int>(random() % 2));
                else if (op < 70)
                    vantic.on_interruption(static_cast<int>(random() % 2), static_cast<int>(random() % 2),
                                           static_cast<int>(random() % 3 == 0));
                else if (op < 82)
                    queueOne(paths[random() % paths.size()]);
                else if (op < 92)
                    vantic.resume();
                else
                    EXPECT_TRUE(stateNow().valid);
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 30));
            }
            ++finished;
        });
    // A host call that never returns is a deadlock: report it and end the
    // process, since the threads still use what this test owns.
    if (!waitUntil([&] { return finished.load() == 4; }, 90s))
    {
        fprintf(stderr, "host calls did not return: deadlock (last state %s)\n", stateText().c_str());
        fflush(stderr);
        std::_Exit(2);
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(answers.reports.load(), 0) << "the device callback heard nothing";

    // Every interruption over and the default device chosen, the engine
    // plays a queue through to its end on it.
    vantic.on_interruption(0, 0, 1);
    vantic.on_interruption(0, 0, 0);
    vantic.set_exclusive_mode(0);
    vantic.set_audio_device("");
    vantic.stop();
    ASSERT_TRUE(waitForEnd(20s)) << stateText();
    const size_t heardBefore = capture->frames();
    enqueue({.identifier = "last", .endpoint = paths[0]});
    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "last" && s.state == "playing"; }))
        << stateText();
    ASSERT_TRUE(waitForEnd(20s)) << stateText();
    EXPECT_GT(capture->frames(), heardBefore + kDeviceRate / 2) << "the last track was not heard";
    EXPECT_EQ(stateText(), emptyState());
    for (const auto& report : host.reports()) EXPECT_TRUE(report.doc.valid) << report.json;
}

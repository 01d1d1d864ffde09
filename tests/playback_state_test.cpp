// The playback exports as a host drives them, through dlopen of the built
// library: the state document and its reports, the queue list, the engine's
// life (calls before vantic_init and after vantic_destroy) and input the
// host gets wrong. Each test runs in a process of its own, on the capture
// device; what is heard is checked in playback_heard_test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "EngineFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
const std::vector<ChannelSignal> kCounter{ChannelSignal::counter(), ChannelSignal::counter()};
const std::vector<std::string> kKeys{"state",      "time",         "duration",           "volume", "identifier",
                                     "buffered",   "rate",         "dynamicBoost",       "silenceCompression",
                                     "container",  "codec",        "bitrate",            "transcoding", "looping"};

bool playing(const StateDoc& s, const std::string& identifier)
{
    return s.valid && s.identifier == identifier && s.state == "playing";
}

// The raw text of a member's value in a compact document.
std::string rawValue(const std::string& json, const std::string& key)
{
    const std::string pattern = "\"" + key + "\":";
    const auto at = json.find(pattern);
    if (at == std::string::npos) return {};
    const auto from = at + pattern.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}

class EngineState : public EngineTest
{
};
} // namespace

TEST_F(EngineState, EmptyBeforeTheFirstItemAndAfterTheLast)
{
    ENGINE_TEST_HERE();
    EXPECT_EQ(stateText(), emptyState());
    start();
    EXPECT_EQ(stateText(), emptyState());
    EXPECT_EQ(queueText(), "[]");

    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 1.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "A"); })) << stateText();
    ASSERT_TRUE(waitForEnd()) << stateText();
    EXPECT_EQ(stateText(), emptyState());
    const auto last = host.waitReport([](const StateDoc& s) { return s.identifier.empty() && s.state == "stopped"; });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->json, emptyState());
}

TEST_F(EngineState, DocumentHoldsTheFourteenKeysInOrderAndTypes)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "8412", .endpoint = track("a.flac", kCounter, 3.0)});
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "8412") && s.time > 0.2; })) << stateText();
    // A report once the item has opened (its duration known).
    const auto report = host.waitReport([](const StateDoc& s) { return playing(s, "8412") && s.duration > 0; });
    ASSERT_TRUE(report.has_value());

    for (const std::string& json : {stateText(), report->json})
    {
        SCOPED_TRACE(json);
        const StateDoc doc = StateDoc::parse(json);
        ASSERT_TRUE(doc.valid);
        EXPECT_EQ(doc.keys, kKeys);
        // Every number but the bitrate is written as a double.
        EXPECT_EQ(rawValue(json, "duration"), "3.0");
        EXPECT_EQ(rawValue(json, "volume"), "100.0");
        EXPECT_EQ(rawValue(json, "rate"), "1.0");
        EXPECT_EQ(rawValue(json, "buffered"), "100.0");
        EXPECT_NE(rawValue(json, "time").find('.'), std::string::npos);
        EXPECT_FALSE(rawValue(json, "bitrate").empty());
        EXPECT_EQ(rawValue(json, "bitrate").find('.'), std::string::npos);
        EXPECT_EQ(doc.container, "flac");
        EXPECT_EQ(doc.codec, "flac");
        EXPECT_FALSE(doc.transcoding);
        EXPECT_FALSE(doc.looping);
    }
}

// Each command is followed by a report within a cycle or two of the state
// thread (it waits at most 200 ms); the maximum interval is 5 s, so a report
// that soon answers the command.
struct CommandRow
{
    const char* name;
    std::function<void(const VanticExports&)> command;
    std::function<bool(const StateDoc&)> reported;
};

class EngineReports : public EngineTest, public ::testing::WithParamInterface<CommandRow>
{
};

TEST_P(EngineReports, FollowEachCommandWithinACycle)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 20.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", kCounter, 20.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A") && s.time > 0.5; }));
    // Between reports the state thread waits out its cycle; the command
    // comes in the middle of such a wait.
    ASSERT_TRUE(waitUntil([&] { return nowSeconds() - host.reports().back().at > 0.5; }));
    const size_t before = host.reportCount();
    const double sent = nowSeconds();
    GetParam().command(vantic);
    const auto report = host.waitReport(GetParam().reported, before, 3s);
    ASSERT_TRUE(report.has_value()) << stateText();
    EXPECT_LT(report->at - sent, 1.0) << report->json;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EngineReports,
    ::testing::Values(
        CommandRow{"Pause", [](const VanticExports& v) { v.pause(1); },
                   [](const StateDoc& s) { return s.state == "paused"; }},
        CommandRow{"PlayPause", [](const VanticExports& v) { v.play_pause(); },
                   [](const StateDoc& s) { return s.state == "paused"; }},
        CommandRow{"SeekTime", [](const VanticExports& v) { v.seek_time(12000); },
                   [](const StateDoc& s) { return s.identifier == "A" && s.time >= 12.0 && s.time < 13.0; }},
        CommandRow{"Remove", [](const VanticExports& v) { v.remove("A"); },
                   [](const StateDoc& s) { return s.identifier == "B"; }},
        CommandRow{"Stop", [](const VanticExports& v) { v.stop(); },
                   [](const StateDoc& s) { return s.identifier.empty() && s.state == "stopped"; }},
        CommandRow{"Volume", [](const VanticExports& v) { v.set_volume(50.0f); },
                   [](const StateDoc& s) { return s.volume == 50.0; }},
        CommandRow{"Enqueue",
                   [](const VanticExports& v) {
                       v.enqueue(R"({"identifier":"C","parts":[{"endpoint":"file:///nonexistent/c.flac"}]})");
                   },
                   [](const StateDoc& s) { return s.identifier == "A"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineReports, ResumeIsReportedWithinACycle)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 20.0), .paused = true});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return s.identifier == "A" && s.state == "paused"; }));
    ASSERT_TRUE(waitUntil([&] { return nowSeconds() - host.reports().back().at > 0.5; }));
    const size_t before = host.reportCount();
    const double sent = nowSeconds();
    vantic.resume();
    const auto report = host.waitReport([](const StateDoc& s) { return playing(s, "A"); }, before, 3s);
    ASSERT_TRUE(report.has_value()) << stateText();
    EXPECT_LT(report->at - sent, 1.0);
}

TEST_F(EngineReports, ComeAtTheMaximumIntervalWhileNothingChanges)
{
    ENGINE_TEST_HERE();
    vantic.set_state_change_max_interval(1);
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 8.0)});
    const auto first = host.waitReport([](const StateDoc& s) { return playing(s, "A"); });
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(waitUntil([&] { return nowSeconds() - first->at > 5.0; }, 20s));
    std::vector<double> times;
    for (const auto& r : host.reports())
        if (r.at > first->at + 0.5 && r.at < first->at + 5.0) times.push_back(r.at);
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i)
    {
        EXPECT_GT(times[i] - times[i - 1], 0.7);
        EXPECT_LT(times[i] - times[i - 1], 1.6);
    }
}

TEST_F(EngineState, QueueListsTheCurrentAndTheNextItem)
{
    ENGINE_TEST_HERE();
    start();
    EXPECT_EQ(queueText(), "[]");
    const std::string path = track("a.flac", kCounter, 10.0);
    enqueue({.identifier = "1", .endpoint = path, .paused = true});
    EXPECT_EQ(queueText(), R"(["1"])");
    enqueue({.identifier = "2", .endpoint = path});
    EXPECT_EQ(queueText(), R"(["1","2"])");
    enqueue({.identifier = "3", .endpoint = path});
    EXPECT_EQ(queueText(), R"(["1","2"])");
    vantic.remove("1");
    ASSERT_TRUE(waitUntil([&] { return queueText() == R"(["2","3"])"; })) << queueText();
    vantic.stop();
    ASSERT_TRUE(waitUntil([&] { return queueText() == "[]"; })) << queueText();
}

// The host's volume reaches the state as a number from 0 to 100 whatever it
// passes: a value that is not finite is ignored, others are clamped.
struct VolumeRow
{
    const char* name;
    float volume;
    const char* reported;
};

class EngineVolume : public EngineTest, public ::testing::WithParamInterface<VolumeRow>
{
};

TEST_P(EngineVolume, StaysANumberFromZeroToAHundred)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 20.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A"); }));
    vantic.set_volume(GetParam().volume);
    const std::string json = stateText();
    EXPECT_TRUE(StateDoc::parse(json).valid) << json;
    EXPECT_EQ(rawValue(json, "volume"), GetParam().reported) << json;
    // Nothing that differs from itself reaches the state thread: with the
    // 5 s interval, two seconds bring no more than the one report of the
    // change.
    ASSERT_TRUE(waitUntil([&] { return nowSeconds() - host.reports().back().at > 0.5; }));
    const size_t before = host.reportCount();
    std::this_thread::sleep_for(2s);
    EXPECT_LE(host.reportCount() - before, 1u);
    for (const auto& r : host.reports()) EXPECT_TRUE(r.doc.valid) << r.json;
}

INSTANTIATE_TEST_SUITE_P(Values, EngineVolume,
                         ::testing::Values(VolumeRow{"NaN", std::nanf(""), "100.0"},
                                           VolumeRow{"Infinity", std::numeric_limits<float>::infinity(), "100.0"},
                                           VolumeRow{"MinusInfinity", -std::numeric_limits<float>::infinity(), "100.0"},
                                           VolumeRow{"AboveTheTop", 150.0f, "100.0"},
                                           VolumeRow{"Negative", -5.0f, "0.0"},
                                           VolumeRow{"Half", 50.0f, "50.0"},
                                           VolumeRow{"Fraction", 33.5f, "33.5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rate the engine cannot play at is refused; the state keeps the last one.
struct RateRow
{
    const char* name;
    float rate;
    double reported;
};

class EngineRate : public EngineTest, public ::testing::WithParamInterface<RateRow>
{
};

TEST_P(EngineRate, OnlyPositiveFiniteRatesAreTaken)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 20.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A"); }));
    vantic.set_rate(GetParam().rate);
    ASSERT_TRUE(waitState([&](const StateDoc& s) { return s.rate == GetParam().reported; }, 5s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.5));
    const StateDoc s = stateNow();
    EXPECT_EQ(s.rate, GetParam().reported) << stateText();
    EXPECT_EQ(s.state, "playing");
}

INSTANTIATE_TEST_SUITE_P(Values, EngineRate,
                         ::testing::Values(RateRow{"Zero", 0.0f, 1.0}, RateRow{"Negative", -1.0f, 1.0},
                                           RateRow{"NaN", std::nanf(""), 1.0},
                                           RateRow{"Infinity", std::numeric_limits<float>::infinity(), 1.0},
                                           RateRow{"OneAndAHalf", 1.5f, 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Input the host gets wrong ------------------------------------------------

// Text that is not a queue item queues nothing.
TEST_F(EngineState, TextThatIsNotAnItemQueuesNothing)
{
    ENGINE_TEST_HERE();
    start();
    for (const char* text : {(const char*)nullptr, "", "[]", "[{\"identifier\":\"A\"}]", "\"{}\"", "5", "null",
                             "{\"identifier\":\"A\",}", "{\"identifier\":\"A\"", "{} {}"})
        vantic.enqueue(text);
    EXPECT_EQ(queueText(), "[]");
    EXPECT_EQ(stateText(), emptyState());
}

// Members of the wrong type take their defaults; an item without a part
// that can play stays in the queue in error until it is removed.
TEST_F(EngineState, MistypedMembersTakeTheirDefaults)
{
    ENGINE_TEST_HERE();
    start();
    vantic.enqueue(R"({"identifier":"A","parts":[{"endpoint":"file:///nonexistent/a.flac","bitrate":"x"}],)"
                   R"("connections":{"uri":"http://127.0.0.1:1"},"startOffset":"5","endOffset":2.5,"gain":"x",)"
                   R"("paused":1,"duration":2.5})");
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "A" && s.state == "error"; })) << stateText();
    EXPECT_EQ(queueText(), R"(["A"])");
    vantic.enqueue(R"({"identifier":7,"parts":[{"endpoint":"file:///nonexistent/b.flac"}]})"); // "" behind A
    EXPECT_EQ(queueText(), R"(["A",""])");
    vantic.remove("A");
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.valid && s.identifier.empty() && s.state == "error"; }))
        << stateText();
    vantic.remove("");
    ASSERT_TRUE(waitForEnd(10s)) << stateText();
    EXPECT_EQ(stateText(), emptyState());
}

TEST_F(EngineState, AThousandItemsQueueAndStop)
{
    ENGINE_TEST_HERE();
    start();
    const std::string path = track("a.flac", kCounter, 30.0);
    for (int i = 1; i <= 1000; ++i) enqueue({.identifier = std::to_string(i), .endpoint = path});
    EXPECT_EQ(queueText(), R"(["1","2"])");
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "1"); })) << stateText();
    vantic.remove("1");
    ASSERT_TRUE(waitState([](const StateDoc& s) { return playing(s, "2"); })) << stateText();
    EXPECT_EQ(queueText(), R"(["2","3"])");
    vantic.stop();
    ASSERT_TRUE(waitForEnd(20s)) << stateText();
    EXPECT_EQ(queueText(), "[]");
    EXPECT_EQ(stateText(), emptyState());
}

// ---- The engine's life ------------------------------------------------------------

// Every transport export works before the engine is made explicitly, and
// vantic_init afterwards changes nothing of what they did.
TEST_F(EngineState, CallsBeforeInitAreSafe)
{
    ENGINE_TEST_HERE();
    vantic.pause(0);
    vantic.pause(1);
    vantic.resume();
    vantic.play_pause();
    vantic.seek_time(1000);
    vantic.seek_relative(-1000);
    vantic.remove("A");
    vantic.remove(nullptr);
    vantic.set_looping(1);
    vantic.set_rate(1.0f);
    vantic.set_volume(80.0f);
    vantic.set_state_change_max_interval(2);
    vantic.disable_state_changes();
    vantic.enable_state_changes();
    vantic.set_player_info(R"({"product":"test"})");
    vantic.stop();
    EXPECT_EQ(queueText(), "[]");
    EXPECT_EQ(stateText(), emptyState("80.0"));
    start();
    EXPECT_EQ(stateText(), emptyState("80.0"));
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 5.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A"); })) << stateText();
}

// A host callback under way when vantic_destroy is called has returned
// before destroy does, so the host may let go of what its user data points
// at once destroy returned: a state report (on the state thread) and a log
// line (from a thread of the host's).
struct InFlightCase
{
    const char* name;
    bool stateReport; // else a log line
};

// Holds the first call that comes once armed for a while, as a slow host
// would, and notes when it returned.
struct DestroyGate
{
    std::mutex mutex;
    std::condition_variable entered;
    bool armed = false;
    bool inside = false;
    double returnedAt = 0;

    void hold()
    {
        {
            std::lock_guard lock(mutex);
            if (!armed) return;
            armed = false;
            inside = true;
        }
        entered.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the slow host
        std::lock_guard lock(mutex);
        returnedAt = nowSeconds();
    }
};
DestroyGate gate; // outlives the engine's threads that may call into it

class EngineDestroyInFlight : public EngineState, public ::testing::WithParamInterface<InFlightCase>
{
};

TEST_P(EngineDestroyInFlight, DestroyReturnsOnlyOnceACallbackUnderWayHasReturned)
{
    ENGINE_TEST_HERE();
    start();
    // The player and its state thread start with the first item.
    enqueue({.identifier = "A", .endpoint = track("a.flac", kCounter, 20.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A"); }));
    std::thread logger;
    if (GetParam().stateReport)
    {
        vantic.set_state_change_max_interval(0); // a report every cycle
        vantic.set_state_callback(+[](const char*, void* g) { static_cast<DestroyGate*>(g)->hold(); }, &gate);
    }
    else
    {
        vantic.set_logger_callback(+[](int, const char*, void* g) { static_cast<DestroyGate*>(g)->hold(); }, &gate);
    }
    {
        std::lock_guard lock(gate.mutex);
        gate.armed = true;
    }
    if (!GetParam().stateReport) logger = std::thread([this] { vantic.send_log(2, "a line under way at the destroy"); });
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.entered.wait_for(lock, std::chrono::seconds(10), [] { return gate.inside; }));
    }
    vantic.destroy();
    const double returned = nowSeconds();
    if (logger.joinable()) logger.join();
    std::lock_guard lock(gate.mutex);
    EXPECT_GT(gate.returnedAt, 0.0) << "destroy returned while the callback was under way";
    EXPECT_LE(gate.returnedAt, returned);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EngineDestroyInFlight,
                         ::testing::Values(InFlightCase{"StateReport", true}, InFlightCase{"LogLine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineState, DestroyStopsAndForgetsTheCallbacksUntilTheyAreSetAgain)
{
    ENGINE_TEST_HERE();
    start();
    const std::string path = track("a.flac", kCounter, 20.0);
    enqueue({.identifier = "A", .endpoint = path});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "A"); }));
    vantic.destroy();
    ASSERT_TRUE(waitForEnd(5s)) << stateText();
    const size_t reports = host.reportCount();
    const size_t logs = host.logs().size();
    vantic.set_state_change_max_interval(0); // every cycle would report
    vantic.pause(0);
    vantic.stop();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(host.reportCount(), reports);
    EXPECT_EQ(host.logs().size(), logs);

    vantic.set_state_change_max_interval(5);
    vantic.set_state_callback(&HostCallbacks::OnState, &host);
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return s.valid; }, reports, 3s).has_value());
    enqueue({.identifier = "B", .endpoint = path});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return playing(s, "B"); }, reports));
}

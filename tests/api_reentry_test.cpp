// The C interface as a careless but legal host drives it: texts nested
// without bound, callbacks that call back into the library (also during the
// engine's creation and while it changes devices), vantic_destroy from two
// callbacks at once, and a host that quits right after vantic_destroy. No
// case may take the host down or hang it. Each test has a process of its own
// (the engine is made once per process), loads libvantic.so as a host does,
// and a watchdog ends a test that hangs instead of letting it wait for good.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "EngineFixtures.h"
#include "RawSocket.h"
#include "TestServers.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using test_support::inOwnProcess;
using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;
using test_support::waitUntil;

namespace
{
// The library as the host loaded it; any export by name.
void* library()
{
    static void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    return lib;
}

template <typename F>
F exportNamed(const char* name)
{
    void* symbol = library() ? dlsym(library(), name) : nullptr;
    if (!symbol)
    {
        fprintf(stderr, "missing export %s\n", name);
        _exit(4);
    }
    return reinterpret_cast<F>(symbol);
}

#define VANTIC(name) exportNamed<decltype(&::name)>(#name)

// Ends the process, failing the test, when a step does not return in time.
class Watchdog
{
public:
    Watchdog()
    {
        std::thread([this] {
            for (;;)
            {
                std::this_thread::sleep_for(100ms);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_armed && std::chrono::steady_clock::now() > m_deadline)
                {
                    fprintf(stderr, "hung: %s did not return within 20 s\n", m_step.c_str());
                    fflush(stderr);
                    _exit(3);
                }
            }
        }).detach();
    }
    void step(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_step = name;
        m_armed = true;
        m_deadline = std::chrono::steady_clock::now() + 20s;
    }
    void done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
    }

private:
    std::mutex m_mutex;
    std::string m_step;
    bool m_armed = false;
    std::chrono::steady_clock::time_point m_deadline;
};

Watchdog& watchdog()
{
    static Watchdog& dog = *new Watchdog; // the thread outlives the test
    return dog;
}

// Runs the call on a thread with a 512 KB stack, as many hosts' worker
// threads have.
void onSmallStack(const std::function<void()>& call)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto* job = new std::function<void()>(call);
    ASSERT_EQ(pthread_create(&thread, &attr,
                             [](void* arg) -> void* {
                                 auto* f = static_cast<std::function<void()>*>(arg);
                                 (*f)();
                                 delete f;
                                 return nullptr;
                             },
                             job),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string queueNow()
{
    const char* json = VANTIC(vantic_get_queue)();
    std::string text = json ? json : "";
    VANTIC(vantic_free)(const_cast<char*>(json));
    return text;
}
} // namespace

// ---- Texts nested without bound ----------------------------------------------

struct DeepCase
{
    const char* name;
    // Calls the export with a text whose nested part is `deep`.
    std::function<void(const std::string& deep)> call;
};

void PrintTo(const DeepCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeepJson : public ::testing::TestWithParam<std::tuple<DeepCase, size_t>>
{
};

TEST_P(DeepJson, ReturnsAndChangesNothing)
{
    if (!inOwnProcess()) return;
    test_support::ScopedHome home;
    home.keepSet();
    const auto& [row, depth] = GetParam();
    VANTIC(vantic_init)();
    ASSERT_EQ(queueNow(), "[]");
    const std::string deep = nested(depth);
    watchdog().step(row.name);
    onSmallStack([&] { row.call(deep); });
    watchdog().done();
    EXPECT_EQ(queueNow(), "[]");
}

const DeepCase kDeepCases[] = {
    {"player_info", [](const std::string& d) { VANTIC(vantic_set_player_info)(("{\"product\":" + d + "}").c_str()); }},
    {"enqueue", [](const std::string& d) { VANTIC(vantic_enqueue)(("{\"parts\":" + d + "}").c_str()); }},
    {"enqueue_bare", [](const std::string& d) { VANTIC(vantic_enqueue)(d.c_str()); }},
    {"offline_paths", [](const std::string& d) { VANTIC(vantic_set_offline_media_paths)(d.c_str()); }},
    {"network_fetch",
     [](const std::string& d) { VANTIC(vantic_network_fetch)(("{\"uri\":\"\",\"headers\":" + d + "}").c_str()); }},
    {"play_queue_connections",
     [](const std::string& d) { VANTIC(vantic_set_play_queue)("", "", "", "", d.c_str()); }},
    {"analysis_set", [](const std::string& d) { VANTIC(vantic_set_analysis_set)(d.c_str()); }},
    {"cache_completion_set", [](const std::string& d) { VANTIC(vantic_set_cache_completion_set)(d.c_str()); }},
    {"inject_track_analysis",
     [](const std::string& d) { VANTIC(vantic_inject_track_analysis)("u", ("{\"endRamp\":" + d + "}").c_str()); }},
};

INSTANTIATE_TEST_SUITE_P(Exports, DeepJson,
                         ::testing::Combine(::testing::ValuesIn(kDeepCases),
                                            ::testing::Values(size_t{1000}, size_t{100000}, size_t{1000000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The headers of an answer to the local server, read on the thread that
// answers: from inside the request callback, on the "HTTP Server" thread,
// and from a host thread with a small stack.
TEST(DeepJsonAnswers, AnswerHeadersNestedDeepStillAnswer)
{
    if (!inOwnProcess()) return;
    static std::atomic<long> pendingId{0};
    static std::string* deep = new std::string("{\"a\":" + nested(1000000) + "}");
    VANTIC(vantic_http_set_request_callback)(
        [](const char* json, void*) {
            const std::string text = json;
            const long id = std::stol(text.substr(text.find("\"id\":") + 5));
            if (text.find("\"path\":\"/inside\"") != std::string::npos)
                VANTIC(vantic_http_complete_request)(id, 200, deep->c_str(), "inside", 0, 0);
            else
                pendingId = id;
        },
        nullptr);
    const int port = VANTIC(vantic_http_start)(0);
    ASSERT_GT(port, 0);

    watchdog().step("complete_request from the request callback");
    {
        test_support::RawSocket client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("GET /inside HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_NE(client.readUntil("inside", 20s).find("200 OK"), std::string::npos);
    }
    for (const char* exportName : {"complete_request", "send_file"})
    {
        watchdog().step(exportName);
        pendingId = 0;
        test_support::RawSocket client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(waitUntil([] { return pendingId.load() != 0; }, 20s));
        onSmallStack([&] {
            if (std::string(exportName) == "complete_request")
                VANTIC(vantic_http_complete_request)(pendingId, 200, deep->c_str(), "later", 0, 0);
            else
                VANTIC(vantic_http_send_file)(pendingId, deep->c_str(), "/nonexistent/file");
        });
        if (std::string(exportName) == "complete_request")
            EXPECT_NE(client.readUntil("later", 20s).find("200 OK"), std::string::npos);
    }
    watchdog().done();
    VANTIC(vantic_http_stop)();
}

// ---- Callbacks that call back in -----------------------------------------------

namespace
{
struct Reentry
{
    const char* name;
    std::function<void()> call;
};

const Reentry kExportsFromInside[] = {
    {"get_state", [] { VANTIC(vantic_free)(const_cast<char*>(VANTIC(vantic_get_state)())); }},
    {"get_queue", [] { VANTIC(vantic_free)(const_cast<char*>(VANTIC(vantic_get_queue)())); }},
    {"set_volume", [] { VANTIC(vantic_set_volume)(80.0f); }},
    {"get_audio_devices", [] { VANTIC(vantic_free)(const_cast<char*>(VANTIC(vantic_get_audio_devices)())); }},
    {"set_audio_device", [] { VANTIC(vantic_set_audio_device)(""); }},
    {"set_preferred_audio_implementation", [] { VANTIC(vantic_set_preferred_audio_implementation)(""); }},
    {"pause_resume", [] {
         VANTIC(vantic_pause)(1);
         VANTIC(vantic_resume)();
     }},
    {"seek", [] { VANTIC(vantic_seek_time)(500); }},
    {"stop", [] { VANTIC(vantic_stop)(); }},
    {"send_log", [] { VANTIC(vantic_send_log)(2, "from inside a callback"); }},
    {"network_initialize", [] { VANTIC(vantic_network_initialize)(); }},
};

void PrintTo(const Reentry& r, std::ostream* os)
{
    *os << r.name;
}

// What the callbacks call, and how often they have been called.
std::function<void()> g_inside;
std::atomic<int> g_callbacks{0};
std::atomic<int> g_calls{0};

// Calls the export once per callback, not from inside its own call, and
// at most 200 times (a log line made by the export comes back to the log
// callback).
void callInside()
{
    static thread_local bool busy = false;
    ++g_callbacks;
    if (busy || g_calls.fetch_add(1) >= 200) return;
    busy = true;
    g_inside();
    busy = false;
}

void onLog(int, const char*, void*) { callInside(); }
void onState(const char*, void*) { callInside(); }
void onDevice(const char*, const char*, void*) { callInside(); }
void onCost(bool, bool, void*) { callInside(); }
void onComplete(int, int, const char*, const char*, size_t, const char*, unsigned long, void*) { callInside(); }

enum class Callback
{
    Log,
    LogOnceMade, // registered once the engine exists
    State,
    DeviceChange,
    NetworkCost,
    RequestCompletion,
};

const char* callbackName(Callback c)
{
    switch (c)
    {
    case Callback::Log: return "log";
    case Callback::LogOnceMade: return "log_once_made";
    case Callback::State: return "state";
    case Callback::DeviceChange: return "device_change";
    case Callback::NetworkCost: return "network_cost";
    case Callback::RequestCompletion: return "request_completion";
    }
    return "";
}

// Registers the callback; for most kinds that makes the engine, too.
void registerCallback(Callback c)
{
    switch (c)
    {
    case Callback::Log: VANTIC(vantic_set_logger_callback)(onLog, nullptr); break;
    case Callback::LogOnceMade:
        VANTIC(vantic_init)();
        VANTIC(vantic_set_logger_callback)(onLog, nullptr);
        break;
    case Callback::State: VANTIC(vantic_set_state_callback)(onState, nullptr); break;
    case Callback::DeviceChange: VANTIC(vantic_set_audio_device_change_callback)(onDevice, nullptr); break;
    case Callback::NetworkCost: VANTIC(vantic_network_set_cost_change_callback)(onCost, nullptr); break;
    case Callback::RequestCompletion:
        VANTIC(vantic_network_set_request_callbacks)(nullptr, onComplete, nullptr, nullptr);
        break;
    }
}

// Makes the callback fire where it can be made to (a request that fails at
// once completes; the cost is told again at a new registration).
void provoke(Callback c)
{
    if (c == Callback::RequestCompletion)
        VANTIC(vantic_network_fetch)(R"({"id":7,"verb":"GET","uri":"http://127.0.0.1:1/","timeout":2000})");
    if (c == Callback::NetworkCost) registerCallback(c);
}
} // namespace

class CallbackReentry : public ::testing::TestWithParam<std::tuple<Callback, Reentry>>
{
};

// Every trigger returns with the callback calling the export from inside:
// the engine's creation, a device change, a route change, pause and resume,
// a seek and a stop, with an item playing.
TEST_P(CallbackReentry, EveryTriggerReturns)
{
    if (!inOwnProcess()) return;
    const auto& [callback, inside] = GetParam();
    test_support::ScopedHome home;
    home.keepSet();
    test_support::CaptureDir capture;
    TempDir files;
    const std::string track = test_support::writeTrack(files, "a.flac", {test_support::ChannelSignal::tone(0.3, 440), test_support::ChannelSignal::tone(0.3, 440)}, 3,
                                                       test_support::kDeviceRate);
    g_inside = inside.call;

    const auto step = [&](const std::string& name, const std::function<void()>& trigger) {
        watchdog().step(name);
        trigger();
        provoke(callback);
        watchdog().done();
    };
    step("engine creation", [&] {
        registerCallback(callback);
        VANTIC(vantic_init)();
    });
    step("enqueue", [&] {
        VANTIC(vantic_enqueue)(test_support::itemJson({.identifier = "a", .endpoint = track}).c_str());
    });
    step("device change", [] {
        VANTIC(vantic_set_audio_device)("no-such-device");
        VANTIC(vantic_set_audio_device)("");
    });
    step("route change", [] {
        VANTIC(vantic_set_preferred_audio_implementation)("alsa");
        VANTIC(vantic_set_preferred_audio_implementation)("");
    });
    step("pause", [] {
        VANTIC(vantic_pause)(0);
        VANTIC(vantic_resume)();
    });
    step("seek", [] { VANTIC(vantic_seek_time)(1000); });
    step("stop", [] { VANTIC(vantic_stop)(); });
    watchdog().step("the callback being called");
    EXPECT_TRUE(waitUntil([] { return g_callbacks.load() > 0; }, 20s)) << "the callback never ran";
    // The callbacks still under way come back too.
    watchdog().step("the calls from inside the callbacks");
    const int calls = g_calls.load();
    std::this_thread::sleep_for(200ms);
    VANTIC(vantic_free)(const_cast<char*>(VANTIC(vantic_get_state)()));
    watchdog().done();
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, CallbackReentry,
    ::testing::Combine(::testing::Values(Callback::Log, Callback::LogOnceMade, Callback::State, Callback::DeviceChange, Callback::NetworkCost,
                                         Callback::RequestCompletion),
                       ::testing::ValuesIn(kExportsFromInside)),
    [](const auto& info) {
        return std::string(callbackName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// ---- vantic_destroy from two callbacks at once ---------------------------------

namespace
{
std::mutex g_meetMutex;
std::condition_variable g_meet;
int g_arrived = 0;
std::atomic<int> g_destroyed{0};
std::atomic<bool> g_armed{false};

// Each of the two callbacks, once armed, waits (bounded) for the other to
// arrive as well and then destroys.
void meetAndDestroy()
{
    if (!g_armed.load()) return;
    static std::atomic<int> once{0};
    static thread_local bool mine = false;
    if (!mine && once.fetch_add(1) < 2) mine = true;
    else return;
    {
        std::unique_lock<std::mutex> lock(g_meetMutex);
        ++g_arrived;
        g_meet.notify_all();
        g_meet.wait_for(lock, 10s, [] { return g_arrived >= 2; });
    }
    VANTIC(vantic_destroy)();
    ++g_destroyed;
}
} // namespace

TEST(DestroyFromCallbacks, TwoCallbacksOnTwoThreadsBothReturn)
{
    if (!inOwnProcess()) return;
    test_support::ScopedHome home;
    home.keepSet();
    test_support::CaptureDir capture;
    TempDir files;
    const std::string track = test_support::writeTrack(files, "a.flac", {test_support::ChannelSignal::tone(0.3, 440), test_support::ChannelSignal::tone(0.3, 440)}, 3,
                                                       test_support::kDeviceRate);
    VANTIC(vantic_set_logger_callback)([](int, const char*, void*) { meetAndDestroy(); }, nullptr);
    VANTIC(vantic_set_state_callback)([](const char*, void*) { meetAndDestroy(); }, nullptr);
    VANTIC(vantic_init)();
    watchdog().step("two destroys from the log and the state callback");
    g_armed = true;
    VANTIC(vantic_enqueue)(test_support::itemJson({.identifier = "a", .endpoint = track}).c_str());
    EXPECT_TRUE(waitUntil([] { return g_destroyed.load() == 2; }, 20s)) << g_destroyed.load() << " returned";
    VANTIC(vantic_destroy)();
    watchdog().done();
}

// ---- A host that quits right after vantic_destroy --------------------------------

// The command-line host queues 40 items and returns from main at once after
// vantic_destroy, while the engine's threads still open them: the exit
// handlers must not tear down what those threads use. Half the runs queue
// local files, half items served slowly over loopback HTTP, so that opening
// goes on while the process ends.
TEST(QuitAfterDestroy, HostQuitsWhileItemsOpen)
{
    TempDir files;
    const std::string track = test_support::writeTrack(files, "a.flac", {test_support::ChannelSignal::tone(0.3, 440),
                                                       test_support::ChannelSignal::tone(0.3, 440)}, 2,
                                                       test_support::kDeviceRate);
    test_support::FakeMediaServer server(files.path());
    ASSERT_TRUE(server.ok());
    std::string local, remote;
    for (int i = 0; i < 40; ++i)
    {
        local += " enqueue " + shellQuote(test_support::itemJson({.identifier = std::to_string(i), .endpoint = track}));
        remote += " enqueue " + shellQuote(test_support::itemJson(
                                    {.identifier = std::to_string(i),
                                     .endpoint = server.url(0) + "/_b/throttle=200000/a.flac"}));
    }
    // Leaks are not the question here (the engine's threads are stopped at
    // the leak check); crashes and sanitizer reports are.
    const std::string options = std::string(VANTIC_SANITIZE) == "address" ? "ASAN_OPTIONS=detect_leaks=0 " : "";
    for (int run = 0; run < 40; ++run)
    {
        TempDir home;
        const auto result = runCommand(options + "HOME=" + shellQuote(home.path()) + " VANTIC_BASS_CAPTURE=" +
                                       shellQuote(home.file("out.wav")) + " " + shellQuote(VANTIC_HOST_PATH) +
                                       " --lib " + shellQuote(VANTIC_LIBRARY_PATH) + " log-callback" +
                                       (run % 2 ? remote : local) + " sleep " + std::to_string(run * 10) +
                                       " destroy 2>&1");
        ASSERT_EQ(result.exitCode, 0) << "run " << run << ":\n" << result.output.substr(0, 4000);
    }
}

// ---- The mixing thread never waits on the host -----------------------------------

namespace
{
std::mutex g_linesMutex;
std::vector<std::pair<std::string, std::string>>& deliveredLines() // (thread, text)
{
    static auto& lines = *new std::vector<std::pair<std::string, std::string>>; // the engine may log until exit
    return lines;
}
} // namespace

// A slow log callback: lines logged on the output's threads (a stream that
// springs to life is logged from the mix) reach it on another thread.
TEST(LogDelivery, NeverOnTheOutputThreads)
{
    if (!inOwnProcess()) return;
    test_support::ScopedHome home;
    home.keepSet();
    test_support::CaptureDir capture;
    TempDir files;
    const std::vector<test_support::ChannelSignal> tone = {test_support::ChannelSignal::tone(0.3, 440),
                                                          test_support::ChannelSignal::tone(0.3, 440)};
    const std::string a = test_support::writeTrack(files, "a.flac", tone, 1, test_support::kDeviceRate);
    const std::string b = test_support::writeTrack(files, "b.flac", tone, 1, test_support::kDeviceRate);
    VANTIC(vantic_set_logger_callback)(
        [](int, const char* message, void*) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> lock(g_linesMutex);
                deliveredLines().emplace_back(name, message);
            }
            std::this_thread::sleep_for(20ms); // a slow host
        },
        nullptr);
    VANTIC(vantic_init)();
    VANTIC(vantic_enqueue)(test_support::itemJson({.identifier = "a", .endpoint = a}).c_str());
    VANTIC(vantic_enqueue)(test_support::itemJson({.identifier = "b", .endpoint = b}).c_str());
    const auto sprang = [] {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        for (const auto& [thread, text] : deliveredLines())
            if (text.find("sprang to life") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(sprang, 30s));
    VANTIC(vantic_set_logger_callback)(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    for (const auto& [thread, text] : deliveredLines())
    {
        const bool outputThread = thread.size() > 4 && (thread.compare(thread.size() - 4, 4, " mix") == 0 ||
                                                        thread.compare(thread.size() - 4, 4, " out") == 0);
        EXPECT_FALSE(outputThread) << "\"" << text << "\" reached the host on " << thread;
    }
}

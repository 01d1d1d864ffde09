#pragma once

// The engine as a host sees it: libvantic.so loaded with dlopen, its exports,
// the state reports and log lines its callbacks receive, the state document
// read back, queue items written as the host writes them, and each test in a
// process of its own (the engine is made once per process and never freed).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "AudioFixtures.h"
#include "CacheFixtures.h"
#include "TestSupport.h"
#include "vantic.h"

namespace test_support
{
// Whether the running test has this process to itself. When other tests
// share it, or a test ran here before (also the same one, repeated), the
// test runs again in a child process of its own, its outcome is reported
// here, and false is returned: the caller then skips its body.
bool inOwnProcess();

// Seconds on the steady clock.
double nowSeconds();

// The exports a host calls, resolved by name.
struct VanticExports
{
    void (*free_)(void*) = nullptr;
    void (*set_logger_callback)(vantic_log_cb, void*) = nullptr;
    void (*send_log)(int, const char*) = nullptr;
    void (*init)(void) = nullptr;
    void (*destroy)(void) = nullptr;
    void (*set_player_info)(const char*) = nullptr;
    void (*set_plugin_path)(const char*) = nullptr;
    void (*enqueue)(const char*) = nullptr;
    void (*remove)(const char*) = nullptr;
    void (*seek_time)(int) = nullptr;
    void (*seek_relative)(int) = nullptr;
    void (*pause)(int) = nullptr;
    void (*resume)(void) = nullptr;
    void (*play_pause)(void) = nullptr;
    void (*stop)(void) = nullptr;
    void (*set_volume)(float) = nullptr;
    void (*set_rate)(float) = nullptr;
    void (*set_looping)(int) = nullptr;
    const char* (*get_state)(void) = nullptr;
    const char* (*get_queue)(void) = nullptr;
    void (*set_state_callback)(vantic_state_cb, void*) = nullptr;
    void (*set_state_change_max_interval)(int) = nullptr;
    void (*enable_state_changes)(void) = nullptr;
    void (*disable_state_changes)(void) = nullptr;
    void (*network_set_cost_change_callback)(vantic_net_cost_change_cb, void*) = nullptr;
    // The play queue and the network.
    void (*set_play_queue)(const char*, const char*, const char*, const char*, const char*) = nullptr;
    void (*on_network_changed)(int) = nullptr;
    void (*set_caching_limit_wifi)(int) = nullptr;
    void (*set_caching_limit_cellular)(int) = nullptr;

    // The visualiser.
    void (*set_visualizer)(int, int, int, float) = nullptr;
    int (*tick_visualizer)(void*, int, void*, int, void*, int, void*, int, float*, int*, float*) = nullptr;
    void (*send_visualizer_loudness)(const float*, int) = nullptr;
    void (*send_visualizer_palette)(const int*, int) = nullptr;

    // Output devices, routes and interruptions.
    const char* (*get_audio_devices)(void) = nullptr;
    void (*set_audio_device)(const char*) = nullptr;
    void (*set_audio_device_change_callback)(vantic_device_changed_cb, void*) = nullptr;
    void (*set_exclusive_mode)(int) = nullptr;
    void (*set_preferred_audio_implementation)(const char*) = nullptr;
    void (*on_interruption)(int, int, int) = nullptr;
};

// The built libvantic.so, loaded as a host loads it. It is never unloaded:
// the engine's threads run until the process ends.
class VanticLibrary
{
public:
    VanticLibrary();
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const VanticExports* operator->() const { return &m_api; }
    const VanticExports& api() const { return m_api; }

    // vantic_get_state and vantic_get_queue, freed with vantic_free.
    std::string state() const;
    std::string queue() const;

private:
    VanticExports m_api;
    std::string m_error;
};

// A state document read back; valid is false when the text is not one.
struct StateDoc
{
    bool valid = false;
    std::vector<std::string> keys; // in document order
    std::string state;
    double time = 0;
    double duration = 0;
    double volume = 0;
    std::string identifier;
    double buffered = 0;
    double rate = 0;
    bool dynamicBoost = false;
    bool silenceCompression = false;
    std::string container;
    std::string codec;
    int bitrate = 0;
    bool transcoding = false;
    bool looping = false;

    static StateDoc parse(const std::string& json);
};

// The state reports and log lines the host's callbacks receive, in order,
// with the steady-clock time each came. The engine may call back at any time
// until the process ends, so the one instance of a process lives as long.
class HostCallbacks
{
public:
    static HostCallbacks& forProcess();

    struct Report
    {
        double at = 0;
        std::string json;
        StateDoc doc;
    };
    struct LogLine
    {
        double at = 0;
        int level = 0;
        std::string text;
    };

    // Registers the log callback, and the state callback unless told not to.
    void attach(const VanticLibrary& lib, bool stateToo = true);

    std::vector<Report> reports() const;
    size_t reportCount() const;
    std::vector<LogLine> logs() const;

    // The first report from index `from` on that matches, waiting for it.
    std::optional<Report> waitReport(const std::function<bool(const StateDoc&)>& match, size_t from = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The first log line holding the text, waiting for it.
    std::optional<LogLine> waitLog(const std::string& text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Log lines holding the text so far.
    std::vector<LogLine> logsWith(const std::string& text) const;

    static void OnState(const char* json, void* self);
    static void OnLog(int level, const char* message, void* self);

private:
    mutable std::mutex m_mutex; // guards m_reports and m_logs
    std::vector<Report> m_reports;
    std::vector<LogLine> m_logs;
};

// What the output device played into WAV captures: each opening of the
// device writes a file of its own in the directory (VANTIC_BASS_CAPTURE is
// set while the object lives).
class CaptureDir
{
public:
    CaptureDir();
    ~CaptureDir();
    CaptureDir(const CaptureDir&) = delete;
    CaptureDir& operator=(const CaptureDir&) = delete;

    // The capture files in the order the device was opened.
    std::vector<std::string> files() const;
    // Frames captured so far, over every file.
    size_t frames() const;
    // Everything heard, the files one after the other.
    Capture heard() const;
    // Waits until `seconds` more than now have been heard.
    bool hearMore(double seconds, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    TempDir m_dir;
};

// A track file of the signals at the rate, written through sox.
std::string writeTrack(const TempDir& dir, const std::string& name, const std::vector<ChannelSignal>& signal,
                       double seconds, int rate);

// One queue item as a host writes it: one part, a "file://" path or a URL.
struct ItemSpec
{
    std::string identifier;
    std::string endpoint; // a local path (made "file://") or a full URL
    int rate = 48000;
    int channels = 2;
    int bitrate = 0; // kbps the part claims; 0 leaves it out
    bool remote = false; // a URL's connection is not on the local network
    std::string container = "flac";
    std::string codec = "flac";
    std::string startRamp;
    std::string endRamp;
    std::optional<int> startOffset;
    std::optional<double> gain;
    bool paused = false;
    bool longFormAudio = false;
    std::string extra; // further members as raw JSON text, e.g. "gain":"-8"
};
std::string itemJson(const ItemSpec& item);

// The frames the capture device plays per period (30 ms at 48 kHz): what
// the host hears follows the engine within that.
constexpr int kDeviceRate = 48000;
constexpr int64_t kPeriodFrames = kDeviceRate * 30 / 1000;

// A test that drives the engine through the library in a process of its
// own, with a home of its own (the disk cache) and the output captured.
// Bodies begin with ENGINE_TEST_HERE(); start() registers the state
// callback and makes the engine.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    bool here() const { return m_here; }
    void start();

    // A track file in the test's folder.
    std::string track(const std::string& name, const std::vector<ChannelSignal>& signal, double seconds,
                      int rate = kDeviceRate);
    void enqueue(const ItemSpec& item) const;
    StateDoc stateNow() const { return StateDoc::parse(lib->state()); }
    std::string stateText() const { return lib->state(); }
    std::string queueText() const { return lib->queue(); }
    // Polls vantic_get_state until it matches.
    bool waitState(const std::function<bool(const StateDoc&)>& match,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until nothing is current: the queue has played out.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    TempDir files;
    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<CaptureDir> capture;
    std::unique_ptr<VanticLibrary> lib;
    VanticExports vantic; // the library's exports, once loaded
    HostCallbacks& host = HostCallbacks::forProcess();

private:
    bool m_here = false;
};

#define ENGINE_TEST_HERE() \
    if (!here()) return

// The state document with nothing current, at the volume given.
std::string emptyState(const std::string& volume = "100.0");
} // namespace test_support

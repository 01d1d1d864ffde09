/*
 * Drives the engine library the way a host does and gathers what comes back. SetUp decides whether
 * the case runs here or in a child, then sets HOME and the capture variable, loads the library and
 * registers the log callback; start adds the state callback and makes the engine. Items go in as
 * JSON, and results come back as polled state documents, as reports the callbacks append under a
 * mutex, and as WAV files in the capture directory. The callback record is never freed and HOME
 * stays set, because engine threads outlive the test.
 */
#include "EngineFixtures.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace test_support
{
namespace
{
// Gives "Suite.Name", the form --gtest_filter takes, so the same text serves to compare with the
// filter and to start a child. It is empty when no test is running.
std::string currentTestName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string gtestFilter()
{
#ifdef GTEST_FLAG_GET
    return GTEST_FLAG_GET(filter);
#else
    return ::testing::GTEST_FLAG(filter);
#endif
}

// F is deduced from the member passed in, so nothing checks the library's real signature against
// it. A missing export leaves fn null, and error keeps the first missing name only.
template <typename F>
void resolve(void* lib, const char* name, F& fn, std::string& error)
{
    void* symbol = dlsym(lib, name);
    if (!symbol && error.empty()) error = std::string("missing export ") + name;
    fn = reinterpret_cast<F>(symbol);
}

int captureNumber(const std::string& path)
{
    const std::string stem = std::filesystem::path(path).stem().string();
    const auto dash = stem.rfind('-');
    // capture-3.wav gives 3, and capture.wav, without a dash, counts as 1.
    return dash == std::string::npos ? 1 : std::atoi(stem.c_str() + dash + 1);
}
} // namespace

// A case runs here when a parent named it in VANTIC_OWN_PROCESS or when the filter is exactly its
// name. Otherwise the program starts itself again with both set, and the child's exit code becomes
// an expectation of this test.
bool inOwnProcess()
{
    const std::string name = currentTestName();
    const char* mine = std::getenv("VANTIC_OWN_PROCESS");
    // The engine a case made lives on in the process: a second case here, a
    // repeat of the same one too (--gtest_repeat), runs in a child as if
    // other cases shared the process, with an engine of its own.
    static bool taken = false;
    // The filter is compared as text: a pattern such as Suite.* never equals the name, even if it
    // selects just this test, so the case then goes to a child.
    if (!taken && ((mine && name == mine) || gtestFilter() == name))
    {
        taken = true;
        return true;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
    {
        ADD_FAILURE() << "cannot find the test program to run " << name << " alone";
        return false;
    }
    // readlink writes no terminator, which is why the call above leaves one byte of the buffer
    // free.
    exe[n] = '\0';
    // The child finds its own name in the variable and takes the branch above, so it does not
    // start a further one. 2>&1 joins its error stream to the output shown on failure.
    const auto result = runCommand("VANTIC_OWN_PROCESS=" + shellQuote(name) + " " + shellQuote(exe) +
                                   " --gtest_filter=" + shellQuote(name) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << name << " in a process of its own:\n" << result.output;
    return false;
}

double nowSeconds()
{
    // The steady clock ignores changes of the wall clock, so the difference of two readings is a
    // true duration; a single reading is not a time of day.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- The library ---------------------------------------------------------------

VanticLibrary::VanticLibrary()
{
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. After a
    // failure every pointer in m_api stays null, so ok() has to be checked before calling through
    // it.
    void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
    {
        m_error = dlerror();
        return;
    }
    VanticExports& a = m_api;
    // The names are plain strings, so a renamed export shows up here at run time as an error and
    // not when the tests are built.
    resolve(lib, "vantic_free", a.free_, m_error);
    resolve(lib, "vantic_set_logger_callback", a.set_logger_callback, m_error);
    resolve(lib, "vantic_send_log", a.send_log, m_error);
    resolve(lib, "vantic_init", a.init, m_error);
    resolve(lib, "vantic_destroy", a.destroy, m_error);
    resolve(lib, "vantic_set_player_info", a.set_player_info, m_error);
    resolve(lib, "vantic_set_plugin_path", a.set_plugin_path, m_error);
    resolve(lib, "vantic_enqueue", a.enqueue, m_error);
    resolve(lib, "vantic_remove", a.remove, m_error);
    resolve(lib, "vantic_seek_time", a.seek_time, m_error);
    resolve(lib, "vantic_seek_relative", a.seek_relative, m_error);
    resolve(lib, "vantic_pause", a.pause, m_error);
    resolve(lib, "vantic_resume", a.resume, m_error);
    resolve(lib, "vantic_play_pause", a.play_pause, m_error);
    resolve(lib, "vantic_stop", a.stop, m_error);
    resolve(lib, "vantic_set_volume", a.set_volume, m_error);
    resolve(lib, "vantic_set_rate", a.set_rate, m_error);
    resolve(lib, "vantic_set_looping", a.set_looping, m_error);
    resolve(lib, "vantic_get_state", a.get_state, m_error);
    resolve(lib, "vantic_get_queue", a.get_queue, m_error);
    resolve(lib, "vantic_set_state_callback", a.set_state_callback, m_error);
    resolve(lib, "vantic_set_state_change_max_interval", a.set_state_change_max_interval, m_error);
    resolve(lib, "vantic_enable_state_changes", a.enable_state_changes, m_error);
    resolve(lib, "vantic_disable_state_changes", a.disable_state_changes, m_error);
    resolve(lib, "vantic_network_set_cost_change_callback", a.network_set_cost_change_callback, m_error);
    resolve(lib, "vantic_set_play_queue", a.set_play_queue, m_error);
    resolve(lib, "vantic_on_network_changed", a.on_network_changed, m_error);
    resolve(lib, "vantic_set_caching_limit_wifi", a.set_caching_limit_wifi, m_error);
    resolve(lib, "vantic_set_caching_limit_cellular", a.set_caching_limit_cellular, m_error);

    resolve(lib, "vantic_set_visualizer", a.set_visualizer, m_error);
    resolve(lib, "vantic_tick_visualizer", a.tick_visualizer, m_error);
    resolve(lib, "vantic_send_visualizer_loudness", a.send_visualizer_loudness, m_error);
    resolve(lib, "vantic_send_visualizer_palette", a.send_visualizer_palette, m_error);

    resolve(lib, "vantic_get_audio_devices", a.get_audio_devices, m_error);
    resolve(lib, "vantic_set_audio_device", a.set_audio_device, m_error);
    resolve(lib, "vantic_set_audio_device_change_callback", a.set_audio_device_change_callback, m_error);
    resolve(lib, "vantic_set_exclusive_mode", a.set_exclusive_mode, m_error);
    resolve(lib, "vantic_set_preferred_audio_implementation", a.set_preferred_audio_implementation, m_error);
    resolve(lib, "vantic_on_interruption", a.on_interruption, m_error);
}

// The text is copied before the engine's buffer is given back. A null result becomes an empty
// string, which StateDoc::parse reports as not valid.
std::string VanticLibrary::state() const
{
    const char* json = m_api.get_state();
    std::string text = json ? json : "";
    m_api.free_(const_cast<char*>(json));
    return text;
}

std::string VanticLibrary::queue() const
{
    const char* json = m_api.get_queue();
    std::string text = json ? json : "";
    m_api.free_(const_cast<char*>(json));
    return text;
}

// ---- The state document ----------------------------------------------------------

StateDoc StateDoc::parse(const std::string& json)
{
    StateDoc s;
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // Text that does not parse, or whose root is not an object, gives back the defaults with valid
    // false.
    if (doc.HasParseError() || !doc.IsObject()) return s;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) s.keys.emplace_back(it->name.GetString());
    // A member that is missing or of another type leaves its field at the default, and valid still
    // becomes true. A test that needs to tell a missing member from a zero has to look in keys.
    auto text = [&](const char* key, std::string& out) {
        if (doc.HasMember(key) && doc[key].IsString()) out = doc[key].GetString();
    };
    auto number = [&](const char* key, double& out) {
        if (doc.HasMember(key) && doc[key].IsNumber()) out = doc[key].GetDouble();
    };
    auto flag = [&](const char* key, bool& out) {
        if (doc.HasMember(key) && doc[key].IsBool()) out = doc[key].GetBool();
    };
    text("state", s.state);
    number("time", s.time);
    number("duration", s.duration);
    number("volume", s.volume);
    text("identifier", s.identifier);
    number("buffered", s.buffered);
    number("rate", s.rate);
    flag("dynamicBoost", s.dynamicBoost);
    flag("silenceCompression", s.silenceCompression);
    text("container", s.container);
    text("codec", s.codec);
    // Stricter than the numbers above: 320 is taken, but 320.0 is parsed as a double and leaves
    // the bitrate at 0.
    if (doc.HasMember("bitrate") && doc["bitrate"].IsInt()) s.bitrate = doc["bitrate"].GetInt();
    flag("transcoding", s.transcoding);
    flag("looping", s.looping);
    s.valid = true;
    return s;
}

// ---- Callbacks ----------------------------------------------------------------------

HostCallbacks& HostCallbacks::forProcess()
{
    static HostCallbacks* instance = new HostCallbacks; // never freed: engine threads outlive the test
    return *instance;
}

// The object goes along as the user pointer, which the static callbacks cast back, so it must live
// as long as the engine can call.
void HostCallbacks::attach(const VanticLibrary& lib, bool stateToo)
{
    lib->set_logger_callback(&HostCallbacks::OnLog, this);
    if (stateToo) lib->set_state_callback(&HostCallbacks::OnState, this);
}

void HostCallbacks::OnState(const char* json, void* self)
{
    auto* me = static_cast<HostCallbacks*>(self);
    // The time is taken first, before parsing and before waiting for the lock, so it marks when
    // the report came. Parsing outside the lock keeps readers from waiting on it.
    Report report{nowSeconds(), json ? json : "", StateDoc::parse(json ? json : "")};
    std::lock_guard<std::mutex> lock(me->m_mutex);
    me->m_reports.push_back(std::move(report));
}

void HostCallbacks::OnLog(int level, const char* message, void* self)
{
    auto* me = static_cast<HostCallbacks*>(self);
    LogLine line{nowSeconds(), level, message ? message : ""};
    // Read once, at the first log line; setting the variable later changes nothing.
    static const bool echo = std::getenv("VANTIC_TEST_LOG") != nullptr; // to follow a failing case
    if (echo) fprintf(stderr, "%.3f LOG %d %s\n", line.at, level, line.text.c_str());
    std::lock_guard<std::mutex> lock(me->m_mutex);
    me->m_logs.push_back(std::move(line));
}

std::vector<HostCallbacks::Report> HostCallbacks::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

size_t HostCallbacks::reportCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

std::vector<HostCallbacks::LogLine> HostCallbacks::logs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logs;
}

// Each poll scans again from `from` with the mutex held, so match must not call back into this
// object. Passing a reportCount() taken before an action limits the search to the reports that
// follow it. A timeout gives an empty optional.
std::optional<HostCallbacks::Report> HostCallbacks::waitReport(const std::function<bool(const StateDoc&)>& match,
                                                               size_t from, std::chrono::milliseconds timeout) const
{
    std::optional<Report> found;
    waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = from; i < m_reports.size(); ++i)
                if (match(m_reports[i].doc))
                {
                    found = m_reports[i];
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<HostCallbacks::LogLine> HostCallbacks::waitLog(const std::string& text,
                                                             std::chrono::milliseconds timeout) const
{
    std::optional<LogLine> found;
    waitUntil(
        [&] {
            // logsWith takes the mutex itself, so it must not be held here. Lines logged before
            // the wait began count too.
            const auto lines = logsWith(text);
            if (!lines.empty()) found = lines.front();
            return found.has_value();
        },
        timeout);
    return found;
}

std::vector<HostCallbacks::LogLine> HostCallbacks::logsWith(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LogLine> out;
    for (const auto& line : m_logs)
        if (line.text.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// ---- Captures -------------------------------------------------------------------------

CaptureDir::CaptureDir()
{
    setenv("VANTIC_BASS_CAPTURE", m_dir.file("capture.wav").c_str(), 1);
}

// The variable belongs to the whole process and is removed, not restored, so two of these objects
// should not overlap.
CaptureDir::~CaptureDir()
{
    unsetenv("VANTIC_BASS_CAPTURE");
}

std::vector<std::string> CaptureDir::files() const
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("capture", 0) == 0 && entry.path().extension() == ".wav") out.push_back(entry.path().string());
    }
    // Directory iteration has no set order, and sorting by text would put capture-10 before
    // capture-2; comparing the numbers puts 2 first.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return captureNumber(a) < captureNumber(b); });
    return out;
}

size_t CaptureDir::frames() const
{
    size_t total = 0;
    for (const auto& file : files()) total += capturedFrames(file);
    return total;
}

Capture CaptureDir::heard() const
{
    Capture all;
    for (const auto& file : files())
    {
        Capture one = readCapture(file);
        // A file without channels is passed over, and the first one with channels sets the format
        // of the result. Later files with another channel count are left out, since one sample
        // list can hold only one layout.
        if (one.channels == 0) continue;
        if (all.channels == 0)
        {
            all.rate = one.rate;
            all.channels = one.channels;
        }
        if (one.channels != all.channels) continue;
        all.samples.insert(all.samples.end(), one.samples.begin(), one.samples.end());
    }
    return all;
}

bool CaptureDir::hearMore(double seconds, std::chrono::milliseconds timeout) const
{
    // The target is fixed at the call: 0.5 seconds asks for 24000 frames beyond those already
    // captured. Every file counts, so the wait carries on when the device is opened anew.
    const size_t until = frames() + static_cast<size_t>(seconds * 48000);
    return waitUntil([&] { return frames() >= until; }, timeout);
}

// ---- Tracks and items -------------------------------------------------------------------

std::string writeTrack(const TempDir& dir, const std::string& name, const std::vector<ChannelSignal>& signal,
                       double seconds, int rate)
{
    const std::string path = dir.file(name);
    // Adding 0.5 rounds to the nearest frame: 0.3333 s at 44100 is 14698.53, which becomes 14699
    // where plain truncation would give 14698.
    const size_t frames = static_cast<size_t>(seconds * rate + 0.5);
    if (!writeSignalFile(path, signal, frames, rate))
    {
        // This records a failure without ending the case, so the caller goes on with an empty
        // path.
        ADD_FAILURE() << "cannot write " << path;
        return std::string();
    }
    return path;
}

std::string itemJson(const ItemSpec& item)
{
    const bool url = item.endpoint.find("://") != std::string::npos;
    const std::string endpoint = url ? item.endpoint : "file://" + item.endpoint;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("identifier");
    w.String(item.identifier.c_str());
    w.Key("ratingKey"); // the media uuid follows the entry and its file
    w.String((item.identifier + ":" + endpoint).c_str());
    if (url)
    {
        // A URL comes with the connection to its server: the scheme, host and
        // port (a reader without a connection fetches nothing).
        const auto hostStart = endpoint.find("://") + 3;
        // Starting at the host skips the slashes of "://". Without a path the search gives npos,
        // and substr below then takes the whole endpoint.
        const auto pathStart = endpoint.find('/', hostStart);
        w.Key("connections");
        w.StartArray();
        w.StartObject();
        w.Key("uri");
        w.String(endpoint.substr(0, pathStart).c_str());
        w.Key("local");
        w.Bool(!item.remote);
        w.EndObject();
        w.EndArray();
    }
    w.Key("parts");
    w.StartArray();
    w.StartObject();
    w.Key("endpoint");
    w.String(endpoint.c_str());
    w.Key("container");
    w.String(item.container.c_str());
    w.Key("codec");
    w.String(item.codec.c_str());
    w.Key("sampleRate");
    w.Int(item.rate);
    w.Key("channels");
    w.Int(item.channels);
    if (item.bitrate > 0)
    {
        w.Key("bitrate");
        w.Int(item.bitrate);
    }
    w.EndObject();
    w.EndArray();
    if (!item.startRamp.empty())
    {
        w.Key("startRamp");
        w.String(item.startRamp.c_str());
    }
    if (!item.endRamp.empty())
    {
        w.Key("endRamp");
        w.String(item.endRamp.c_str());
    }
    // Offset and gain are optionals, so a zero can be written out and still differs from a member
    // left away; the ramps use the empty string for that.
    if (item.startOffset)
    {
        w.Key("startOffset");
        w.Int(*item.startOffset);
    }
    if (item.gain)
    {
        w.Key("gain");
        w.Double(*item.gain);
    }
    w.Key("paused");
    w.Bool(item.paused);
    w.Key("longFormAudio");
    w.Bool(item.longFormAudio);
    w.EndObject();
    std::string json = buffer.GetString();
    // The text ends with the closing brace, so inserting one before the end keeps extra inside the
    // object: "gain":"-8" turns the end into "longFormAudio":false,"gain":"-8"}. extra brings no
    // comma or braces of its own, and a key already written would appear twice.
    if (!item.extra.empty()) json.insert(json.size() - 1, "," + item.extra);
    return json;
}
// ---- The fixture ----------------------------------------------------------------------

void EngineTest::SetUp()
{
    m_here = inOwnProcess();
    // The pointers below stay null in this case, so a body that went on past ENGINE_TEST_HERE()
    // would dereference null.
    if (!m_here) return;
    // HOME and the capture variable are set before the library is loaded, while no engine thread
    // can be reading the environment.
    home = std::make_unique<ScopedHome>();
    home->keepSet(); // the test has the process to itself; the engine's threads outlive it
    capture = std::make_unique<CaptureDir>();
    lib = std::make_unique<VanticLibrary>();
    // A fatal failure here makes GoogleTest skip the body, so no test calls through a null export.
    ASSERT_TRUE(lib->ok()) << lib->error();
    vantic = lib->api();
    // The state callback is left to start(), so a body can still prepare things before any state
    // report arrives.
    host.attach(*lib, false);
}

void EngineTest::start()
{
    // Registered before init, so a report made while the engine starts is not lost.
    vantic.set_state_callback(&HostCallbacks::OnState, &host);
    vantic.init();
}

std::string EngineTest::track(const std::string& name, const std::vector<ChannelSignal>& signal, double seconds,
                              int rate)
{
    return writeTrack(files, name, signal, seconds, rate);
}

void EngineTest::enqueue(const ItemSpec& item) const
{
    // The JSON is a temporary that lives until this call returns.
    vantic.enqueue(itemJson(item).c_str());
}

// match also sees documents that failed to parse, with every field at its default, so a condition
// that a default would meet has to test valid too.
bool EngineTest::waitState(const std::function<bool(const StateDoc&)>& match, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return match(stateNow()); }, timeout);
}

bool EngineTest::waitForEnd(std::chrono::milliseconds timeout) const
{
    // A failed parse leaves the identifier empty as well, hence the test of valid. The condition
    // also holds before any item is current, so a test should first see its item start.
    return waitState([](const StateDoc& s) { return s.valid && s.identifier.empty(); }, timeout);
}

std::string emptyState(const std::string& volume)
{
    // The volume is pasted in as text: "100" and "100.0" give different strings, although StateDoc
    // reads the same number from both.
    return R"({"state":"stopped","time":-1.0,"duration":0.0,"volume":)" + volume +
           R"(,"identifier":"","buffered":0.0,"rate":0.0,"dynamicBoost":false,"silenceCompression":false,)"
           R"("container":"","codec":"","bitrate":0,"transcoding":false,"looping":false})";
}
} // namespace test_support

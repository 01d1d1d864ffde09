// Plays files or URLs through the engine's whole output path: one playing
// item per input (reader, decoder, gain and limiter), its gapless channel and
// the output mix (volume, preamp, equaliser) on a chosen device, joined
// gaplessly or with a crossfade, and prints what it hears: the device, each
// item's life events, positions and buffering, and the ends.
//
//   probe_output --list
//   probe_output [--device N|UUID] [--rate HZ] [--match-source] [--crossfade MS]
//                [--gain DB] [--limiter] [--preamp DB] [--eq HZ:DB[,HZ:DB...]]
//                [--volume 0-100] [--memory] [--quiet] [--verbose] INPUT...
//
// INPUT is a file path, a file:// path or an http(s) URL. Without --device
// the system default plays (the null output on a machine without a sound
// card); VANTIC_BASS_CAPTURE=/path.wav records what the device plays into a
// WAV file instead. The device runs at --rate (48000 by default) and the mix
// resamples what differs; with --match-source it runs at the first local
// input's own rate, as the player's source matching opens it, so an input
// at that rate is not resampled. --memory adds the resident memory to the
// line of each item let go and prints the peak at the end. Items of the same
// rate and channel count join without a
// gap; with --crossfade, or when the formats differ, the next item starts
// MS milliseconds before the end of the one before while that one fades
// out. URLs are cached under a temporary HOME that is removed at the end.
// An output device that fails ends the probe, with what was captured so far
// finished. Exit status 0 when every item played to its end.
#include "FormatPlugins.h"
#include "AudioDeviceManager.h"
#include "CachingAudioStream.h"
#include "CachingAudioStreamHandler.h"
#include "DiskCacheManager.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "NetworkConnection.h"
#include "PlayQueue.h"
#include "Settings.h"
#include "ThreadPool.h"

#include "bass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    std::string device; // index or uuid; empty for the system default
    int rate = 48000;
    bool matchSource = false;
    bool memory = false;
    int crossfadeMs = 0;
    float gain = NAN; // the items' gain in dB
    bool limiter = false;
    float preamp = 0.0f;
    std::vector<int> bandHz;
    std::vector<float> bandDb;
    float volume = 100.0f;
    bool quiet = false;
    bool verbose = false;
    bool list = false;
    std::vector<std::string> inputs;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: probe_output --list\n"
                 "       probe_output [--device N|UUID] [--rate HZ] [--match-source] [--crossfade MS] [--gain DB]\n"
                 "                    [--limiter] [--preamp DB] [--eq HZ:DB[,HZ:DB...]] [--volume 0-100] [--memory]\n"
                 "                    [--quiet] [--verbose] INPUT...\n");
    return 2;
}

bool parseNumber(const char* text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(out);
}

bool parseBands(const std::string& text, Options& options)
{
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string band = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t colon = band.find(':');
        double hz = 0, db = 0;
        if (colon == std::string::npos || !parseNumber(band.substr(0, colon).c_str(), hz) ||
            !parseNumber(band.substr(colon + 1).c_str(), db) || hz <= 0)
            return false;
        options.bandHz.push_back(static_cast<int>(hz));
        options.bandDb.push_back(static_cast<float>(db));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !options.bandHz.empty();
}

// False on a malformed command line.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double number = 0;
        if (arg == "--list") {
            options.list = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--limiter") {
            options.limiter = true;
        } else if (arg == "--match-source") {
            options.matchSource = true;
        } else if (arg == "--memory") {
            options.memory = true;
        } else if (arg == "--device" && hasValue) {
            options.device = argv[++i];
        } else if (arg == "--eq" && hasValue) {
            if (!parseBands(argv[++i], options))
                return false;
        } else if ((arg == "--rate" || arg == "--crossfade" || arg == "--gain" || arg == "--preamp" ||
                    arg == "--volume") &&
                   hasValue) {
            if (!parseNumber(argv[++i], number))
                return false;
            if (arg == "--rate") {
                if (number < 8000 || number > 384000)
                    return false;
                options.rate = static_cast<int>(number);
            } else if (arg == "--crossfade") {
                if (number < 0 || number > 60000)
                    return false;
                options.crossfadeMs = static_cast<int>(number);
            } else if (arg == "--gain") {
                options.gain = static_cast<float>(number);
            } else if (arg == "--preamp") {
                options.preamp = static_cast<float>(number);
            } else {
                if (number < 0 || number > 100)
                    return false;
                options.volume = static_cast<float>(number);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return false;
        } else {
            options.inputs.push_back(arg);
        }
    }
    return options.list || !options.inputs.empty();
}

bool isUrl(const std::string& input) { return input.rfind("http://", 0) == 0 || input.rfind("https://", 0) == 0; }

// The extension of a path or URL path, lower case ("flac"), as container
// and codec of the part.
std::string extensionOf(const std::string& input)
{
    std::string path = input.substr(0, input.find_first_of("?#"));
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// One queue entry for an input: a local file part, or a URL on a
// connection of its own server.
std::shared_ptr<MediaItem> makeItem(const std::string& input, int number, float gain)
{
    std::string endpoint;
    std::vector<std::shared_ptr<NetworkConnection>> connections;
    if (isUrl(input)) {
        size_t hostEnd = input.find('/', input.find("//") + 2);
        connections.push_back(std::make_shared<NetworkConnection>(input.substr(0, hostEnd), true, false));
        endpoint = input;
    } else {
        std::string path = input.rfind("file://", 0) == 0 ? input.substr(7) : input;
        std::error_code error;
        endpoint = "file://" + std::filesystem::absolute(path, error).string();
    }
    const std::string ext = extensionOf(input);
    auto source = std::make_shared<MediaSource>("provider://probe-output", "", "", connections);
    auto part = std::make_shared<MediaPart>(endpoint, 0, ext, ext);
    const std::string id = std::to_string(number);
    auto item = std::make_shared<MediaItem>(source, std::vector<std::shared_ptr<MediaPart>>{part}, id,
                                            "/probe/" + id, input + "#" + id, 0, -1, 0);
    item->gain = gain;
    return item;
}


// Prints the items' life events and keeps what the main loop waits for.
class Reporter : public CachingAudioStreamHandler
{
public:
    explicit Reporter(Clock::time_point start) : m_start(start) {}

    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) override
    {
        note(stream, "sprang to life", [&] { m_alive.insert(stream.get()); });
    }
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) override
    {
        note(stream, "gave its last byte", [] {});
    }
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) override
    {
        note(stream, "ended", [&] { m_ended.insert(stream.get()); });
    }
    // Like the player, an item that has its turn pauses in the mix while
    // its reader waits for data and plays again when the data is there. Only
    // an item that plays from a channel of its own in the mix is touched: one
    // joined gaplessly behind another keeps its spare channel paused and
    // plays from the channel it takes over when it springs to life.
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) override
    {
        bool ownsChannel = false;
        note(stream, buffering ? "buffering" : "buffering ended", [&] {
            const CachingAudioStream* item = stream.get();
            ownsChannel = m_started.count(item) && !m_ended.count(item) && (!m_joined.count(item) || m_alive.count(item));
        });
        if (ownsChannel)
            stream->setMixerState(!buffering);
    }
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) override
    {
        note(stream, "fully cached", [] {});
    }

    void say(const char* format, const std::string& a, const std::string& b = "")
    {
        std::lock_guard lock(m_mutex);
        std::printf("[%7.3f s] ", seconds());
        std::printf(format, a.c_str(), b.c_str());
        std::printf("\n");
        std::fflush(stdout);
        ++m_events;
        m_event.notify_all();
    }

    bool alive(const CachingAudioStream* stream)
    {
        std::lock_guard lock(m_mutex);
        return m_alive.count(stream) > 0;
    }
    void markStarted(const CachingAudioStream* stream)
    {
        std::lock_guard lock(m_mutex);
        m_started.insert(stream);
    }
    // The item goes on in its predecessor's channel once that one ends.
    void markJoinedGaplessly(const CachingAudioStream* stream)
    {
        std::lock_guard lock(m_mutex);
        m_started.insert(stream);
        m_joined.insert(stream);
    }
    // Called on the platform's sync thread when the output device fails.
    void deviceFailed()
    {
        std::lock_guard lock(m_mutex);
        m_deviceFailed = true;
        ++m_events;
        m_event.notify_all();
    }
    bool hasDeviceFailed()
    {
        std::lock_guard lock(m_mutex);
        return m_deviceFailed;
    }
    bool ended(const CachingAudioStream* stream)
    {
        std::lock_guard lock(m_mutex);
        return m_ended.count(stream) > 0;
    }
    // The item has been let go: its address means nothing any more.
    void forget(const CachingAudioStream* stream)
    {
        std::lock_guard lock(m_mutex);
        m_started.erase(stream);
        m_alive.erase(stream);
        m_ended.erase(stream);
    }
    // Waits up to the time for any event.
    void waitForEvent(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_event.wait_for(lock, timeout, [&] { return m_events != m_seen; });
        m_seen = m_events;
    }

private:
    template <typename F>
    void note(const std::shared_ptr<CachingAudioStream>& stream, const char* what, F&& record)
    {
        std::lock_guard lock(m_mutex);
        std::printf("[%7.3f s] item %s: %s\n", seconds(), stream->identifier().c_str(), what);
        std::fflush(stdout);
        record();
        ++m_events;
        m_event.notify_all();
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

    const Clock::time_point m_start;
    std::mutex m_mutex; // guards the sets, the counters and stdout
    std::condition_variable m_event;
    std::set<const CachingAudioStream*> m_started;
    std::set<const CachingAudioStream*> m_joined; // joined gaplessly behind the one before
    std::set<const CachingAudioStream*> m_alive;
    std::set<const CachingAudioStream*> m_ended;
    uint64_t m_events = 0;
    uint64_t m_seen = 0;
    bool m_deviceFailed = false;
};

void CALLBACK onDeviceFail(HSYNC, DWORD, DWORD, void* reporter)
{
    std::fprintf(stderr, "the output device failed\n");
    static_cast<Reporter*>(reporter)->deviceFailed();
}

void CALLBACK onFadeDone(HSYNC, DWORD, DWORD, void*) {}

void listDevices(const std::shared_ptr<Settings>& settings)
{
    AudioDeviceManager devices(settings);
    for (const auto& device : devices.getDevices())
        std::printf("%d: %s \"%s\"%s%s\n", device->index, device->uuid.c_str(), device->name.c_str(),
                    device->enabled ? " enabled" : "", device->defaulted ? " default" : "");
}

// The uuid of a device given by index (from 1, as --list shows them) or
// uuid; false for an index that lists no device.
bool deviceUuid(const std::string& device, std::string& uuid)
{
    uuid = device;
    if (device.empty() || device.find_first_not_of("0123456789") != std::string::npos)
        return true;
    const long index = std::atol(device.c_str());
    BASS_DEVICEINFO info{};
    if (index < 1 || !BASS_GetDeviceInfo(static_cast<DWORD>(index), &info) || !info.driver)
        return false;
    uuid = info.driver;
    return true;
}

// Resident and peak resident memory of this process, in kB (0 when unknown).
void residentMemory(long& residentKb, long& peakKb)
{
    residentKb = peakKb = 0;
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            residentKb = std::atol(line + 6);
        else if (std::strncmp(line, "VmHWM:", 6) == 0)
            peakKb = std::atol(line + 6);
    }
    std::fclose(status);
}

// The sample rate of a local input, 0 when it cannot be read here (a URL).
int inputRate(const std::string& input)
{
    if (isUrl(input))
        return 0;
    const std::string path = input.rfind("file://", 0) == 0 ? input.substr(7) : input;
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!stream)
        return 0;
    BASS_CHANNELINFO info{};
    const int rate = BASS_ChannelGetInfo(stream, &info) ? static_cast<int>(info.freq) : 0;
    BASS_StreamFree(stream);
    return rate;
}

// Where one item stands in the queue. An item is let go (its stream
// released) once it is closed, as the player lets go of a finished one.
struct Entry
{
    std::shared_ptr<CachingAudioStream> stream;
    std::string input;
    bool openDone = false;
    bool opened = false;
    bool started = false;      // it plays, or is connected or scheduled to play
    bool pendingStart = false; // to start as soon as it is open
    bool triedGapless = false;
    bool fading = false; // its fade-out has started
    bool closed = false;
    bool playedToEnd = false;
};

// A temporary HOME for the disk cache of URL inputs.
struct CacheHome
{
    std::string path;
    ~CacheHome()
    {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

} // namespace

namespace {

int probe(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options))
        return usage();

    // The engine's own BASS configuration.
    BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1);
    BASS_SetConfig(BASS_CONFIG_UNICODE, 1);
    BASS_SetConfig(BASS_CONFIG_DSD_GAIN, 0);
    BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 3);
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 262144);
    BASS_SetConfig(34, 0);

    if (options.verbose)
        Logger::Get()->setCallback([](LogLevel level, const std::string& message) {
            std::fprintf(stderr, "%s %s\n", ToString(level), message.c_str());
        });

    auto settings = std::make_shared<Settings>();
    if (options.list) {
        listDevices(settings);
        return 0;
    }

    CacheHome home;
    for (const std::string& input : options.inputs)
        if (isUrl(input) && home.path.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "probe-output-XXXXXX").string();
            if (!mkdtemp(pattern.data())) {
                std::fprintf(stderr, "cannot make a cache directory\n");
                return 1;
            }
            home.path = pattern;
            setenv("HOME", home.path.c_str(), 1);
        }
    DiskCacheManager::Get()->setSettings(settings);

    std::string uuid;
    if (!deviceUuid(options.device, uuid)) {
        std::fprintf(stderr, "no device %s (see --list)\n", options.device.c_str());
        return 2;
    }
    settings->setAudioDevice(uuid);
    // The gain given is the gain applied: no extra preamp on the items.
    settings->preampGain = 0.0f;
    settings->equalizerPreampGain = options.preamp;
    if (!options.bandHz.empty())
        settings->setEqualizerValues(options.bandHz, options.bandDb);

    int rate = options.rate;
    if (options.matchSource) {
        // The device opens at exactly the first item's rate, as the player's
        // source matching asks for it.
        settings->sourceMatchingMode = DeviceSourceMatching::MatchOnOpen;
        if (const int first = inputRate(options.inputs.front()))
            rate = first;
    }

    const Clock::time_point start = Clock::now();
    Reporter reporter(start);
    auto deviceManager = std::make_shared<AudioDeviceManager>(settings);
    auto mixer = std::make_shared<Mixer>(deviceManager, settings, onDeviceFail, &reporter);
    deviceManager->setMixer(mixer);
    int latency = 0;
    mixer->initializeAudioPipeline(rate, 2, false, latency, false);
    if (!mixer->getStream()) {
        std::fprintf(stderr, "cannot build the output mix (error %d)\n", BASS_ErrorGetCode());
        return 1;
    }
    mixer->setVolume(options.volume);
    BASS_DEVICEINFO deviceInfo{};
    BASS_GetDeviceInfo(BASS_GetDevice(), &deviceInfo);
    BASS_INFO info{};
    BASS_GetInfo(&info);
    std::printf("device %u %s \"%s\" at %u Hz, latency %d ms\n", BASS_GetDevice(),
                deviceInfo.driver ? deviceInfo.driver : "", deviceInfo.name ? deviceInfo.name : "", info.freq, latency);
    if (!mixer->start()) {
        std::fprintf(stderr, "cannot start the output mix (error %d)\n", BASS_ErrorGetCode());
        return 1;
    }

    auto playQueue = std::make_shared<PlayQueue>(settings); // no server queue: nothing is pre-cached
    std::vector<Entry> entries;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        Entry entry;
        entry.input = options.inputs[i];
        entry.stream = std::make_shared<CachingAudioStream>(settings, &reporter,
                                                            makeItem(entry.input, static_cast<int>(i + 1), options.gain));
        entry.stream->onNetworkSwitch(NetworkType::WiFi);
        entries.push_back(std::move(entry));
    }

    std::mutex openMutex; // guards openDone and opened of every entry
    // Opens run one at a time on one thread of their own, as the player's
    // opening queue runs them: a decoder's opening (probing the file) is the
    // largest short-lived use of memory, and on changing pool workers it
    // would leave each worker's allocator arena that much larger.
    WorkerPool opener(1);
    // Opens an item, like the player: paused until its turn.
    auto open = [&](size_t index) {
        auto stream = entries[index].stream;
        const bool paused = true;
        opener.submit([&, index, stream, paused] {
            bool alreadyOpen = false;
            const bool ok = stream->open(mixer, playQueue, paused, alreadyOpen);
            if (ok && options.limiter)
                stream->setLimiter(true);
            {
                std::lock_guard lock(openMutex);
                entries[index].openDone = true;
                entries[index].opened = ok;
            }
            // The line also wakes the main loop, which then finds the item open.
            if (ok)
                reporter.say("item %s: opened (%s)", stream->identifier(),
                             stream->codec() + ", " + std::to_string(stream->duration()) + " s");
            else
                reporter.say("item %s: cannot open %s", stream->identifier(), entries[index].input);
        });
    };
    auto openState = [&](size_t index, bool& done, bool& ok) {
        std::lock_guard lock(openMutex);
        done = entries[index].openDone;
        ok = entries[index].opened;
    };

    // The first item starts the mix again once it is open, so it is heard
    // at once instead of behind what the device buffered meanwhile.
    entries[0].started = true;
    entries[0].pendingStart = true;
    reporter.markStarted(entries[0].stream.get());
    open(0);
    size_t nextToOpen = 1;

    auto lastReport = Clock::now();
    bool failed = false;
    double wake = 0.005; // seconds until the loop has something to do
    for (;;) {
        // Asleep until an event or the next thing to do: a join or fade
        // coming near, the next report.
        reporter.waitForEvent(std::chrono::milliseconds(static_cast<int>(std::clamp(wake, 0.005, 0.5) * 1000)));
        wake = 0.5;
        // Nothing pulls the mix any more: the items would never end.
        if (reporter.hasDeviceFailed()) {
            reporter.say("the output device failed; stopping%s", "");
            failed = true;
            break;
        }
        // One item ahead of the one that plays is opened, paused (or at
        // once when the one before could not open).
        if (nextToOpen < entries.size() &&
            (nextToOpen == 1 || entries[nextToOpen - 1].closed || reporter.alive(entries[nextToOpen - 1].stream.get()))) {
            open(nextToOpen);
            ++nextToOpen;
        }

        bool allDone = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            bool done = false, ok = false;
            openState(i, done, ok);
            if (done && !entry.closed && (!ok || reporter.ended(entry.stream.get()))) {
                failed = failed || !ok;
                entry.closed = true;
                entry.playedToEnd = ok;
                entry.stream->close();
                reporter.forget(entry.stream.get());
                const std::string identifier = entry.stream->identifier();
                entry.stream.reset();
                if (options.memory) {
                    long resident = 0, peak = 0;
                    residentMemory(resident, peak);
                    reporter.say("item %s: let go, resident %s kB", identifier, std::to_string(resident));
                }
                // An item that could not open, or that ended before the next
                // one could be joined to it (still opening), hands its turn
                // on at once.
                if (entry.started && i + 1 < entries.size() && !entries[i + 1].started) {
                    entries[i + 1].started = true;
                    entries[i + 1].pendingStart = true;
                    reporter.markStarted(entries[i + 1].stream.get());
                }
            }
            if (!entry.closed)
                allDone = false;
        }
        if (allDone)
            break;

        for (size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            bool done = false, ok = false;
            openState(i, done, ok);
            if (entry.pendingStart && done && ok) {
                entry.pendingStart = false;
                if (i == 0) {
                    // Paused while the item is let in, so nothing of it
                    // is pulled before the restart drops what the device holds.
                    mixer->flushAndPause();
                    entry.stream->setMixerState(true);
                    if (!mixer->start())
                        std::fprintf(stderr, "cannot start the output mix (error %d)\n", BASS_ErrorGetCode());
                } else {
                    mixer->playStream(entry.stream, false, 0);
                }
            }
        }

        // Joins the playing item to the one after it.
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            Entry& current = entries[i];
            Entry& next = entries[i + 1];
            bool currentDone = false, currentOk = false, nextDone = false, nextOk = false;
            openState(i, currentDone, currentOk);
            openState(i + 1, nextDone, nextOk);
            if (!currentOk || !nextOk || current.closed || next.started || !reporter.alive(current.stream.get()))
                continue;
            const double remaining = current.stream->duration() - current.stream->position();
            const double overlap = options.crossfadeMs / 1000.0;
            if (!current.triedGapless && options.crossfadeMs == 0) {
                current.triedGapless = true;
                if (current.stream->connectGaplessly(next.stream)) {
                    next.started = true;
                    reporter.markJoinedGaplessly(next.stream.get());
                    reporter.say("item %s: joins item %s gaplessly", current.stream->identifier(),
                                 next.stream->identifier());
                    continue;
                }
            }
            wake = std::min(wake, remaining - overlap - 0.5);
            if (remaining <= overlap + 0.5) {
                // In mix time: the next item starts when `overlap` remains.
                next.started = true;
                reporter.markStarted(next.stream.get());
                mixer->playStream(next.stream, false, std::max(0.0, remaining - overlap));
                reporter.say("item %s: item %s starts before its end", current.stream->identifier(),
                             next.stream->identifier());
            }
        }
        // Fades out an item whose successor overlaps it.
        for (size_t i = 0; i + 1 < entries.size() && options.crossfadeMs > 0; ++i) {
            Entry& current = entries[i];
            bool done = false, ok = false;
            openState(i, done, ok);
            if (!ok || current.closed || current.fading || !entries[i + 1].started)
                continue;
            const double remaining = current.stream->duration() - current.stream->position();
            wake = std::min(wake, remaining - options.crossfadeMs / 1000.0);
            if (remaining <= options.crossfadeMs / 1000.0) {
                current.fading = true;
                mixer->fadeOutStream(current.stream, std::max(1, static_cast<int>(remaining * 1000)), true, onFadeDone,
                                     nullptr);
                reporter.say("item %s: fades out", current.stream->identifier());
            }
        }

        if (!options.quiet)
            wake = std::min(wake, 1.0 - std::chrono::duration<double>(Clock::now() - lastReport).count());
        if (!options.quiet && Clock::now() - lastReport >= std::chrono::seconds(1)) {
            lastReport = Clock::now();
            const double total = static_cast<double>(BASS_ChannelBytes2Seconds(mixer->getStream(), mixer->getPosition()));
            for (Entry& entry : entries) {
                if (entry.closed || !reporter.alive(entry.stream.get()))
                    continue;
                char line[160];
                std::snprintf(line, sizeof(line), "at %.2f of %.2f s, buffered %.0f%%, mix at %.2f s",
                              entry.stream->position(), entry.stream->duration(), entry.stream->buffered(), total);
                reporter.say("item %s: %s", entry.stream->identifier(), line);
            }
        }
    }

    // Let the device play out what the mix gave it.
    const auto drainUntil = Clock::now() + std::chrono::milliseconds(reporter.hasDeviceFailed() ? 0 : latency + 200);
    while (Clock::now() < drainUntil)
        reporter.waitForEvent(std::chrono::milliseconds(20));
    for (Entry& entry : entries)
        if (!entry.closed)
            entry.stream->close();

    size_t played = 0;
    for (Entry& entry : entries)
        if (entry.playedToEnd)
            ++played;
    reporter.say("played %s of %s items to their end", std::to_string(played), std::to_string(entries.size()));
    if (options.memory) {
        long resident = 0, peak = 0;
        residentMemory(resident, peak);
        reporter.say("peak resident %s kB (now %s kB)", std::to_string(peak), std::to_string(resident));
    }
    entries.clear();
    BASS_Free();
    return failed || played != options.inputs.size() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    loadFormatPlugins();
    // Everything the probe made is gone when probe() returns. The process
    // then leaves without running the exit handlers of the hundred or so
    // libraries loaded with the decoders: each touches code pages of its
    // own, 2 MB of resident memory in all, which is no part of playing.
    const int status = probe(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

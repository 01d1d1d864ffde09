// The player as a host runs it, against mpv in the same run.
//
// BM_QueueAgainstMpv: the command-line player (tools/vantic_play, the
// library through dlopen) plays a queue of three tracks (FLAC 44.1 kHz, MP3
// 48 kHz, FLAC 48 kHz, joined gaplessly) to the null output, and mpv plays
// the same files gaplessly to its null output at 48 kHz. The queue comes in
// two lengths: short (3 x 8 s) and long (3 x 180 s). Both null outputs run
// in real time, so each side plays all of the audio.
//
// Method: whole processes, both sides timed the same way, by the finished
// child's own CPU time (user + system) and peak resident memory (wait4).
// Each pair runs our side and mpv at the same time, the one started first
// alternating from pair to pair; an iteration is one pair of the short
// queue, then one pair of the long queue in the same order. One short pair
// warms up first (caches, the loader, mpv's own start) and is not counted.
// From each iteration, for each side:
//   start-up in:  CPU of the long queue / its audio (3 x 180 s = 540 s);
//   start-up out: (CPU of the long queue - CPU of the short one) / the
//                 audio between them (540 s - 24 s = 516 s);
// and the ratios ours / mpv of both; a side's peak resident memory is the
// larger of its two runs. The figures are medians over the iterations with
// their spread (the lowest and highest); the load average is printed beside
// them. PLAYER_BENCH_PAIRS (3) sets the number of iterations and
// PLAYER_BENCH_LONG_SECONDS (180; at least 9) the length of each long track,
// for a quicker run. A long pair lasts as long as its audio: 540 s.
// Goals: CPU per audio second with start-up out at most 0.35 of mpv's on a
// quiet machine (0.5 under load), the start-up-in ratio printed beside it;
// peak resident memory under 40 MB.
// Counters: ratio, ratio_min, ratio_max (start-up out), ratio_in,
// ratio_in_min, ratio_in_max, cpu_ms_per_s and mpv_cpu_ms_per_s (start-up
// out), cpu_ms_per_s_in and mpv_cpu_ms_per_s_in, max_rss_mb, mpv_max_rss_mb,
// load.
//
// BM_FirstSampleLocal, BM_FirstSampleHttp: the time from vantic_enqueue of
// a first item (the engine made, the output idle) to its first sample
// written by the output device (the platform's WAV capture device, written
// at the pace of the clock), for a local FLAC file and for the same file
// over loopback HTTP (nginx). Medians of several starts, each after the
// output has idled. Counter: ms (goals: under 20 and under 100).
//
// Each benchmark prints its goals as met, or by how much they are missed.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTiming.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "vantic.h"

namespace
{
constexpr int kShortSeconds = 8; // each track of the short queue
constexpr int kTracks = 3;
constexpr double kGoalRatio = 0.35;       // on a quiet machine
constexpr double kGoalRatioLoaded = 0.5;  // under load
constexpr double kGoalPeakMb = 40.0;

// Each track of the long queue.
int longSeconds() { return std::max(benchtiming::envInt("PLAYER_BENCH_LONG_SECONDS", 180), kShortSeconds + 1); }
int pairs() { return benchtiming::envInt("PLAYER_BENCH_PAIRS", 3); }

struct Files
{
    test_support::TempDir temp; // removed at exit with what is in it
    std::vector<std::string> queue; // the short queue
    std::vector<std::string> longQueue; // made by makeLong
    std::string level; // a constant level from the first sample on, 48 kHz FLAC
    bool ok = false;

    static Files& get()
    {
        static Files files;
        return files;
    }

    Files()
    {
        level = temp.file("level.flac");
        ok = makeQueue("", kShortSeconds, queue) &&
             std::system(("sox -n -r 48000 -c 2 -b 16 " + level + " synth 3 sine 0 dcshift 0.5 2>/dev/null").c_str()) ==
                 0;
    }

    // The long queue, made once for the run.
    bool makeLong()
    {
        static const bool made = makeQueue("long-", longSeconds(), longQueue);
        return made;
    }

    // The three tracks, `seconds` each: FLAC 44.1 kHz, MP3 48 kHz, FLAC 48 kHz.
    bool makeQueue(const std::string& prefix, int seconds, std::vector<std::string>& out)
    {
        const std::string n = std::to_string(seconds);
        const std::string wav = temp.file(prefix + "2.wav");
        out = {temp.file(prefix + "1.flac"), temp.file(prefix + "2.mp3"), temp.file(prefix + "3.flac")};
        const bool made = std::system(("sox -n -r 44100 -c 2 -b 16 " + out[0] + " synth " + n + " pinknoise synth " +
                                       n + " sine mix 220 vol 0.4 2>/dev/null")
                                          .c_str()) == 0 &&
                          std::system(("sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + n +
                                       " sine 300-3000 vol 0.4 2>/dev/null && ffmpeg -nostdin -v error -y -i " + wav +
                                       " -b:a 192k " + out[1])
                                          .c_str()) == 0 &&
                          std::system(("sox -n -r 48000 -c 2 -b 16 " + out[2] + " synth " + n +
                                       " sine 330 sine 415 vol 0.4 2>/dev/null")
                                          .c_str()) == 0;
        std::filesystem::remove(wav); // only the MP3 is played
        return made;
    }
};

using benchtiming::median;

// "met" or how far off the goal is, in the goal's own terms; a note, when
// given, follows on the same line.
void goal(const char* what, double value, double limit, const char* unit, const std::string& note = {})
{
    if (value <= limit)
        printf("  goal %-34s %8.3f%s  met (limit %.3f%s)", what, value, unit, limit, unit);
    else
        printf("  goal %-34s %8.3f%s  missed by %.3f%s (%.0f%% over the limit %.3f%s)", what, value, unit,
               value - limit, unit, 100.0 * (value - limit) / limit, limit, unit);
    printf("%s%s\n", note.empty() ? "" : "; ", note.c_str());
    fflush(stdout);
}

// ---- Whole processes ---------------------------------------------------------------

std::vector<std::string> ourCommand(const std::vector<std::string>& queue)
{
    std::vector<std::string> argv{VANTIC_PLAY_PATH, "--lib", VANTIC_LIBRARY_PATH};
    argv.insert(argv.end(), queue.begin(), queue.end());
    return argv;
}

std::vector<std::string> mpvCommand(const std::vector<std::string>& queue)
{
    std::vector<std::string> argv{"mpv",           "--no-config",        "--really-quiet", "--no-video",
                                  "--ao=null",     "--audio-samplerate=48000", "--gapless-audio=yes"};
    argv.insert(argv.end(), queue.begin(), queue.end());
    return argv;
}

// What both sides of a pair used (cpu -1 for a side that failed).
struct PairUsage
{
    benchtiming::Usage ours;
    benchtiming::Usage mpv;
};

// Our side and mpv playing the same queue at the same time: both started,
// in the order given, then both waited for.
PairUsage playTogether(const std::vector<std::string>& queue, bool oursFirst)
{
    std::unique_ptr<benchtiming::Process> ours, mpv;
    if (oursFirst) ours = std::make_unique<benchtiming::Process>(ourCommand(queue), false);
    mpv = std::make_unique<benchtiming::Process>(mpvCommand(queue), false);
    if (!oursFirst) ours = std::make_unique<benchtiming::Process>(ourCommand(queue), false);
    PairUsage usage;
    usage.ours = ours->finish();
    usage.mpv = mpv->finish();
    return usage;
}

// The CPU ratio ours / mpv; with no CPU on mpv's side (a start-up-out
// difference lost in the noise) it counts as far off any goal.
double ratioOf(double ours, double mpv) { return mpv > 0 ? ours / mpv : 1e9; }

// "met" or "missed by 12%" against a limit the figure must stay within.
std::string verdict(double value, double limit)
{
    char text[64];
    if (value <= limit) return "met";
    std::snprintf(text, sizeof text, "missed by %.0f%%", 100.0 * (value - limit) / limit);
    return text;
}

void BM_QueueAgainstMpv(benchmark::State& state)
{
    unsetenv("VANTIC_BASS_CAPTURE"); // the default device: the null output
    Files& files = Files::get();
    if (!files.ok || !files.makeLong())
    {
        state.SkipWithError("could not make the input files (sox, ffmpeg)");
        return;
    }
    const double loadBefore = benchtiming::loadAverage();
    {
        const PairUsage warm = playTogether(files.queue, true);
        if (warm.ours.cpu < 0 || warm.mpv.cpu < 0)
        {
            state.SkipWithError(warm.ours.cpu < 0 ? "vantic_play failed" : "mpv failed (is it installed?)");
            return;
        }
    }

    const double shortAudio = kTracks * kShortSeconds;
    const double longAudio = kTracks * longSeconds();
    const double outAudio = longAudio - shortAudio;
    struct Side
    {
        std::vector<double> shortIn, longIn, out, peakMb; // CPU s per audio s; MiB
    } ours, mpv;
    std::vector<double> ratioShort, ratioIn, ratioOut;
    int pair = 0;
    for (auto _ : state)
    {
        const bool oursFirst = pair % 2 == 0;
        const PairUsage s = playTogether(files.queue, oursFirst);
        const PairUsage l = s.ours.cpu < 0 || s.mpv.cpu < 0 ? PairUsage{} : playTogether(files.longQueue, oursFirst);
        if (s.ours.cpu < 0 || l.ours.cpu < 0 || s.mpv.cpu < 0 || l.mpv.cpu < 0)
        {
            state.SkipWithError(s.ours.cpu < 0 || (s.mpv.cpu >= 0 && l.ours.cpu < 0) ? "vantic_play failed"
                                                                                      : "mpv failed");
            return;
        }
        const auto add = [&](Side& side, const benchtiming::Usage& shortRun, const benchtiming::Usage& longRun) {
            side.shortIn.push_back(shortRun.cpu / shortAudio);
            side.longIn.push_back(longRun.cpu / longAudio);
            side.out.push_back((longRun.cpu - shortRun.cpu) / outAudio);
            side.peakMb.push_back(std::max(shortRun.maxRssMb, longRun.maxRssMb));
        };
        add(ours, s.ours, l.ours);
        add(mpv, s.mpv, l.mpv);
        ratioShort.push_back(ratioOf(s.ours.cpu, s.mpv.cpu));
        ratioIn.push_back(ratioOf(l.ours.cpu, l.mpv.cpu));
        ratioOut.push_back(ratioOf(l.ours.cpu - s.ours.cpu, l.mpv.cpu - s.mpv.cpu));
        std::fprintf(stderr,
                     "  pair %d (%s first): CPU s short %.3f / mpv %.3f, long %.3f / mpv %.3f; ratio start-up in "
                     "%.3f, out %.3f\n",
                     pair, oursFirst ? "ours" : "mpv", s.ours.cpu, s.mpv.cpu, l.ours.cpu, l.mpv.cpu, ratioIn.back(),
                     ratioOut.back());
        ++pair;
    }
    const double loadAfter = benchtiming::loadAverage();

    using benchtiming::milliseconds;
    using benchtiming::spread;
    const std::string shortName = std::to_string(kTracks) + " x " + std::to_string(kShortSeconds) + " s, start-up in";
    const std::string longName = std::to_string(kTracks) + " x " + std::to_string(longSeconds()) + " s, start-up in";
    const std::string outName =
        "start-up out (" + std::to_string(longSeconds()) + " s less " + std::to_string(kShortSeconds) + " s)";
    printf("queue of %d tracks to the null output, ours and mpv at the same time, %d pairs, load average %.1f before "
           "and %.1f after\n",
           kTracks, pair, loadBefore, loadAfter);
    printf("  %-46s %-26s %-26s %s\n", "median (lowest-highest)", "ours", "mpv", "ours / mpv");
    printf("  %-46s %-26s %-26s %s\n", ("CPU ms/audio s, " + shortName).c_str(),
           spread(milliseconds(ours.shortIn)).c_str(), spread(milliseconds(mpv.shortIn)).c_str(),
           spread(ratioShort).c_str());
    printf("  %-46s %-26s %-26s %s\n", ("CPU ms/audio s, " + longName).c_str(),
           spread(milliseconds(ours.longIn)).c_str(), spread(milliseconds(mpv.longIn)).c_str(),
           spread(ratioIn).c_str());
    printf("  %-46s %-26s %-26s %s\n", ("CPU ms/audio s, " + outName).c_str(), spread(milliseconds(ours.out)).c_str(),
           spread(milliseconds(mpv.out)).c_str(), spread(ratioOut).c_str());
    printf("  %-46s %-26s %-26s\n", "peak resident MB", spread(ours.peakMb).c_str(), spread(mpv.peakMb).c_str());

    char note[160];
    std::snprintf(note, sizeof note, "start-up in %.3f; under load the goal is %.3f: %s", median(ratioIn),
                  kGoalRatioLoaded, verdict(median(ratioOut), kGoalRatioLoaded).c_str());
    goal("CPU/audio s ours/mpv, start-up out", median(ratioOut), kGoalRatio, "", note);
    goal("peak resident memory", median(ours.peakMb), kGoalPeakMb, " MB");

    state.counters["ratio"] = median(ratioOut);
    state.counters["ratio_min"] = benchtiming::minOf(ratioOut);
    state.counters["ratio_max"] = benchtiming::maxOf(ratioOut);
    state.counters["ratio_in"] = median(ratioIn);
    state.counters["ratio_in_min"] = benchtiming::minOf(ratioIn);
    state.counters["ratio_in_max"] = benchtiming::maxOf(ratioIn);
    state.counters["cpu_ms_per_s"] = median(ours.out) * 1000;
    state.counters["mpv_cpu_ms_per_s"] = median(mpv.out) * 1000;
    state.counters["cpu_ms_per_s_in"] = median(ours.longIn) * 1000;
    state.counters["mpv_cpu_ms_per_s_in"] = median(mpv.longIn) * 1000;
    state.counters["max_rss_mb"] = median(ours.peakMb);
    state.counters["mpv_max_rss_mb"] = median(mpv.peakMb);
    state.counters["load"] = loadAfter;
}
// One iteration: a pair of the short queue, then a pair of the long one.
BENCHMARK(BM_QueueAgainstMpv)->Unit(benchmark::kSecond)->Iterations(pairs())->UseRealTime();

// ---- The first sample at the device --------------------------------------------------

struct Engine
{
    void (*init)(void) = nullptr;
    void (*enqueue)(const char*) = nullptr;
    void (*stop)(void) = nullptr;
    const char* (*get_state)(void) = nullptr;
    void (*free_)(void*) = nullptr;
    bool ok = false;
};

// The library, loaded once for the process as a host loads it, with its
// output captured into the folder.
Engine& engine(const test_support::TempDir& captures)
{
    static Engine e = [&] {
        Engine made;
        setenv("VANTIC_BASS_CAPTURE", captures.file("capture.wav").c_str(), 1);
        void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return made;
        made.init = reinterpret_cast<void (*)(void)>(dlsym(lib, "vantic_init"));
        made.enqueue = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "vantic_enqueue"));
        made.stop = reinterpret_cast<void (*)(void)>(dlsym(lib, "vantic_stop"));
        made.get_state = reinterpret_cast<const char* (*)(void)>(dlsym(lib, "vantic_get_state"));
        made.free_ = reinterpret_cast<void (*)(void*)>(dlsym(lib, "vantic_free"));
        made.ok = made.init && made.enqueue && made.stop && made.get_state && made.free_;
        if (made.ok) made.init();
        return made;
    }();
    return e;
}

bool nothingCurrent(const Engine& e)
{
    const char* json = e.get_state();
    const bool empty = json && std::string(json).find("\"identifier\":\"\"") != std::string::npos;
    e.free_(const_cast<char*>(json));
    return empty;
}

// Where each capture file's samples have been read to.
struct CaptureTail
{
    std::string dir;
    std::vector<std::pair<std::string, off_t>> read; // file, bytes looked at

    off_t& offset(const std::string& file)
    {
        for (auto& [name, at] : read)
            if (name == file) return at;
        read.emplace_back(file, 0);
        return read.back().second;
    }
    // Skips what the files hold now.
    void skipAll()
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
        {
            struct stat st{};
            if (stat(entry.path().c_str(), &st) == 0) offset(entry.path().string()) = st.st_size;
        }
    }
    // Whether a sample that is not silence was written since.
    bool soundSince()
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
        {
            const std::string file = entry.path().string();
            off_t& at = offset(file);
            if (at < 58) at = 58; // the header
            const int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) continue;
            float buffer[4096];
            ssize_t n;
            bool sound = false;
            while (!sound && (n = pread(fd, buffer, sizeof buffer, at)) >= static_cast<ssize_t>(sizeof(float)))
            {
                const size_t count = static_cast<size_t>(n) / sizeof(float);
                for (size_t i = 0; i < count && !sound; ++i) sound = buffer[i] != 0.0f;
                at += static_cast<off_t>(count * sizeof(float));
            }
            close(fd);
            if (sound) return true;
        }
        return false;
    }
};

// An item of one FLAC part; a URL comes with the connection to its server.
std::string itemJson(const std::string& identifier, const std::string& endpoint, const std::string& server)
{
    const std::string connections =
        server.empty() ? std::string() : R"("connections":[{"uri":")" + server + R"(","local":true}],)";
    return "{" + connections + R"("identifier":")" + identifier + R"(","ratingKey":")" + identifier +
           R"(","parts":[{"endpoint":")" + endpoint +
           R"(","container":"flac","codec":"flac","sampleRate":48000,"channels":2}]})";
}

// Starts a first item again and again, each time after the output idled.
void firstSample(benchmark::State& state, const std::string& endpoint, const std::string& server, double goalMs,
                 const char* what)
{
    static test_support::TempDir captures;
    static test_support::TempDir home;
    setenv("HOME", home.path().c_str(), 1); // the disk cache of the items fetched over HTTP
    Engine& e = engine(captures);
    if (!e.ok)
    {
        state.SkipWithError("cannot load the library");
        return;
    }
    CaptureTail tail{captures.path(), {}};
    std::vector<double> ms;
    static int run = 0;
    for (auto _ : state)
    {
        // Idle: nothing current, the output paused after its 3 s delay.
        test_support::waitUntil([&] { return nothingCurrent(e); }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(3600));
        tail.skipAll();
        const std::string json = itemJson("start-" + std::to_string(++run), endpoint, server);
        const auto sent = std::chrono::steady_clock::now();
        e.enqueue(json.c_str());
        const bool heard = test_support::waitUntil(
            [&] { return tail.soundSince(); }, std::chrono::seconds(10));
        const auto at = std::chrono::steady_clock::now();
        e.stop();
        if (!heard)
        {
            state.SkipWithError("the item was never heard");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
    }
    state.counters["ms"] = median(ms);
    printf("first sample at the device, %s: median %.1f ms (min %.1f, max %.1f over %zu starts)\n", what, median(ms),
           *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size());
    goal(what, median(ms), goalMs, " ms");
}

void BM_FirstSampleLocal(benchmark::State& state)
{
    Files& files = Files::get();
    if (!files.ok)
    {
        state.SkipWithError("could not make the input files");
        return;
    }
    firstSample(state, "file://" + files.level, "", 20.0, "local file");
}
BENCHMARK(BM_FirstSampleLocal)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

void BM_FirstSampleHttp(benchmark::State& state)
{
    Files& files = Files::get();
    static test_support::NginxServer nginx(files.temp.path());
    if (!files.ok || !nginx.ok())
    {
        state.SkipWithError("no input files or no nginx");
        return;
    }
    firstSample(state, nginx.httpUrl() + "/level.flac", nginx.httpUrl(), 100.0, "loopback HTTP");
}
BENCHMARK(BM_FirstSampleHttp)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
} // namespace

// The player as a host runs it, against mpv in the same run.
//
// BM_QueueAgainstMpv: the command-line player (tools/vantic_play, the
// library through dlopen) plays a queue of three tracks (FLAC 44.1 kHz, MP3
// 48 kHz, FLAC 48 kHz, 8 s each, joined gaplessly) to the null output, and
// mpv plays the same files gaplessly to its null output at 48 kHz. Both null
// outputs run in real time, so each side plays all 24 s. Whole processes,
// timed the same way: the child's CPU time (user + system) per second of
// audio and its peak resident memory, one warm-up pair, then alternating
// pairs; the figures are medians of the pairs.
// Counters: cpu_per_s, mpv_cpu_per_s, ratio (goal: at most 0.5),
// max_rss_mb (goal: under 40), mpv_max_rss_mb.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "TestSupport.h"
#include "vantic.h"

namespace
{
constexpr int kSecondsEach = 8;

struct Files
{
    test_support::TempDir temp; // removed at exit with what is in it
    std::vector<std::string> queue;
    std::string level; // a constant level from the first sample on, 48 kHz FLAC
    bool ok = false;

    static Files& get()
    {
        static Files files;
        return files;
    }

    Files()
    {
        const std::string n = std::to_string(kSecondsEach);
        queue = {temp.file("1.flac"), temp.file("2.mp3"), temp.file("3.flac")};
        level = temp.file("level.flac");
        ok = std::system(("sox -n -r 44100 -c 2 -b 16 " + queue[0] + " synth " + n +
                          " pinknoise synth " + n + " sine mix 220 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("sox -n -r 48000 -c 2 -b 16 " + temp.file("2.wav") + " synth " + n +
                          " sine 300-3000 vol 0.4 2>/dev/null && ffmpeg -nostdin -v error -y -i " +
                          temp.file("2.wav") + " -b:a 192k " + queue[1])
                             .c_str()) == 0 &&
             std::system(("sox -n -r 48000 -c 2 -b 16 " + queue[2] + " synth " + n +
                          " sine 330 sine 415 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("sox -n -r 48000 -c 2 -b 16 " + level + " synth 3 sine 0 dcshift 0.5 2>/dev/null").c_str()) ==
                 0;
    }
};

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "met" or how far off the goal is, in the goal's own terms.
void goal(const char* what, double value, double limit, const char* unit)
{
    if (value <= limit)
        printf("  goal %-34s %8.3f%s  met (limit %.3f%s)\n", what, value, unit, limit, unit);
    else
        printf("  goal %-34s %8.3f%s  missed by %.3f%s (%.0f%% over the limit %.3f%s)\n", what, value, unit,
               value - limit, unit, 100.0 * (value - limit) / limit, limit, unit);
    fflush(stdout);
}

// ---- Whole processes ---------------------------------------------------------------

struct Usage
{
    double cpu = -1; // seconds, -1 when the run failed
    double maxRssMb = 0;
};

// Runs a program to its end, its output thrown away, and returns its usage.
Usage runTimed(const std::vector<std::string>& argv)
{
    Usage result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0)
    {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(126);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
    result.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    result.maxRssMb = usage.ru_maxrss / 1024.0;
    return result;
}

std::vector<std::string> ourCommand(const Files& files)
{
    std::vector<std::string> argv{VANTIC_PLAY_PATH, "--lib", VANTIC_LIBRARY_PATH};
    argv.insert(argv.end(), files.queue.begin(), files.queue.end());
    return argv;
}

std::vector<std::string> mpvCommand(const Files& files)
{
    std::vector<std::string> argv{"mpv",           "--no-config",        "--really-quiet", "--no-video",
                                  "--ao=null",     "--audio-samplerate=48000", "--gapless-audio=yes"};
    argv.insert(argv.end(), files.queue.begin(), files.queue.end());
    return argv;
}

void BM_QueueAgainstMpv(benchmark::State& state)
{
    unsetenv("VANTIC_BASS_CAPTURE"); // the default device: the null output
    Files& files = Files::get();
    if (!files.ok)
    {
        state.SkipWithError("could not make the input files (sox, ffmpeg)");
        return;
    }
    // Warm-up pair: caches, the loader, mpv's own start.
    if (runTimed(ourCommand(files)).cpu < 0 || runTimed(mpvCommand(files)).cpu < 0)
    {
        state.SkipWithError("vantic_play or mpv failed (is mpv installed?)");
        return;
    }
    std::vector<double> ours, mpv, ratios, ourRss, mpvRss;
    const double audio = 3.0 * kSecondsEach;
    bool oursFirst = true;
    for (auto _ : state)
    {
        Usage a, b;
        if (oursFirst)
        {
            a = runTimed(ourCommand(files));
            b = runTimed(mpvCommand(files));
        }
        else
        {
            b = runTimed(mpvCommand(files));
            a = runTimed(ourCommand(files));
        }
        oursFirst = !oursFirst;
        if (a.cpu < 0 || b.cpu < 0)
        {
            state.SkipWithError(a.cpu < 0 ? "vantic_play failed" : "mpv failed");
            return;
        }
        ours.push_back(a.cpu / audio);
        mpv.push_back(b.cpu / audio);
        ratios.push_back(b.cpu > 0 ? a.cpu / b.cpu : 0);
        ourRss.push_back(a.maxRssMb);
        mpvRss.push_back(b.maxRssMb);
    }
    state.counters["cpu_per_s"] = median(ours);
    state.counters["mpv_cpu_per_s"] = median(mpv);
    state.counters["ratio"] = median(ratios);
    state.counters["max_rss_mb"] = median(ourRss);
    state.counters["mpv_max_rss_mb"] = median(mpvRss);
    printf("queue of 3 x %d s to the null output: %.4f CPU s per audio s (mpv %.4f), %.1f MB peak (mpv %.1f)\n",
           kSecondsEach, median(ours), median(mpv), median(ourRss), median(mpvRss));
    goal("CPU per audio second / mpv's", median(ratios), 0.5, "");
    goal("peak resident memory", median(ourRss), 40.0, " MB");
}
BENCHMARK(BM_QueueAgainstMpv)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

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

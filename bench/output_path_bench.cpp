// The whole output path against mpv, in the same run: two items, a FLAC at
// 44.1 kHz and an MP3 at 48 kHz, crossfaded through the items' gain and
// limiter, the mix's preamp and a 10-band equaliser into the null output at
// 48 kHz (probe_output), beside mpv playing the same two files gapless to
// its null output at 48 kHz through ten equalizer bands, volume and
// alimiter. The null outputs run in real time on both sides, so each side
// plays the whole 24 s of input. Both run as whole processes and are timed
// the same way: the child's CPU time (user + system) per second of audio it
// played, and its peak resident memory.
// Counters: cpu_per_s, mpv_cpu_per_s, ratio (goal: at most 0.5), max_rss_mb
// (goal: under 40), mpv_max_rss_mb.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

constexpr int kSecondsEach = 12;
constexpr int kCrossfadeMs = 2000;
constexpr double kItemGainDb = -3.0;
constexpr double kPreampDb = -2.0;
constexpr int kBandHz[10] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double kBandDb[10] = {3, 2, 1, 0.5, -1, -2, 1, 2, 3, 1};

struct Files
{
    test_support::TempDir temp; // removed at exit with what is in it
    std::string flac;
    std::string mp3;
    bool ok = false;

    static Files& get()
    {
        static Files files;
        return files;
    }

    Files()
    {
        flac = temp.file("first.flac");
        mp3 = temp.file("second.mp3");
        const std::string length = std::to_string(kSecondsEach);
        ok = std::system(("sox -n -r 44100 -c 2 -b 16 " + flac + " synth " + length + " pinknoise synth " + length +
                          " sine mix 220 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("sox -n -r 48000 -c 2 -b 16 " + temp.file("second.wav") + " synth " + length +
                          " sine 300-3000 vol 0.4 2>/dev/null && ffmpeg -nostdin -v error -y -i " +
                          temp.file("second.wav") + " -b:a 192k " + mp3)
                             .c_str()) == 0;
    }
};

struct Usage
{
    double cpu = -1; // seconds, -1 when the run failed
    double maxRssMb = 0;
};

// Runs a program to its end (its output to /dev/null) and returns its usage.
Usage runTimed(const std::vector<std::string>& argv)
{
    Usage result;
    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result;
    result.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    result.maxRssMb = usage.ru_maxrss / 1024.0;
    return result;
}

std::vector<std::string> ourCommand(const Files& files)
{
    std::string bands;
    for (int i = 0; i < 10; ++i)
        bands += (i ? "," : "") + std::to_string(kBandHz[i]) + ":" + std::to_string(kBandDb[i]);
    return {PROBE_OUTPUT_PATH, "--quiet", "--device", "null", "--rate", "48000", "--crossfade",
            std::to_string(kCrossfadeMs), "--gain", std::to_string(kItemGainDb), "--limiter", "--preamp",
            std::to_string(kPreampDb), "--eq", bands, files.flac, files.mp3};
}

std::vector<std::string> mpvCommand(const Files& files)
{
    std::string filters = "volume=volume=" + std::to_string(kItemGainDb + kPreampDb) + "dB";
    for (int i = 0; i < 10; ++i)
        filters += ",equalizer=f=" + std::to_string(kBandHz[i]) + ":t=q:w=1.41:g=" + std::to_string(kBandDb[i]);
    filters += ",alimiter=limit=0.891:attack=5:release=100";
    return {"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=null", "--audio-samplerate=48000",
            "--gapless-audio=yes", "--af=" + filters, files.flac, files.mp3};
}

void BM_OutputPathAgainstMpv(benchmark::State& state)
{
    Files& files = Files::get();
    if (!files.ok) {
        state.SkipWithError("could not make the input files (sox, ffmpeg)");
        return;
    }
    double ours = 0, mpv = 0, ourRss = 0, mpvRss = 0;
    for (auto _ : state) {
        const Usage a = runTimed(ourCommand(files));
        const Usage b = runTimed(mpvCommand(files));
        if (a.cpu < 0 || b.cpu < 0) {
            state.SkipWithError(a.cpu < 0 ? "probe_output failed" : "mpv failed (is it installed?)");
            return;
        }
        ours += a.cpu;
        mpv += b.cpu;
        ourRss = std::max(ourRss, a.maxRssMb);
        mpvRss = std::max(mpvRss, b.maxRssMb);
    }
    const double n = static_cast<double>(state.iterations());
    const double ourAudio = 2.0 * kSecondsEach - kCrossfadeMs / 1000.0; // the crossfade overlaps the two
    const double mpvAudio = 2.0 * kSecondsEach;
    state.counters["cpu_per_s"] = ours / n / ourAudio;
    state.counters["mpv_cpu_per_s"] = mpv / n / mpvAudio;
    state.counters["ratio"] = mpv > 0 ? (ours / ourAudio) / (mpv / mpvAudio) : 0;
    state.counters["max_rss_mb"] = ourRss;
    state.counters["mpv_max_rss_mb"] = mpvRss;
}
BENCHMARK(BM_OutputPathAgainstMpv)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

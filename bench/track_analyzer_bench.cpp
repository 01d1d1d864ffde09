// Analysing the loudness of a 10-minute FLAC, against ffmpeg measuring the
// same file with its ebur128 filter and against ffmpeg only decoding it, in
// the same run. Every side runs as a whole process and is timed by its CPU
// time (user + system). Counters: cpu_s (the analysis), ffmpeg_ebur128_cpu_s,
// ffmpeg_decode_cpu_s and decode_ratio = cpu_s / ffmpeg_decode_cpu_s (goal:
// at most 1.2).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Files
{
    std::string dir;
    std::string flac;
    bool ok = false;

    static Files& get()
    {
        static Files files;
        return files;
    }

    Files()
    {
        char pattern[] = "/tmp/analysis-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        const std::string wav = dir + "/src.wav";
        flac = dir + "/ten.flac";
        ok = std::system(("sox -n -r 44100 -c 2 -b 16 " + wav +
                          " synth 600 pinknoise synth 600 sine mix 220 synth 600 sine mix 330 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i " + wav + " " + flac).c_str()) == 0;
        std::filesystem::remove(wav);
    }

    ~Files() { std::filesystem::remove_all(dir); }
};

// Runs a program to its end and returns its CPU seconds, or -1.
double runTimed(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void BM_AnalyseTenMinuteFlac(benchmark::State& state)
{
    Files& files = Files::get();
    if (!files.ok)
    {
        state.SkipWithError("could not make the fixture (sox, ffmpeg)");
        return;
    }
    double ours = 0, ebur = 0, decode = 0;
    for (auto _ : state)
    {
        double a = runTimed({VANTIC_PROBE_ANALYZE, "--quiet", files.flac});
        double b = runTimed({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", files.flac, "-af",
                             "ebur128", "-f", "null", "-"});
        double c = runTimed({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", files.flac, "-f", "null",
                             "-"});
        if (a < 0 || b < 0 || c < 0)
        {
            state.SkipWithError("a run failed");
            return;
        }
        ours += a;
        ebur += b;
        decode += c;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_s"] = ours / n;
    state.counters["ffmpeg_ebur128_cpu_s"] = ebur / n;
    state.counters["ffmpeg_decode_cpu_s"] = decode / n;
    state.counters["decode_ratio"] = ours / decode;
}
BENCHMARK(BM_AnalyseTenMinuteFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

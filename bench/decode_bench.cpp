// Decoding a 10-minute FLAC and a 10-minute MP3 to float through the
// platform layer, against `ffmpeg -f null` decoding the same files in the
// same run (one thread, float output). Both sides are timed the same way:
// each runs as a whole process (the layer through tools/probe_decode), and
// its CPU time is what the finished child used, start-up included.
// Counters: cpu_s (the layer), ffmpeg_cpu_s, and cpu_ratio = cpu_s /
// ffmpeg_cpu_s (goal: at most 1.15). The fixtures are removed at exit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Files
{
    std::string dir;
    std::string flac;
    std::string mp3;
    bool ok = false;

    static Files& get()
    {
        static Files files; // destroyed at exit: the folder goes with it
        return files;
    }

    Files()
    {
        char pattern[] = "/tmp/decode-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        const std::string wav = dir + "/src.wav";
        flac = dir + "/ten.flac";
        mp3 = dir + "/ten.mp3";
        // Music-like: a chord over pink noise, ten minutes.
        ok = std::system(("sox -n -r 44100 -c 2 -b 16 " + wav +
                          " synth 600 pinknoise synth 600 sine mix 220 synth 600 sine mix 330 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i " + wav + " " + flac).c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i " + wav + " -c:a libmp3lame -b:a 256k " + mp3).c_str()) == 0;
        std::filesystem::remove(wav);
    }

    ~Files()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

double childrenCpu()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Runs a program to its end with stdout and stderr discarded; the CPU time
// it used, or -1 when it failed.
double runProcess(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const double start = childrenCpu();
    pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return childrenCpu() - start;
}

double layerDecode(const std::string& path)
{
    return runProcess({PROBE_DECODE_PATH, path, "/dev/null"});
}

double ffmpegDecode(const std::string& path)
{
    return runProcess({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-map", "0:a", "-c:a",
                       "pcm_f32le", "-f", "null", "-"});
}

void decodeAgainstFfmpeg(benchmark::State& state, const std::string& path)
{
    if (!Files::get().ok) {
        state.SkipWithError("fixtures could not be made (sox, ffmpeg)");
        return;
    }
    double layer = 1e30, ffmpeg = 1e30;
    bool failed = false;
    for (auto _ : state) {
        // The best of three runs each, interleaved.
        for (int run = 0; run < 3; ++run) {
            const double l = layerDecode(path);
            const double f = ffmpegDecode(path);
            failed = failed || l < 0 || f <= 0;
            layer = std::min(layer, l);
            ffmpeg = std::min(ffmpeg, f);
        }
    }
    if (failed) {
        state.SkipWithError("decoding failed");
        return;
    }
    state.counters["cpu_s"] = layer;
    state.counters["ffmpeg_cpu_s"] = ffmpeg;
    state.counters["cpu_ratio"] = layer / ffmpeg;
}

void BM_DecodeFlac10Min(benchmark::State& state)
{
    decodeAgainstFfmpeg(state, Files::get().flac);
}

void BM_DecodeMp310Min(benchmark::State& state)
{
    decodeAgainstFfmpeg(state, Files::get().mp3);
}

BENCHMARK(BM_DecodeFlac10Min)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DecodeMp310Min)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Decoding a 10-minute FLAC and a 10-minute MP3 to float through the
// platform layer, against `ffmpeg -f null` decoding the same files in the
// same run (one thread, float output). Counters: cpu_s (the layer),
// ffmpeg_cpu_s, and cpu_ratio = cpu_s / ffmpeg_cpu_s (goal: at most 1.15).
#include <benchmark/benchmark.h>

#include "bass.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
        static Files* files = new Files();
        return *files;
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

    ~Files() { std::filesystem::remove_all(dir); }
};

double processCpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double childrenCpu()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double layerDecode(const std::string& path, uint64_t& frames)
{
    const double start = processCpu();
    HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    if (!stream)
        return -1;
    std::vector<float> buffer(16384);
    frames = 0;
    for (;;) {
        DWORD got = BASS_ChannelGetData(stream, buffer.data(), 65536 | BASS_DATA_FLOAT);
        if (got == DWORD(-1))
            break;
        frames += got / 8;
    }
    BASS_StreamFree(stream);
    return processCpu() - start;
}

double ffmpegDecode(const std::string& path)
{
    const double start = childrenCpu();
    pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path.c_str(), "-map", "0:a",
               "-c:a", "pcm_f32le", "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return childrenCpu() - start;
}

void decodeAgainstFfmpeg(benchmark::State& state, const std::string& path)
{
    if (!Files::get().ok) {
        state.SkipWithError("fixtures could not be made (sox, ffmpeg)");
        return;
    }
    double layer = 1e30, ffmpeg = 1e30;
    uint64_t frames = 0;
    for (auto _ : state) {
        // The best of three runs each, interleaved.
        for (int run = 0; run < 3; ++run) {
            layer = std::min(layer, layerDecode(path, frames));
            ffmpeg = std::min(ffmpeg, ffmpegDecode(path));
        }
    }
    if (layer < 0 || ffmpeg <= 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    state.counters["cpu_s"] = layer;
    state.counters["ffmpeg_cpu_s"] = ffmpeg;
    state.counters["cpu_ratio"] = layer / ffmpeg;
    state.counters["frames"] = static_cast<double>(frames);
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

// Decoding a 10-minute FLAC, MP3 and Opus file to float through the
// platform layer, against ffmpeg decoding the same files to float in the
// same run (one thread, `-f null`). Both sides run as whole processes (the
// layer through tools/probe_decode) and are timed the same way: the finished
// child's CPU time (user + system, from wait4).
//
// Method: start-up is taken out on both sides: each also decodes a 1-second
// file of the same format, and the figure is the CPU of the long file less
// that of the short one, per second of audio. One warm-up pair, then paired
// rounds (layer and ffmpeg one after the other, the order alternating);
// medians with the spread. VANTIC_BENCH_ROUNDS (5) changes a run.
//
// Goal: the layer at most 1.15 of ffmpeg's CPU.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTiming.h"

namespace {

using namespace benchtiming;

constexpr int kSeconds = 600;
constexpr double kGoalRatio = 1.15;

struct Format
{
    const char* name;
    const char* extension;
    const char* encoder; // ffmpeg's options for it
};

const Format kFormats[] = {
    {"Flac", "flac", ""},
    {"Mp3", "mp3", "-c:a libmp3lame -b:a 256k"},
    {"Opus", "opus", "-c:a libopus -b:a 160k"},
};

struct Files
{
    std::string dir;
    bool ok = false;

    static Files& get()
    {
        static Files files; // destroyed at exit: the folder goes with it
        return files;
    }

    std::string path(const Format& format, bool full) const
    {
        return dir + "/" + (full ? "full." : "short.") + format.extension;
    }

    Files()
    {
        char pattern[] = "/tmp/decode-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        // Music-like: a chord over pink noise.
        auto wav = [&](const std::string& path, int seconds) {
            const std::string length = std::to_string(seconds);
            return std::system(("sox -n -r 44100 -c 2 -b 16 " + path + " synth " + length + " pinknoise synth " +
                                length + " sine mix 220 synth " + length + " sine mix 330 vol 0.4 2>/dev/null")
                                   .c_str()) == 0;
        };
        ok = wav(dir + "/full.wav", kSeconds) && wav(dir + "/short.wav", 1);
        for (const Format& format : kFormats)
            for (bool full : {true, false})
                ok = ok && std::system(("ffmpeg -nostdin -v error -y -i " + dir + (full ? "/full.wav " : "/short.wav ") +
                                        format.encoder + " " + path(format, full))
                                           .c_str()) == 0;
        std::filesystem::remove(dir + "/full.wav");
        std::filesystem::remove(dir + "/short.wav");
    }

    ~Files()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

double layerDecode(const std::string& path) { return run({PROBE_DECODE_PATH, path, "/dev/null"}).cpu; }

double ffmpegDecode(const std::string& path)
{
    return run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-map", "0:a", "-c:a", "pcm_f32le",
                "-f", "null", "-"})
        .cpu;
}

void BM_DecodeAgainstFfmpeg(benchmark::State& state)
{
    const Format& format = kFormats[state.range(0)];
    for (auto _ : state) {
    }
    Files& files = Files::get();
    if (!files.ok) {
        state.SkipWithError("fixtures could not be made (sox, ffmpeg)");
        return;
    }
    const std::string full = files.path(format, true), shortFile = files.path(format, false);
    // Warm-up: the files in the page cache, the libraries loaded once.
    if (layerDecode(shortFile) < 0 || ffmpegDecode(shortFile) < 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    std::vector<double> layer, ffmpeg, ratio;
    const int rounds = envInt("VANTIC_BENCH_ROUNDS", 5);
    for (int round = 0; round < rounds; ++round) {
        double l = 0, ls = 0, f = 0, fs = 0;
        auto ours = [&] {
            ls = layerDecode(shortFile);
            l = layerDecode(full);
        };
        auto peer = [&] {
            fs = ffmpegDecode(shortFile);
            f = ffmpegDecode(full);
        };
        if (round % 2 == 0) {
            ours();
            peer();
        } else {
            peer();
            ours();
        }
        if (l < 0 || ls < 0 || f < 0 || fs < 0) {
            state.SkipWithError("decoding failed");
            return;
        }
        const double audio = kSeconds - 1.0;
        layer.push_back((l - ls) / audio);
        ffmpeg.push_back((f - fs) / audio);
        ratio.push_back(f > fs ? (l - ls) / (f - fs) : 0);
    }
    const std::string goal = goalLine("ratio", median(ratio), kGoalRatio);
    std::printf("decode %s, %d rounds, load average %.1f: layer %s ms/s, ffmpeg %s ms/s, ratio %s; %s\n", format.name,
                rounds, loadAverage(), spread(milliseconds(layer)).c_str(), spread(milliseconds(ffmpeg)).c_str(),
                spread(ratio).c_str(), goal.c_str());
    std::fflush(stdout);
    state.SetLabel(std::string(format.name) + ": " + goal);
    state.counters["cpu_ms_per_s"] = median(layer) * 1000;
    state.counters["ffmpeg_cpu_ms_per_s"] = median(ffmpeg) * 1000;
    state.counters["cpu_ratio"] = median(ratio);
    state.counters["ratio_min"] = minOf(ratio);
    state.counters["ratio_max"] = maxOf(ratio);
}

BENCHMARK(BM_DecodeAgainstFfmpeg)->DenseRange(0, 2)->Iterations(1);

} // namespace

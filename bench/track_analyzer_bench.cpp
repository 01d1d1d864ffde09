// Analysing the loudness of a 10-minute FLAC (tools/probe_analyze) against
// our own decode of the same file (tools/probe_decode, to /dev/null), in the
// same run. Both sides run as whole processes, timed the same way by their
// CPU time (user + system, wait4), each on the 10-minute file and on a
// 1-second one of the same kind; start-up is taken out as the difference.
// After a warm-up pair, TRACK_BENCH_ROUNDS (7) rounds with the first side
// alternating; the figures are medians with the lowest and highest round.
// Goal: the analysis at most 1.0x of the decode, start-up taken out; the
// whole-process ratio is printed beside it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTiming.h"

namespace {

struct Files
{
    std::string dir;
    std::string flac;
    std::string shortFlac; // one second, for the start-up of each side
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
        shortFlac = dir + "/one.flac";
        ok = std::system(("sox -n -r 44100 -c 2 -b 16 " + wav +
                          " synth 600 pinknoise synth 600 sine mix 220 synth 600 sine mix 330 vol 0.4 2>/dev/null")
                             .c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i " + wav + " " + flac).c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i " + wav + " -t 1 " + shortFlac).c_str()) == 0;
        std::filesystem::remove(wav);
    }

    ~Files() { std::filesystem::remove_all(dir); }
};

// CPU seconds of a whole run, or -1.
double cpuOf(const std::vector<std::string>& argv)
{
    return benchtiming::run(argv).cpu;
}

void BM_AnalyseTenMinuteFlac(benchmark::State& state)
{
    Files& files = Files::get();
    if (!files.ok)
    {
        state.SkipWithError("could not make the fixture (sox, ffmpeg)");
        return;
    }
    const int rounds = benchtiming::envInt("TRACK_BENCH_ROUNDS", 7);
    auto analyse = [](const std::string& file) { return cpuOf({VANTIC_PROBE_ANALYZE, "--quiet", file}); };
    auto decode = [](const std::string& file) { return cpuOf({PROBE_DECODE_PATH, file, "/dev/null"}); };
    std::vector<double> ours, theirs, oursWhole, theirsWhole, ratios, wholeRatios;
    for (auto _ : state)
    {
        for (int round = -1; round < rounds; ++round)
        {
            double a = 0, as = 0, d = 0, ds = 0;
            if (round % 2 == 0)
            {
                a = analyse(files.flac), as = analyse(files.shortFlac);
                d = decode(files.flac), ds = decode(files.shortFlac);
            }
            else
            {
                d = decode(files.flac), ds = decode(files.shortFlac);
                a = analyse(files.flac), as = analyse(files.shortFlac);
            }
            if (a < 0 || as < 0 || d < 0 || ds < 0)
            {
                state.SkipWithError("a run failed");
                return;
            }
            if (round < 0) continue;
            ours.push_back(a - as);
            theirs.push_back(d - ds);
            oursWhole.push_back(a);
            theirsWhole.push_back(d);
            if (d - ds > 0) ratios.push_back((a - as) / (d - ds));
            wholeRatios.push_back(a / d);
            std::fprintf(stderr, "  round %d: analysis %.3f s (start-up %.3f), decode %.3f s (start-up %.3f)\n", round, a,
                         as, d, ds);
        }
    }
    std::printf("  analysis %s s, decode %s s, start-up taken out (load %.1f)\n", benchtiming::spread(ours).c_str(),
                benchtiming::spread(theirs).c_str(), benchtiming::loadAverage());
    std::printf("  ratio %s, whole processes %s\n", benchtiming::spread(ratios).c_str(),
                benchtiming::spread(wholeRatios).c_str());
    const std::string line =
        benchtiming::goalLine("analysis over decode CPU, start-up out", benchtiming::median(ratios), 1.0);
    std::printf("  %s\n", line.c_str());
    state.counters["cpu_s"] = benchtiming::median(ours);
    state.counters["decode_cpu_s"] = benchtiming::median(theirs);
    state.counters["ratio"] = benchtiming::median(ratios);
    state.counters["whole_ratio"] = benchtiming::median(wholeRatios);
    state.SetLabel(line);
}
BENCHMARK(BM_AnalyseTenMinuteFlac)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

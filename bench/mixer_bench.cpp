// The mixer chain against sox doing the same work in one process: two 44.1
// kHz stereo inputs decoded from 16-bit WAV files, resampled to 48 kHz at the
// same soxr quality (BASS_CONFIG_SRC 2, sox's "rate -m"), summed to stereo
// and put through three peaking equaliser bands, to the end. Our side runs in
// this process (a decode-only mixer pulled to its end); sox merges the two
// files into four channels (-M), resamples them, sums them back to stereo
// (remix -m 1,3 2,4: a plain sum, as the mixer's) and applies the bands, as
// one process writing float samples to /dev/null.
//
// Method: CPU time (user + system) on both sides: ours the process's own
// around the whole chain (streams made and freed included), sox's the
// finished child's (wait4). Start-up is taken out on both sides: each also
// mixes 1-second files, and the CPU per audio second is (CPU of the long
// files - CPU of the 1-second files) / (length - 1 s). One warm-up pair, then
// paired rounds in alternating order; medians with the spread.
// VANTIC_BENCH_ROUNDS (7) and VANTIC_BENCH_SECONDS (60) change a run.
//
// Goal: our mix at most 0.4 of sox's CPU.
#include "bass.h"
#include "bass_fx.h"
#include "bassmix.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTiming.h"

namespace {

using namespace benchtiming;

constexpr int kInputRate = 44100;
constexpr int kMixRate = 48000;
constexpr int kQuality = 2;
const char* kSoxQuality = "-m";
constexpr double kGoalRatio = 0.4;

struct Band
{
    float centre;
    float gain;
};
constexpr Band kBands[3] = {{100.0f, 3.0f}, {1000.0f, -2.0f}, {8000.0f, 4.0f}};

int audioSeconds() { return envInt("VANTIC_BENCH_SECONDS", 60); }

struct Inputs
{
    std::string a;
    std::string b;
};

struct Files
{
    std::string dir;
    Inputs full;
    Inputs shortOnes;
    bool ok = false;

    Files()
    {
        char pattern[] = "/tmp/mixer-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        auto make = [&](Inputs& inputs, const std::string& stem, int seconds) {
            inputs.a = dir + "/" + stem + "-a.wav";
            inputs.b = dir + "/" + stem + "-b.wav";
            const std::string head = "sox -n -r " + std::to_string(kInputRate) + " -c 2 -b 16 ";
            const std::string length = " synth " + std::to_string(seconds);
            return std::system((head + inputs.a + length + " pinknoise vol 0.3").c_str()) == 0 &&
                   std::system((head + inputs.b + length + " sine 300-3000 vol 0.3").c_str()) == 0;
        };
        ok = make(full, "full", audioSeconds()) && make(shortOnes, "short", 1);
    }
    ~Files()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

// Our chain to its end; the CPU seconds it took, -1 when it did not
// deliver the whole mix.
double runMixer(const Inputs& inputs, int seconds)
{
    const double start = selfCpu();
    BASS_SetConfig(BASS_CONFIG_SRC, kQuality);
    const DWORD flags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
    HSTREAM a = BASS_StreamCreateFile(FALSE, inputs.a.c_str(), 0, 0, flags);
    HSTREAM b = BASS_StreamCreateFile(FALSE, inputs.b.c_str(), 0, 0, flags);
    HSTREAM mixer = BASS_Mixer_StreamCreate(kMixRate, 2, flags);
    BASS_Mixer_StreamAddChannel(mixer, a, 0);
    BASS_Mixer_StreamAddChannel(mixer, b, 0);
    HFX eq = BASS_ChannelSetFX(mixer, BASS_FX_BFX_PEAKEQ, 1);
    bool chain = a && b && mixer && eq && BASS_Mixer_StreamGetChannels(mixer, nullptr, 0) == 2;
    for (int i = 0; i < 3; ++i) {
        BASS_BFX_PEAKEQ band{i, 0.0f, 1.41f, kBands[i].centre, kBands[i].gain, BASS_BFX_CHANALL};
        chain = BASS_FXSetParameters(eq, &band) && chain;
    }
    std::vector<float> block(4096 * 2);
    int64_t frames = 0;
    while (chain) {
        DWORD r = BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(block.size() * 4) | BASS_DATA_FLOAT);
        if (r == DWORD(-1) || r == 0)
            break;
        frames += r / 8;
    }
    BASS_StreamFree(mixer);
    BASS_StreamFree(a);
    BASS_StreamFree(b);
    const double used = selfCpu() - start;
    return frames == int64_t(seconds) * kMixRate ? used : -1;
}

// Sox doing the same in one process; the CPU seconds it took, -1 on failure.
double runSox(const Inputs& inputs)
{
    std::vector<std::string> argv = {"sox", "-q", "-M", inputs.a, inputs.b, "-t", "f32", "/dev/null",
                                     "rate", kSoxQuality, std::to_string(kMixRate), "remix", "-m", "1,3", "2,4"};
    for (const Band& band : kBands)
        argv.insert(argv.end(), {"equalizer", std::to_string(band.centre), "1.41q", std::to_string(band.gain)});
    return run(argv).cpu;
}

struct Figures
{
    bool ok = false;
    std::string error;
    std::vector<double> ours; // CPU seconds per audio second
    std::vector<double> sox;
    std::vector<double> ratio;
    double load = 0;
};

Figures measure()
{
    Figures f;
    Files files;
    if (!files.ok) {
        f.error = "sox could not make the input files";
        return f;
    }
    const int seconds = audioSeconds();
    const double audio = seconds - 1.0;
    // Warm-up: the files in the page cache, the code paths run once.
    if (runMixer(files.shortOnes, 1) < 0 || runSox(files.shortOnes) < 0) {
        f.error = "the mixer chain or sox failed";
        return f;
    }
    const int rounds = envInt("VANTIC_BENCH_ROUNDS", 7);
    for (int round = 0; round < rounds; ++round) {
        double ours = 0, oursShort = 0, sox = 0, soxShort = 0;
        auto mixer = [&] {
            oursShort = runMixer(files.shortOnes, 1);
            ours = runMixer(files.full, seconds);
        };
        auto peer = [&] {
            soxShort = runSox(files.shortOnes);
            sox = runSox(files.full);
        };
        if (round % 2 == 0) {
            mixer();
            peer();
        } else {
            peer();
            mixer();
        }
        if (ours < 0 || oursShort < 0 || sox < 0 || soxShort < 0) {
            f.error = ours < 0 || oursShort < 0 ? "the mixer chain did not deliver the whole mix" : "sox failed";
            return f;
        }
        const double o = (ours - oursShort) / audio, s = (sox - soxShort) / audio;
        f.ours.push_back(o);
        f.sox.push_back(s);
        f.ratio.push_back(s > 0 ? o / s : 0);
    }
    f.load = loadAverage();
    f.ok = true;
    std::printf("mixer chain against one sox process, %d rounds of %d s, load average %.1f: ours %s ms/s, sox %s "
                "ms/s, ratio %s; %s\n",
                rounds, seconds, f.load, spread(milliseconds(f.ours)).c_str(), spread(milliseconds(f.sox)).c_str(), spread(f.ratio).c_str(),
                goalLine("ratio", median(f.ratio), kGoalRatio).c_str());
    std::fflush(stdout);
    return f;
}

void BM_MixerChainAgainstSox(benchmark::State& state)
{
    static const Figures f = measure();
    for (auto _ : state) {
    }
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    state.SetLabel(goalLine("ratio", median(f.ratio), kGoalRatio));
    state.counters["mixer_cpu_ms_per_s"] = median(f.ours) * 1000;
    state.counters["sox_cpu_ms_per_s"] = median(f.sox) * 1000;
    state.counters["ratio"] = median(f.ratio);
    state.counters["ratio_min"] = minOf(f.ratio);
    state.counters["ratio_max"] = maxOf(f.ratio);
    state.counters["load"] = f.load;
}

} // namespace

BENCHMARK(BM_MixerChainAgainstSox)->Iterations(1);

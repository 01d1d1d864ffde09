// The mixer chain against sox: two 44.1 kHz stereo inputs resampled to
// 48 kHz, mixed, through three peaking equaliser bands, decode-only to the
// end. Reports CPU seconds per second of audio for both and their ratio
// (goal: at most 1.0). Both decode the same 16-bit WAV files, made by sox in
// the set-up; both resample each input on its own before mixing, at the
// same soxr quality (BASS_CONFIG_SRC 2, sox's "rate -m").
#include "bass.h"
#include "bass_fx.h"
#include "bassmix.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kInputRate = 44100;
constexpr int kMixRate = 48000;
constexpr int kQuality = 2;
const char* kSoxQuality = "-m";

struct Band
{
    float centre;
    float gain;
};
constexpr Band kBands[3] = {{100.0f, 3.0f}, {1000.0f, -2.0f}, {8000.0f, 4.0f}};

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Files
{
    std::string dir;
    std::string a;
    std::string b;

    Files()
    {
        dir = (std::filesystem::temp_directory_path() / "mixer-bench").string();
        std::filesystem::create_directories(dir);
        a = dir + "/a.wav";
        b = dir + "/b.wav";
        std::string head = "sox -n -r " + std::to_string(kInputRate) + " -c 2 -b 16 ";
        std::string length = " synth " + std::to_string(kSeconds);
        if (std::system((head + a + length + " pinknoise vol 0.3").c_str()) != 0 ||
            std::system((head + b + length + " sine 300-3000 vol 0.3").c_str()) != 0)
            a.clear();
    }
    ~Files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Our chain; returns the mixed frames, 0 on failure.
int64_t runMixer(const Files& files)
{
    BASS_SetConfig(BASS_CONFIG_SRC, kQuality);
    const DWORD flags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
    HSTREAM a = BASS_StreamCreateFile(FALSE, files.a.c_str(), 0, 0, flags);
    HSTREAM b = BASS_StreamCreateFile(FALSE, files.b.c_str(), 0, 0, flags);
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
    return frames;
}

bool runSox(const Files& files)
{
    auto input = [&](const std::string& path) {
        return std::string("-v 1 \"|sox ") + path + " -p rate " + kSoxQuality + " " + std::to_string(kMixRate) + "\"";
    };
    std::string command = "sox -m " + input(files.a) + " " + input(files.b) + " -t f32 /dev/null";
    for (const Band& band : kBands)
        command += " equalizer " + std::to_string(band.centre) + " 1.41q " + std::to_string(band.gain);
    return std::system(command.c_str()) == 0;
}

void BM_MixerChainAgainstSox(benchmark::State& state)
{
    Files files;
    if (files.a.empty()) {
        state.SkipWithError("sox could not make the input files");
        return;
    }
    double ours = 0, sox = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        double t0 = cpuSeconds(RUSAGE_SELF);
        frames = runMixer(files);
        ours += cpuSeconds(RUSAGE_SELF) - t0;
        if (frames != int64_t(kSeconds) * kMixRate) {
            state.SkipWithError("the mixer chain did not deliver the whole mix");
            return;
        }
        double c0 = cpuSeconds(RUSAGE_CHILDREN);
        if (!runSox(files)) {
            state.SkipWithError("sox failed");
            return;
        }
        sox += cpuSeconds(RUSAGE_CHILDREN) - c0;
    }
    const double audio = static_cast<double>(kSeconds) * state.iterations();
    state.counters["mixer_cpu_per_s"] = ours / audio;
    state.counters["sox_cpu_per_s"] = sox / audio;
    state.counters["ratio"] = sox > 0 ? ours / sox : 0;
    state.counters["frames"] = static_cast<double>(frames);
}

} // namespace

BENCHMARK(BM_MixerChainAgainstSox)->Iterations(3)->Unit(benchmark::kMillisecond);

// The whole output path against mpv, side by side in one run: a 3-minute
// 44.1 kHz FLAC, the same as MP3, and a 48 kHz Opus, each played to the
// real-time null output by tools/probe_output (reader, decoder, playing
// item, gapless channel, mix, device) and by mpv --ao=null, plain and with
// effects on both sides: the item's gain, the limiter, the mix's preamp, ten
// peaking equaliser bands and the output volume (mpv: a volume filter, ten
// equalizer bands, alimiter and --volume). Both sides run at the same output
// rate: 48 kHz (both resample the 44.1 kHz files), and 44.1 kHz with our
// device opened at the first item's rate by source matching (neither
// resamples). A queue of 100 two-second FLAC tracks joined gaplessly on both
// sides shows the memory: peak resident and a leak check (resident after
// track 10 and after track 100).
//
// Method: every run is a whole process, timed by its own CPU time (user +
// system, from wait4) and peak resident memory. Each case runs as a pair, our
// side and mpv at the same time on the same machine, their start order
// alternating from round to round; all pairs of a round run at once (the
// null outputs pace in real time, so a round lasts as long as the audio).
// Start-up is taken out: each side also plays a 1-second file, and the CPU
// per audio second is (CPU of the long file - CPU of the 1-second file) /
// (its length - 1 s). Figures are medians over the rounds, with the spread.
// VANTIC_BENCH_ROUNDS (3), VANTIC_BENCH_SECONDS (180) and VANTIC_BENCH_QUEUE
// (100 tracks) shorten a run.
//
// Goals: our CPU per audio second at most 0.5 of mpv's in every case; under
// 40 MB peak resident on the queue, and resident after track 100 within 1 MB
// of that after track 10.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ProcessTiming.h"
#include "TestSupport.h"

namespace {

using namespace benchtiming;

constexpr double kItemGainDb = -3.0;
constexpr double kPreampDb = -2.0;
constexpr int kVolume = 80;
constexpr int kBandHz[10] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double kBandDb[10] = {3, 2, 1, 0.5, -1, -2, 1, 2, 3, 1};
constexpr int kQueueTrackSeconds = 2;
constexpr double kGoalRatio = 0.5;
constexpr double kGoalPeakMb = 40.0;
constexpr double kGoalGrowthMb = 1.0;

enum class Format { Flac, Mp3, Opus };

struct Case
{
    const char* name;
    Format format;
    bool effects;
    bool matched; // output at the file's own 44.1 kHz (source matching)
};

const Case kCases[] = {
    {"Flac", Format::Flac, false, false},
    {"FlacEffects", Format::Flac, true, false},
    {"Mp3", Format::Mp3, false, false},
    {"Mp3Effects", Format::Mp3, true, false},
    {"Opus", Format::Opus, false, false},
    {"OpusEffects", Format::Opus, true, false},
    {"FlacSourceMatched", Format::Flac, false, true},
    {"FlacSourceMatchedEffects", Format::Flac, true, true},
};
constexpr size_t kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

int audioSeconds() { return envInt("VANTIC_BENCH_SECONDS", 180); }
int queueTracks() { return std::max(envInt("VANTIC_BENCH_QUEUE", 100), 11); }

struct Files
{
    test_support::TempDir temp; // removed at exit with what is in it
    std::map<Format, std::string> full;  // audioSeconds() long
    std::map<Format, std::string> short_; // one second
    std::string queueTrack;
    bool ok = false;

    static Files& get()
    {
        static Files files;
        return files;
    }

    Files()
    {
        // Music-like: a chord over pink noise.
        auto make = [&](const std::string& wav, int seconds, int rate) {
            const std::string length = std::to_string(seconds);
            return std::system(("sox -n -r " + std::to_string(rate) + " -c 2 -b 16 " + wav + " synth " + length +
                                " pinknoise synth " + length + " sine mix 220 synth " + length +
                                " sine mix 330 vol 0.4 2>/dev/null")
                                   .c_str()) == 0;
        };
        auto encode = [&](const std::string& wav, const std::string& stem, std::map<Format, std::string>& out) {
            out[Format::Flac] = stem + ".flac";
            out[Format::Mp3] = stem + ".mp3";
            out[Format::Opus] = stem + ".opus";
            return std::system(("ffmpeg -nostdin -v error -y -i " + wav + " " + out[Format::Flac]).c_str()) == 0 &&
                   std::system(("ffmpeg -nostdin -v error -y -i " + wav + " -c:a libmp3lame -b:a 256k " +
                                out[Format::Mp3])
                                   .c_str()) == 0 &&
                   std::system(("opusenc --quiet --bitrate 160 " + wav + " " + out[Format::Opus]).c_str()) == 0;
        };
        const std::string wav = temp.file("full.wav"), shortWav = temp.file("short.wav"),
                          trackWav = temp.file("track.wav");
        queueTrack = temp.file("track.flac");
        ok = make(wav, audioSeconds(), 44100) && make(shortWav, 1, 44100) &&
             make(trackWav, kQueueTrackSeconds, 44100) && encode(wav, temp.file("full"), full) &&
             encode(shortWav, temp.file("short"), short_) &&
             std::system(("ffmpeg -nostdin -v error -y -i " + trackWav + " " + queueTrack).c_str()) == 0;
    }
};

std::vector<std::string> ourCommand(const Case& c, const std::string& file)
{
    std::vector<std::string> argv = {PROBE_OUTPUT_PATH, "--quiet", "--device", "null", "--rate", "48000"};
    if (c.matched)
        argv.push_back("--match-source");
    if (c.effects) {
        std::string bands;
        for (int i = 0; i < 10; ++i)
            bands += (i ? "," : "") + std::to_string(kBandHz[i]) + ":" + std::to_string(kBandDb[i]);
        argv.insert(argv.end(), {"--gain", std::to_string(kItemGainDb), "--limiter", "--preamp",
                                 std::to_string(kPreampDb), "--eq", bands, "--volume", std::to_string(kVolume)});
    }
    argv.push_back(file);
    return argv;
}

std::vector<std::string> mpvCommand(const Case& c, const std::string& file)
{
    std::vector<std::string> argv = {"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=null",
                                     "--gapless-audio=yes",
                                     std::string("--audio-samplerate=") + (c.matched ? "44100" : "48000")};
    if (c.effects) {
        std::string filters = "volume=volume=" + std::to_string(kItemGainDb + kPreampDb) + "dB";
        for (int i = 0; i < 10; ++i)
            filters += ",equalizer=f=" + std::to_string(kBandHz[i]) + ":t=q:w=1.41:g=" + std::to_string(kBandDb[i]);
        filters += ",alimiter=limit=0.891:attack=5:release=100";
        argv.push_back("--af=" + filters);
        argv.push_back("--volume=" + std::to_string(kVolume));
    }
    argv.push_back(file);
    return argv;
}

std::vector<std::string> queueOf(std::vector<std::string> argv, const std::string& track)
{
    for (int i = 0; i < queueTracks(); ++i)
        argv.push_back(track);
    return argv;
}

struct CaseFigures
{
    std::vector<double> ours; // CPU seconds per audio second, start-up taken out
    std::vector<double> mpv;
    std::vector<double> ratio;
    std::vector<double> ourRss;
    std::vector<double> mpvRss;
    int deviceRate = 0; // what our device ran at
};

struct QueueFigures
{
    std::vector<double> ours; // CPU seconds per audio second, start-up included
    std::vector<double> mpv;
    std::vector<double> ourPeak;
    std::vector<double> mpvPeak;
    std::vector<double> growth; // MiB, resident after track 100 less after track 10
    std::vector<double> after10;
    std::vector<double> after100;
};

struct Results
{
    bool ok = false;
    std::string error;
    CaseFigures cases[kCaseCount];
    QueueFigures queue;
    double loadBefore = 0;
    double loadAfter = 0;
    int rounds = 0;

    static Results& get()
    {
        static Results results = measure();
        return results;
    }

    static Results measure();
};

// The resident memory (MiB) the probe gave for item `number` when it let it go.
double residentAfter(const std::string& output, int number)
{
    const std::regex line("item " + std::to_string(number) + ": let go, resident ([0-9]+) kB");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return -1;
    return std::stod(match[1]) / 1024.0;
}

int deviceRate(const std::string& output)
{
    const std::regex line(" at ([0-9]+) Hz, latency");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

// Starts both sides of a pair, in the order given.
struct Pair
{
    std::unique_ptr<Process> ours;
    std::unique_ptr<Process> mpv;

    Pair(const std::vector<std::string>& ourArgv, const std::vector<std::string>& mpvArgv, bool oursFirst,
         bool keepOurOutput)
    {
        if (oursFirst)
            ours = std::make_unique<Process>(ourArgv, keepOurOutput);
        mpv = std::make_unique<Process>(mpvArgv, false);
        if (!oursFirst)
            ours = std::make_unique<Process>(ourArgv, keepOurOutput);
    }
};

Results Results::measure()
{
    Results r;
    Files& files = Files::get();
    if (!files.ok) {
        r.error = "could not make the input files (sox, ffmpeg, opusenc)";
        return r;
    }
    const int seconds = audioSeconds();
    r.rounds = envInt("VANTIC_BENCH_ROUNDS", 3);
    r.loadBefore = loadAverage();

    // Warm-up: one short pair each, not counted (files in the page cache,
    // the libraries loaded once).
    for (const Case& c : kCases) {
        Pair warm(ourCommand(c, files.short_[c.format]), mpvCommand(c, files.short_[c.format]), true, false);
        if (warm.ours->finish().cpu < 0 || warm.mpv->finish().cpu < 0) {
            r.error = std::string("the warm-up of ") + c.name + " failed (is mpv installed?)";
            return r;
        }
    }

    for (int round = 0; round < r.rounds; ++round) {
        const bool oursFirst = round % 2 == 0;
        // Start-up: the 1-second files, every pair at once.
        std::vector<std::unique_ptr<Pair>> shortPairs;
        for (const Case& c : kCases)
            shortPairs.push_back(std::make_unique<Pair>(ourCommand(c, files.short_[c.format]),
                                                        mpvCommand(c, files.short_[c.format]), oursFirst, false));
        std::vector<Usage> shortOurs, shortMpv;
        for (auto& pair : shortPairs) {
            shortOurs.push_back(pair->ours->finish());
            shortMpv.push_back(pair->mpv->finish());
        }

        // The long files and the queue, every pair at once.
        std::vector<std::unique_ptr<Pair>> pairs;
        for (const Case& c : kCases)
            pairs.push_back(std::make_unique<Pair>(ourCommand(c, files.full[c.format]),
                                                   mpvCommand(c, files.full[c.format]), oursFirst, true));
        std::vector<std::string> ourQueue = {PROBE_OUTPUT_PATH, "--quiet", "--memory", "--device", "null", "--rate",
                                             "48000"};
        std::vector<std::string> mpvQueue = {"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=null",
                                             "--gapless-audio=yes", "--audio-samplerate=48000"};
        Pair queue(queueOf(ourQueue, files.queueTrack), queueOf(mpvQueue, files.queueTrack), oursFirst, true);

        for (size_t i = 0; i < kCaseCount; ++i) {
            const Usage ours = pairs[i]->ours->finish();
            const Usage mpv = pairs[i]->mpv->finish();
            if (ours.cpu < 0 || mpv.cpu < 0 || shortOurs[i].cpu < 0 || shortMpv[i].cpu < 0) {
                r.error = std::string(kCases[i].name) + ": " + (ours.cpu < 0 || shortOurs[i].cpu < 0 ? "probe_output" : "mpv") +
                          " failed";
                return r;
            }
            CaseFigures& f = r.cases[i];
            const double audio = seconds - 1.0;
            const double o = (ours.cpu - shortOurs[i].cpu) / audio;
            const double m = (mpv.cpu - shortMpv[i].cpu) / audio;
            f.ours.push_back(o);
            f.mpv.push_back(m);
            f.ratio.push_back(m > 0 ? o / m : 0);
            f.ourRss.push_back(ours.maxRssMb);
            f.mpvRss.push_back(mpv.maxRssMb);
            f.deviceRate = deviceRate(ours.output);
        }
        const Usage ours = queue.ours->finish();
        const Usage mpv = queue.mpv->finish();
        if (ours.cpu < 0 || mpv.cpu < 0) {
            r.error = std::string("the queue: ") + (ours.cpu < 0 ? "probe_output" : "mpv") + " failed";
            return r;
        }
        const double queueAudio = static_cast<double>(queueTracks() * kQueueTrackSeconds);
        r.queue.ours.push_back(ours.cpu / queueAudio);
        r.queue.mpv.push_back(mpv.cpu / queueAudio);
        r.queue.ourPeak.push_back(ours.maxRssMb);
        r.queue.mpvPeak.push_back(mpv.maxRssMb);
        const double after10 = residentAfter(ours.output, 10), after100 = residentAfter(ours.output, queueTracks());
        r.queue.after10.push_back(after10);
        r.queue.after100.push_back(after100);
        r.queue.growth.push_back(after10 > 0 && after100 > 0 ? after100 - after10 : 1e9);
    }
    r.loadAfter = loadAverage();
    r.ok = true;

    std::printf("output path against mpv, %d rounds of %d s, load average %.1f before and %.1f after\n", r.rounds,
                seconds, r.loadBefore, r.loadAfter);
    for (size_t i = 0; i < kCaseCount; ++i) {
        const CaseFigures& f = r.cases[i];
        std::printf("  %-26s ours %s ms/s, mpv %s ms/s, ratio %s; %s\n", kCases[i].name,
                    spread(milliseconds(f.ours)).c_str(), spread(milliseconds(f.mpv)).c_str(),
                    spread(f.ratio).c_str(), goalLine("ratio", median(f.ratio), kGoalRatio).c_str());
    }
    std::printf("  queue of %d: peak %s MB (mpv %s MB); %s; %s\n", queueTracks(), spread(r.queue.ourPeak).c_str(),
                spread(r.queue.mpvPeak).c_str(), goalLine("peak MB", median(r.queue.ourPeak), kGoalPeakMb).c_str(),
                goalLine("growth MB from track 10 to 100", median(r.queue.growth), kGoalGrowthMb).c_str());
    std::fflush(stdout);
    return r;
}

void BM_OutputPathAgainstMpv(benchmark::State& state)
{
    const Case& c = kCases[state.range(0)];
    const Results& r = Results::get();
    for (auto _ : state) {
    }
    if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const CaseFigures& f = r.cases[state.range(0)];
    state.SetLabel(std::string(c.name) + ": " + goalLine("ratio", median(f.ratio), kGoalRatio));
    state.counters["cpu_ms_per_s"] = median(f.ours) * 1000;
    state.counters["mpv_cpu_ms_per_s"] = median(f.mpv) * 1000;
    state.counters["ratio"] = median(f.ratio);
    state.counters["ratio_min"] = minOf(f.ratio);
    state.counters["ratio_max"] = maxOf(f.ratio);
    state.counters["max_rss_mb"] = median(f.ourRss);
    state.counters["mpv_max_rss_mb"] = median(f.mpvRss);
    state.counters["device_hz"] = f.deviceRate;
    state.counters["load"] = r.loadAfter;
}
BENCHMARK(BM_OutputPathAgainstMpv)->DenseRange(0, static_cast<int>(kCaseCount) - 1)->Iterations(1);

void BM_OutputPathQueueMemory(benchmark::State& state)
{
    const Results& r = Results::get();
    for (auto _ : state) {
    }
    if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const QueueFigures& q = r.queue;
    state.SetLabel(goalLine("peak MB", median(q.ourPeak), kGoalPeakMb) + "; " +
                   goalLine("growth MB", median(q.growth), kGoalGrowthMb));
    state.counters["max_rss_mb"] = median(q.ourPeak);
    state.counters["mpv_max_rss_mb"] = median(q.mpvPeak);
    state.counters["rss_after_10_mb"] = median(q.after10);
    state.counters["rss_after_100_mb"] = median(q.after100);
    state.counters["growth_mb"] = median(q.growth);
    state.counters["cpu_ms_per_s"] = median(q.ours) * 1000;
    state.counters["mpv_cpu_ms_per_s"] = median(q.mpv) * 1000;
}
BENCHMARK(BM_OutputPathQueueMemory)->Iterations(1);

} // namespace

// The host's two uuid sets at 100,000 uuids, through the exports, with
// 1,000 items queued (none of the uuids cached): each round sets the
// analysis set to 100,000 uuids, then to 100,000 others (every uuid of the
// first leaves, every one of the second comes), and the same for the
// cache-completion set; each call is timed on the wall clock. One warm-up
// round, then UUID_BENCH_ROUNDS rounds (5); medians with the lowest and
// highest round. Goal: each 100,000-uuid set call under 0.1 s, printed as
// met or by how much it is missed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchPairs.h"
#include "ProcessTiming.h"
#include "TestSupport.h"
#include "vantic.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t kUuids = 100000;
constexpr size_t kQueued = 1000;

void onLog(int, const char*, void*) {}

struct Fixture
{
    test_support::TempDir home;
    bool ok = false;

    static Fixture& get()
    {
        static Fixture fixture;
        return fixture;
    }

    Fixture()
    {
        setenv("HOME", home.path().c_str(), 1);
        setenv("VANTIC_BASS_CAPTURE", home.file("capture.wav").c_str(), 1);
        const std::string flac = home.file("short.flac");
        ok = std::system(("sox -n -r 48000 -c 2 -b 16 " + flac + " synth 2 sine 440 vol 0.3 2>/dev/null").c_str()) == 0;
        if (!ok) return;
        vantic_set_logger_callback(onLog, nullptr);
        vantic_init();
        for (size_t i = 0; i < kQueued; ++i)
        {
            const std::string id = "item-" + std::to_string(i);
            const std::string item = "{\"identifier\":\"" + id + "\",\"paused\":true,\"parts\":[{\"endpoint\":\"file://" +
                                     flac + "\",\"container\":\"flac\",\"codec\":\"flac\"}]}";
            vantic_enqueue(item.c_str());
        }
    }
};

// A JSON array of n uuids (64 hex digits), numbered from `first`.
std::string uuidSet(size_t first, size_t n)
{
    std::string json = "[";
    json.reserve(n * 67 + 2);
    char uuid[80];
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(uuid, sizeof(uuid), "%s\"%064zx\"", i ? "," : "", first + i);
        json += uuid;
    }
    return json + "]";
}

double timed(void (*call)(const char*), const std::string& json)
{
    const auto start = Clock::now();
    call(json.c_str());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UuidSets(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.ok)
    {
        state.SkipWithError("could not make the fixture (sox)");
        return;
    }
    const int rounds = benchtiming::envInt("UUID_BENCH_ROUNDS", 5);
    const std::string a = uuidSet(0, kUuids), b = uuidSet(kUuids, kUuids);
    struct Call
    {
        const char* name;
        void (*call)(const char*);
        const std::string* json;
        std::vector<double> seconds;
    };
    std::vector<Call> calls = {{"analysis set, all new", vantic_set_analysis_set, &a, {}},
                               {"analysis set, all replaced", vantic_set_analysis_set, &b, {}},
                               {"completion set, all new", vantic_set_cache_completion_set, &a, {}},
                               {"completion set, all replaced", vantic_set_cache_completion_set, &b, {}}};
    for (auto _ : state)
    {
        for (int round = -1; round < rounds; ++round)
        {
            for (Call& call : calls)
            {
                const double s = timed(call.call, *call.json);
                if (round >= 0) call.seconds.push_back(s);
            }
            vantic_set_analysis_set("[]");
            vantic_set_cache_completion_set("[]");
        }
    }
    double worst = 0;
    for (const Call& call : calls)
    {
        const auto s = bench_pairs::spreadOf(call.seconds);
        std::printf("  %-30s %8.1f ms (%.1f-%.1f)\n", call.name, s.median * 1e3, s.low * 1e3, s.high * 1e3);
        worst = std::max(worst, s.median);
    }
    state.counters["slowest_ms"] = worst * 1e3;
    const std::string line = benchtiming::goalLine("slowest 100,000-uuid set (s)", worst, 0.1);
    std::printf("  %s (load %.1f)\n", line.c_str(), benchtiming::loadAverage());
    state.SetLabel(line);
}
BENCHMARK(BM_UuidSets)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

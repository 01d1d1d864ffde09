// Costs that grow with the queue, through the exports a host calls, in one
// process: N items queued one by one (vantic_enqueue), then vantic_stop, at
// N = 1,000, 10,000 and 20,000, each round timed on the wall clock; and
// vantic_remove of one item from the back, from the middle and from the
// front of a queue of 20,000, and of an item whose identifier is 10 MB long.
// The items are one short local FLAC file (only the first one is opened);
// the first plays, the rest wait; the host's log callback takes every line.
// One warm-up round, then QUEUE_BENCH_ROUNDS rounds (5) per size; the
// figures are medians with the lowest and highest round.
//
// Goals: 20,000 enqueues and a stop under 0.5 s together; the cost per item
// flat from 1,000 to 20,000 (enqueue and stop per item at 20,000 at most
// 2x that at 1,000); a removal at 20,000 under 5 ms; the removal of the
// 10 MB identifier under 0.1 s. Each is printed as met or by how much it
// is missed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchPairs.h"
#include "ProcessTiming.h"
#include "TestSupport.h"
#include "vantic.h"

namespace
{
using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_loggedBytes{0};

// A host's log sink: it takes the line and counts it.
void onLog(int, const char* message, void*) { g_loggedBytes += std::strlen(message); }

struct Fixture
{
    test_support::TempDir home;
    std::string flac;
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
        flac = home.file("short.flac");
        ok = std::system(("sox -n -r 48000 -c 2 -b 16 " + flac + " synth 2 sine 440 vol 0.3 2>/dev/null").c_str()) == 0;
        if (!ok) return;
        vantic_set_logger_callback(onLog, nullptr);
        vantic_init();
    }
};

std::string itemJson(const std::string& identifier, const std::string& path)
{
    return "{\"identifier\":\"" + identifier + "\",\"key\":\"/library/metadata/" + identifier +
           "\",\"parts\":[{\"endpoint\":\"file://" + path +
           "\",\"container\":\"flac\",\"codec\":\"flac\",\"sampleRate\":48000,\"channels\":2}]}";
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the engine reports nothing current (a stop's fade ran out).
void waitStopped()
{
    test_support::waitUntil(
        [] {
            const char* state = vantic_get_state();
            const bool stopped = state && std::strstr(state, "\"identifier\":\"\"") != nullptr;
            vantic_free(const_cast<char*>(state));
            return stopped;
        },
        std::chrono::seconds(20));
}

// Queues n items, the texts made beforehand; seconds taken.
double enqueueAll(const std::vector<std::string>& items)
{
    const auto start = Clock::now();
    for (const std::string& item : items) vantic_enqueue(item.c_str());
    return secondsSince(start);
}

double stopNow()
{
    const auto start = Clock::now();
    vantic_stop();
    const double seconds = secondsSince(start);
    waitStopped();
    return seconds;
}

std::vector<std::string> itemsOf(size_t n, const std::string& path)
{
    std::vector<std::string> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(itemJson("item-" + std::to_string(i), path));
    return items;
}

std::string ms(const bench_pairs::Spread& s)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%.1f ms (%.1f-%.1f)", s.median * 1e3, s.low * 1e3, s.high * 1e3);
    return text;
}

// "goal met: what 0.123 s <= 0.500 s" or how far it is missed.
void printGoal(benchmark::State& state, const char* what, double value, double limit)
{
    const std::string line = benchtiming::goalLine(what, value, limit);
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    state.SetLabel(line);
}

void BM_EnqueueAndStop(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.ok)
    {
        state.SkipWithError("could not make the fixture (sox)");
        return;
    }
    const int rounds = benchtiming::envInt("QUEUE_BENCH_ROUNDS", 5);
    const size_t sizes[] = {1000, 10000, 20000};
    std::vector<double> perItemUs;
    double total20k = 0;
    for (auto _ : state)
    {
        for (const size_t n : sizes)
        {
            const std::vector<std::string> items = itemsOf(n, fixture.flac);
            std::vector<double> enqueue, stop, sum;
            for (int round = -1; round < rounds; ++round)
            {
                const double e = enqueueAll(items);
                const double s = stopNow();
                if (round < 0) continue;
                enqueue.push_back(e);
                stop.push_back(s);
                sum.push_back(e + s);
            }
            const auto es = bench_pairs::spreadOf(enqueue), ss = bench_pairs::spreadOf(stop),
                       ts = bench_pairs::spreadOf(sum);
            std::printf("  %5zu items: enqueue %s, stop %s, together %s, %.2f us per item (load %.1f)\n", n,
                        ms(es).c_str(), ms(ss).c_str(), ms(ts).c_str(), ts.median / n * 1e6,
                        benchtiming::loadAverage());
            std::fflush(stdout);
            perItemUs.push_back(ts.median / n * 1e6);
            state.counters["enqueue_ms_" + std::to_string(n)] = es.median * 1e3;
            state.counters["stop_ms_" + std::to_string(n)] = ss.median * 1e3;
            if (n == 20000) total20k = ts.median;
        }
    }
    std::printf("  goal met when: %s\n", "20,000 enqueues and a stop under 0.5 s; per item flat within 2x");
    printGoal(state, "20,000 enqueues + stop (s)", total20k, 0.5);
    const std::string flat = benchtiming::goalLine("per-item cost at 20,000 over 1,000", perItemUs[2] / perItemUs[0], 2.0);
    std::printf("  %s\n", flat.c_str());
}
BENCHMARK(BM_EnqueueAndStop)->Iterations(1)->Unit(benchmark::kMillisecond);

// One removal out of a queue of 20,000 at each place, each round from a
// freshly queued list (its queueing not counted).
void BM_RemoveFromLongQueue(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.ok)
    {
        state.SkipWithError("could not make the fixture (sox)");
        return;
    }
    const int rounds = benchtiming::envInt("QUEUE_BENCH_ROUNDS", 5);
    constexpr size_t kItems = 20000;
    const std::vector<std::string> items = itemsOf(kItems, fixture.flac);
    const struct
    {
        const char* name;
        size_t index;
    } places[] = {{"back", kItems - 1}, {"middle", kItems / 2}, {"second", 1}};
    double worst = 0;
    for (auto _ : state)
    {
        for (const auto& place : places)
        {
            std::vector<double> taken;
            const std::string identifier = "item-" + std::to_string(place.index);
            for (int round = 0; round < rounds; ++round)
            {
                enqueueAll(items);
                const auto start = Clock::now();
                vantic_remove(identifier.c_str());
                taken.push_back(secondsSince(start));
                stopNow();
            }
            const auto s = bench_pairs::spreadOf(taken);
            std::printf("  remove from the %s of %zu: %s\n", place.name, kItems, ms(s).c_str());
            state.counters[std::string("remove_ms_") + place.name] = s.median * 1e3;
            worst = std::max(worst, s.median);
        }
    }
    printGoal(state, "slowest removal at 20,000 (s)", worst, 0.005);
}
BENCHMARK(BM_RemoveFromLongQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

// The removal of a queued item whose identifier is 10 MB long, between two
// short ones.
void BM_RemoveLongIdentifier(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.ok)
    {
        state.SkipWithError("could not make the fixture (sox)");
        return;
    }
    const int rounds = benchtiming::envInt("QUEUE_BENCH_ROUNDS", 5);
    const std::string identifier(10u * 1024 * 1024, 'i');
    const std::string first = itemJson("first", fixture.flac), last = itemJson("last", fixture.flac);
    const std::string longItem = itemJson(identifier, fixture.flac);
    std::vector<double> taken;
    for (auto _ : state)
    {
        for (int round = -1; round < rounds; ++round)
        {
            vantic_enqueue(first.c_str());
            vantic_enqueue(longItem.c_str());
            vantic_enqueue(last.c_str());
            const auto start = Clock::now();
            vantic_remove(identifier.c_str());
            const double seconds = secondsSince(start);
            stopNow();
            if (round >= 0) taken.push_back(seconds);
        }
    }
    const auto s = bench_pairs::spreadOf(taken);
    std::printf("  remove of a 10 MB identifier: %s\n", ms(s).c_str());
    state.counters["remove_long_ms"] = s.median * 1e3;
    printGoal(state, "removal of a 10 MB identifier (s)", s.median, 0.1);
}
BENCHMARK(BM_RemoveLongIdentifier)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

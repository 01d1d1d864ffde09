// The disk cache's clean-up (DiskCacheManager::cleanup deleting every
// entry: limit 0) against a plain loop doing the same work in the same
// process: list the folder (readdir), stat each name (fstatat), sort by
// access time, unlink each entry and its ".dat" sidecar. Each round first
// makes the same folder of CLEANUP_BENCH_ENTRIES entries (5,000, each with
// a sidecar and its own access time; not timed), then runs one side; the
// sides alternate which goes first, after a warm-up pair. Each side is
// timed by this thread's CPU time (user + system, RUSAGE_THREAD) and by the
// wall clock. Figures: medians with the lowest and highest round; the goal
// is our CPU per entry at most 1.2x the loop's (median of the rounds'
// ratios), printed as met or by how much it is missed.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchPairs.h"
#include "DiskCacheManager.h"
#include "ProcessTiming.h"
#include "TestSupport.h"

namespace
{
constexpr double kGoal = 1.2;

double threadCpu()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return benchtiming::seconds(usage.ru_utime) + benchtiming::seconds(usage.ru_stime);
}

// The folder of n entries named by 64 hex digits, each with a sidecar; the
// access times spread over a day so the sort has work to do.
void makeEntries(const std::string& dir, int n)
{
    const time_t now = time(nullptr);
    char name[80];
    for (int i = 0; i < n; ++i)
    {
        std::snprintf(name, sizeof(name), "%064x", static_cast<unsigned>(i * 2654435761u));
        const std::string path = dir + "/" + name;
        for (const std::string& p : {path, path + ".dat"})
        {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (::write(fd, name, 40) != 40) { /* the size does not matter here */ }
            const timespec times[2] = {{now - (i * 7919) % 86400, 0}, {now - 86400, 0}};
            futimens(fd, times);
            ::close(fd);
        }
    }
}

// The plain loop: what the clean-up does, with nothing around it.
size_t plainCleanup(const std::string& dir)
{
    struct Entry
    {
        std::string name;
        off_t size;
        time_t accessTime;
    };
    std::vector<Entry> entries;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    const int fd = dirfd(d);
    while (dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.') continue;
        struct stat st{};
        if (fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const size_t length = std::strlen(e->d_name);
        if (length > 4 && std::strcmp(e->d_name + length - 4, ".dat") == 0) continue;
        entries.push_back({e->d_name, st.st_size, st.st_atim.tv_sec});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.accessTime > b.accessTime; });
    size_t deleted = 0;
    for (const Entry& entry : entries)
    {
        if (unlinkat(fd, entry.name.c_str(), 0) != 0) continue;
        unlinkat(fd, (entry.name + ".dat").c_str(), 0);
        ++deleted;
    }
    closedir(d);
    return deleted;
}

struct Timed
{
    double cpu = 0;
    double wall = 0;
};

void BM_CleanUpAgainstPlainLoop(benchmark::State& state)
{
    test_support::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    const std::string dir = DiskCacheManager::getCachePath();
    const int n = benchtiming::envInt("CLEANUP_BENCH_ENTRIES", 5000);
    const int rounds = benchtiming::envInt("CLEANUP_BENCH_ROUNDS", 9);
    Timed last;
    auto timed = [&](const std::function<size_t()>& run) {
        makeEntries(dir, n);
        const double cpu = threadCpu();
        const auto start = std::chrono::steady_clock::now();
        const size_t deleted = run();
        last.cpu = threadCpu() - cpu;
        last.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A rate: entries per CPU second (higher is better).
        return deleted == static_cast<size_t>(n) && last.cpu > 0 ? n / last.cpu : 0.0;
    };
    std::vector<double> ourWall, theirWall;
    bench_pairs::Rounds result;
    for (auto _ : state)
    {
        result = bench_pairs::runRounds(
            1, rounds,
            {{"clean-up",
              [&] {
                  const double rate = timed([&] {
                      DiskCacheManager::Get()->cleanup(0, true, dir);
                      size_t left = 0;
                      if (DIR* d = opendir(dir.c_str()))
                      {
                          while (dirent* e = readdir(d)) left += e->d_name[0] != '.';
                          closedir(d);
                      }
                      return left == 0 ? static_cast<size_t>(n) : 0;
                  });
                  ourWall.push_back(last.wall);
                  return rate;
              }},
             {"plain loop",
              [&] {
                  const double rate = timed([&] { return plainCleanup(dir); });
                  theirWall.push_back(last.wall);
                  return rate;
              }}},
            1e-3, "k entries/CPU s");
    }
    if (result.failed)
    {
        state.SkipWithError("a side did not delete every entry");
        return;
    }
    // CPU per entry, ours over theirs: the inverse of the rates' ratio.
    std::vector<double> cpuRatios;
    for (const double r : result.ratios(0, 1)) cpuRatios.push_back(1.0 / r);
    std::vector<double> ourUs, theirUs;
    for (const double r : result.values[0]) ourUs.push_back(1e6 / r);
    for (const double r : result.values[1]) theirUs.push_back(1e6 / r);
    const auto ratio = bench_pairs::spreadOf(cpuRatios);
    const auto ours = bench_pairs::spreadOf(ourUs), theirs = bench_pairs::spreadOf(theirUs);
    std::printf("  %d entries: clean-up %.1f us CPU per entry (%.1f-%.1f), plain loop %.1f (%.1f-%.1f); "
                "wall per round %.1f ms against %.1f ms (load %.1f)\n",
                n, ours.median, ours.low, ours.high, theirs.median, theirs.low, theirs.high,
                benchtiming::median(ourWall) * 1e3, benchtiming::median(theirWall) * 1e3, benchtiming::loadAverage());
    std::printf("  CPU ratio per entry %.3f (%.3f-%.3f)\n", ratio.median, ratio.low, ratio.high);
    const std::string line = benchtiming::goalLine("clean-up CPU over the plain loop's", ratio.median, kGoal);
    std::printf("  %s\n", line.c_str());
    state.counters["cpu_ratio"] = ratio.median;
    state.counters["cpu_ratio_low"] = ratio.low;
    state.counters["cpu_ratio_high"] = ratio.high;
    state.SetLabel(line);
}
BENCHMARK(BM_CleanUpAgainstPlainLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

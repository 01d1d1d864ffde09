// Reading a complete 200 MB cache entry through CachingFileReader, side by
// side in one process with a plain read loop (read(2) into a 128 KiB buffer,
// as cat does) over the same file, warm in the page cache. Both sides read
// into the same buffer in 128 KiB calls and are timed from the first call to
// the last: ours from making the reader to releasing it (its ring's pages
// come into use as the first bytes pass through them), theirs from open(2)
// to close(2). After a warm-up pair, paired rounds with the first side
// alternating; the counters are medians with the lowest and highest round.
// Counter "ratio" is the median of the rounds' throughput ratios; goal at
// least 0.5 (every byte goes through the ring once, so a copy more than the
// plain loop makes). "rss_extra_KiB" is the resident memory the reader added
// beyond its ring and back buffer (goal: below 1024). Beside the wall
// time, each side's CPU per byte: this process's CPU time (user + system,
// every thread, the reader's buffering thread with them) over the bytes
// read; counter "cpu_per_byte_ratio", goal at most 2.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "BenchPairs.h"
#include "ProcessTiming.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "MediaItem.h"
#include "TestSupport.h"

namespace
{
constexpr size_t kEntrySize = 200u * 1024 * 1024;
constexpr size_t kChunk = 131072; // cat's read size
constexpr int kRounds = 15;
constexpr double kGoal = 0.5;
const std::string kKey(64, 'b');

struct Entry
{
    test_support::TempDir home;
    std::string path;

    Entry()
    {
        setenv("HOME", home.path().c_str(), 1);
        path = DiskCacheManager::getCachePath() + "/" + kKey;
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
        std::ofstream out(path, std::ios::binary);
        for (size_t written = 0; written < kEntrySize; written += block.size()) out.write(block.data(), block.size());
        out.close();
        const uint64_t sidecar[5] = {2, kEntrySize, kEntrySize, 0, 320};
        std::ofstream meta(path + ".dat", std::ios::binary);
        meta.write(reinterpret_cast<const char*>(sidecar), sizeof(sidecar));
    }
};

Entry& entry()
{
    static Entry instance;
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:")
        {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

std::shared_ptr<MediaPart> makePart()
{
    return std::make_shared<MediaPart>("/x", 320, "flac", "flac", 44100, 2, true);
}

// Reads the whole entry through a new reader; bytes read.
size_t drainReader(const std::shared_ptr<MediaPart>& part, std::vector<char>& chunk, long* extraKiB = nullptr)
{
    const long before = extraKiB ? residentKiB() : 0;
    auto reader = std::make_shared<CachingFileReader>(nullptr, kKey, part,
                                                      std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
    reader->open(0);
    size_t total = 0;
    for (;;)
    {
        const long n = reader->read(chunk.size(), chunk.data());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    if (extraKiB)
    {
        const size_t ringBytes = CachingFileReader::ComputeSizeOfBuffer(part) + CachingFileReader::kBackBufferSize;
        *extraKiB = residentKiB() - before - static_cast<long>(ringBytes / 1024);
    }
    return total;
}

// Bytes per second through the reader, counting its making and release.
double readThroughReader(std::vector<char>& chunk)
{
    const auto part = makePart();
    const auto start = std::chrono::steady_clock::now();
    const size_t total = drainReader(part, chunk);
    const double seconds = secondsSince(start);
    return total == kEntrySize ? kEntrySize / seconds : 0;
}

// Bytes per second of a plain read loop over the same file.
double readThroughLoop(const std::string& path, std::vector<char>& chunk)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0;
    for (;;)
    {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    const double seconds = secondsSince(start);
    return total == kEntrySize ? kEntrySize / seconds : 0;
}
} // namespace

static void BM_ReadCompleteEntry(benchmark::State& state)
{
    Entry& e = entry();
    std::vector<char> chunk(kChunk);
    bench_pairs::Rounds rounds;
    std::vector<double> ourCpu, theirCpu;
    long extraKiB = 0;
    for (auto _ : state)
    {
        drainReader(makePart(), chunk, &extraKiB);
        // The process's CPU time (every thread: the reader's buffering
        // thread too) per byte of each counted run.
        int current = 0;
        auto cpuPerByte = [&](std::vector<double>& into, const std::function<double()>& run) {
            const double before = benchtiming::selfCpu();
            const double rate = run();
            if (current >= 0) into.push_back((benchtiming::selfCpu() - before) / kEntrySize);
            return rate;
        };
        rounds = bench_pairs::runRounds(
            2, kRounds,
            {{"reader", [&] { return cpuPerByte(ourCpu, [&] { return readThroughReader(chunk); }); }},
             {"read loop", [&] { return cpuPerByte(theirCpu, [&] { return readThroughLoop(e.path, chunk); }); }}},
            1e-6, " MB/s", [&](int round) { current = round; });
    }
    if (rounds.failed)
    {
        state.SkipWithError("a side did not read the whole entry");
        return;
    }
    const auto ours = bench_pairs::spreadOf(rounds.values[0]);
    const auto theirs = bench_pairs::spreadOf(rounds.values[1]);
    const auto ratio = bench_pairs::spreadOf(rounds.ratios(0, 1));
    state.counters["reader_MBps"] = ours.median / 1e6;
    state.counters["reader_MBps_low"] = ours.low / 1e6;
    state.counters["reader_MBps_high"] = ours.high / 1e6;
    state.counters["loop_MBps"] = theirs.median / 1e6;
    state.counters["loop_MBps_low"] = theirs.low / 1e6;
    state.counters["loop_MBps_high"] = theirs.high / 1e6;
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_low"] = ratio.low;
    state.counters["ratio_high"] = ratio.high;
    state.counters["rss_extra_KiB"] = static_cast<double>(extraKiB);
    std::vector<double> cpuRatios;
    for (size_t i = 0; i < ourCpu.size() && i < theirCpu.size(); ++i)
        if (theirCpu[i] > 0) cpuRatios.push_back(ourCpu[i] / theirCpu[i]);
    const auto cpu = bench_pairs::spreadOf(cpuRatios);
    state.counters["cpu_per_byte_ratio"] = cpu.median;
    state.counters["cpu_per_byte_ratio_low"] = cpu.low;
    state.counters["cpu_per_byte_ratio_high"] = cpu.high;
    std::fprintf(stderr, "  CPU per byte: reader %.3g s (loop %.3g s), ratio %.2f (%.2f-%.2f) (load %.1f)\n",
                 benchtiming::median(ourCpu), benchtiming::median(theirCpu), cpu.median, cpu.low, cpu.high,
                 benchtiming::loadAverage());
    const std::string goal = bench_pairs::goalLine("reader over plain read loop", ratio.median, kGoal);
    const std::string cpuGoal = benchtiming::goalLine("reader's CPU per byte over the loop's", cpu.median, 2.0);
    std::fprintf(stderr, "  %s\n  %s\n", goal.c_str(), cpuGoal.c_str());
    state.SetLabel(goal + "; " + cpuGoal);
}
BENCHMARK(BM_ReadCompleteEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

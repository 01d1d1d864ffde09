// Reading a complete 200 MB cache entry through CachingFileReader against
// `cat` of the same file to /dev/null in the same run. Counter "ratio" is
// the reader's throughput over cat's (goal: at least 0.8); "rss_extra_KiB"
// is the resident memory the reader added beyond its ring and back buffer
// (goal: below 1024).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "MediaItem.h"
#include "TestSupport.h"

namespace
{
constexpr size_t kEntrySize = 200u * 1024 * 1024;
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

double readThroughReader(long& extraKiB)
{
    auto part = std::make_shared<MediaPart>("/x", 320, "flac", "flac", 44100, 2, true);
    std::vector<char> chunk(65536);
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    size_t total = 0;
    size_t ringBytes = 0;
    {
        auto reader = std::make_shared<CachingFileReader>(nullptr, kKey, part,
                                                          std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
        ringBytes = CachingFileReader::ComputeSizeOfBuffer(part) + CachingFileReader::kBackBufferSize;
        reader->open(0);
        for (;;)
        {
            const long n = reader->read(chunk.size(), chunk.data());
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        extraKiB = residentKiB() - before - static_cast<long>(ringBytes / 1024);
    }
    const double seconds = secondsSince(start);
    return total == kEntrySize ? kEntrySize / seconds : 0;
}

double readThroughCat(const std::string& path)
{
    const std::string command = "cat '" + path + "' > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return kEntrySize / secondsSince(start);
}
} // namespace

static void BM_ReadCompleteEntry(benchmark::State& state)
{
    Entry& e = entry();
    double readerRate = 0, catRate = 0;
    long extraKiB = 0;
    for (auto _ : state)
    {
        catRate += readThroughCat(e.path);
        long extra = 0;
        readerRate += readThroughReader(extra);
        extraKiB = std::max(extraKiB, extra);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reader_MBps"] = readerRate / n / 1e6;
    state.counters["cat_MBps"] = catRate / n / 1e6;
    state.counters["ratio"] = catRate > 0 ? readerRate / catRate : 0;
    state.counters["rss_extra_KiB"] = static_cast<double>(extraKiB);
}
BENCHMARK(BM_ReadCompleteEntry)->Iterations(3)->Unit(benchmark::kMillisecond);

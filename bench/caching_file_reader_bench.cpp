// Reading a complete 200 MB cache entry through CachingFileReader against
// `cat` of the same file to /dev/null in the same run. Counter "ratio" is
// the reader's throughput over cat's, timed from open to the last byte
// (goal: at least 0.8; the ring's pages are made present as the first
// bytes pass through it); "ratio_with_setup" also counts making the reader
// and releasing it;
// "rss_extra_KiB" is the resident memory the reader added beyond its ring
// and back buffer (goal: below 1024).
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

struct ReaderRun
{
    double rate = 0;          // bytes per second from open to the last byte
    double rateWithSetup = 0; // the same, counting the reader's making and release
    long extraKiB = 0;
};

ReaderRun readThroughReader()
{
    auto part = std::make_shared<MediaPart>("/x", 320, "flac", "flac", 44100, 2, true);
    std::vector<char> chunk(65536);
    ReaderRun run;
    const long before = residentKiB();
    const auto made = std::chrono::steady_clock::now();
    size_t total = 0;
    double readSeconds = 0;
    {
        auto reader = std::make_shared<CachingFileReader>(nullptr, kKey, part,
                                                          std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
        const size_t ringBytes = CachingFileReader::ComputeSizeOfBuffer(part) + CachingFileReader::kBackBufferSize;
        const auto start = std::chrono::steady_clock::now();
        reader->open(0);
        for (;;)
        {
            const long n = reader->read(chunk.size(), chunk.data());
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        readSeconds = secondsSince(start);
        run.extraKiB = residentKiB() - before - static_cast<long>(ringBytes / 1024);
    }
    if (total != kEntrySize) return run;
    run.rate = kEntrySize / readSeconds;
    run.rateWithSetup = kEntrySize / secondsSince(made);
    return run;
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
    double readerRate = 0, setupRate = 0, catRate = 0;
    long extraKiB = 0;
    for (auto _ : state)
    {
        catRate += readThroughCat(e.path);
        const ReaderRun run = readThroughReader();
        readerRate += run.rate;
        setupRate += run.rateWithSetup;
        extraKiB = std::max(extraKiB, run.extraKiB);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reader_MBps"] = readerRate / n / 1e6;
    state.counters["cat_MBps"] = catRate / n / 1e6;
    state.counters["ratio"] = catRate > 0 ? readerRate / catRate : 0;
    state.counters["ratio_with_setup"] = catRate > 0 ? setupRate / catRate : 0;
    state.counters["rss_extra_KiB"] = static_cast<double>(extraKiB);
}
BENCHMARK(BM_ReadCompleteEntry)->Iterations(3)->Unit(benchmark::kMillisecond);

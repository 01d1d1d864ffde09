// Streaming a 200 MB part from nginx on loopback through NetworkRequest into
// its 1 MiB ring while a consumer thread drains it, against `curl -o
// /dev/null` of the same URL in the same run. Counter "ratio" is the
// request's throughput over curl's; the goal is at least 0.9. Both sides are
// timed the same way (wall clock around the whole transfer); "cpu_ratio" is
// the request's CPU time (user + system of this process during the
// transfer) over curl's (its child's rusage).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RingBuffer.h"
#include "TestServers.h"

namespace
{
constexpr size_t kPartSize = 200u * 1024 * 1024;
constexpr size_t kRingSize = 1048576;

struct Peer
{
    test_support::TempDir dir;
    std::unique_ptr<test_support::NginxServer> nginx;
    std::string url;

    Peer()
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
        std::ofstream out(dir.file("part.bin"), std::ios::binary);
        for (size_t written = 0; written < kPartSize; written += block.size()) out.write(block.data(), block.size());
        out.close();
        nginx = std::make_unique<test_support::NginxServer>(dir.path());
        url = nginx->httpUrl() + "/part.bin";
    }
};

Peer& peer()
{
    static Peer instance;
    return instance;
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Throughput (bytes per second) and CPU seconds of one transfer.
struct Run
{
    double rate = 0;
    double cpu = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second through NetworkRequest with a draining consumer; 0 on a
// failed or short transfer.
Run streamThroughRequest(const std::string& url)
{
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    auto connection = std::make_shared<NetworkConnection>(url, true, false);
    NetworkRequest request(connection, url, 0, kRingSize);
    std::atomic<bool> done{false};
    size_t consumed = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread consumer([&] {
        std::vector<char> chunk(262144);
        RingBuffer& ring = *request.m_buffer;
        for (;;)
        {
            // Sleeps on the ring until a chunk's worth has arrived (the last
            // chunk being what is left of the part), then takes what is there.
            ring.waitForData(std::min(chunk.size(), kPartSize - consumed), std::chrono::milliseconds(100));
            const size_t n = std::min(ring.dataSize(), chunk.size());
            if (n > 0 && ring.read(chunk.data(), n))
            {
                consumed += n;
                continue;
            }
            if (done.load() && ring.dataSize() == 0) break;
        }
    });
    // A full ring holds the step back; the producer sleeps on the ring
    // until the consumer has made room.
    while (request.process()) request.waitForRoom(std::chrono::milliseconds(100));
    done.store(true);
    consumer.join();
    const double seconds = secondsSince(start);
    if (request.m_responseCode != 200 || consumed != kPartSize) return {};
    return {kPartSize / seconds, cpuSeconds(RUSAGE_SELF) - cpuBefore};
}

Run streamThroughCurl(const std::string& url)
{
    const std::string command = "curl -s -f -o /dev/null '" + url + "'";
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return {};
    const double seconds = secondsSince(start);
    return {kPartSize / seconds, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}
} // namespace

static void BM_StreamPartFromNginx(benchmark::State& state)
{
    Peer& p = peer();
    if (!p.nginx->ok())
    {
        state.SkipWithError("nginx did not start");
        return;
    }
    double requestRate = 0, curlRate = 0, requestCpu = 0, curlCpu = 0;
    for (auto _ : state)
    {
        const Run request = streamThroughRequest(p.url);
        const Run curl = streamThroughCurl(p.url);
        requestRate += request.rate;
        requestCpu += request.cpu;
        curlRate += curl.rate;
        curlCpu += curl.cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["request_MBps"] = requestRate / n / 1e6;
    state.counters["curl_MBps"] = curlRate / n / 1e6;
    state.counters["ratio"] = curlRate > 0 ? requestRate / curlRate : 0;
    state.counters["request_cpu_s"] = requestCpu / n;
    state.counters["curl_cpu_s"] = curlCpu / n;
    state.counters["cpu_ratio"] = curlCpu > 0 ? requestCpu / curlCpu : 0;
}
BENCHMARK(BM_StreamPartFromNginx)->Iterations(3)->Unit(benchmark::kMillisecond);

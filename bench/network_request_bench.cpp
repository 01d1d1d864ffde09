// Streaming a 200 MB part from nginx on loopback through NetworkRequest into
// its 1 MiB ring while a consumer thread drains it, against `curl -o
// /dev/null` of the same URL in the same run. Counter "ratio" is the
// request's throughput over curl's; the goal is at least 0.9.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second through NetworkRequest with a draining consumer; 0 on a
// failed or short transfer.
double streamThroughRequest(const std::string& url)
{
    auto connection = std::make_shared<NetworkConnection>(url, true, false);
    NetworkRequest request(connection, url, 0, kRingSize);
    std::atomic<bool> done{false};
    size_t consumed = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread consumer([&] {
        std::vector<char> chunk(65536);
        RingBuffer& ring = *request.m_buffer;
        for (;;)
        {
            const size_t n = std::min(ring.dataSize(), chunk.size());
            if (n > 0 && ring.read(chunk.data(), n))
            {
                consumed += n;
                continue;
            }
            if (done.load() && ring.dataSize() == 0) break;
            std::this_thread::yield();
        }
    });
    while (request.process())
    {
        // A full ring: the step returned without pumping; let the consumer run.
        if (request.m_buffer->freeSize() < 16384) std::this_thread::yield();
    }
    done.store(true);
    consumer.join();
    const double seconds = secondsSince(start);
    if (request.m_responseCode != 200 || consumed != kPartSize) return 0;
    return kPartSize / seconds;
}

double streamThroughCurl(const std::string& url)
{
    const std::string command = "curl -s -f -o /dev/null '" + url + "'";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return kPartSize / secondsSince(start);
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
    double requestRate = 0, curlRate = 0;
    for (auto _ : state)
    {
        requestRate += streamThroughRequest(p.url);
        curlRate += streamThroughCurl(p.url);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["request_MBps"] = requestRate / n / 1e6;
    state.counters["curl_MBps"] = curlRate / n / 1e6;
    state.counters["ratio"] = curlRate > 0 ? requestRate / curlRate : 0;
}
BENCHMARK(BM_StreamPartFromNginx)->Iterations(3)->Unit(benchmark::kMillisecond);

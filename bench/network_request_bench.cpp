// Streaming a 200 MB part from nginx on loopback, side by side in one run:
//   request: NetworkRequest into its 1 MiB ring, pumped step by step on this
//     thread while a consumer thread drains the ring;
//   peer: a small libcurl client with the same transfer options (the same
//     handle set-up, so a 32 KiB receive buffer), driven by
//     curl_easy_perform, whose write callback only copies into a 1 MiB
//     buffer that a consumer thread drains;
//   curl: the curl tool writing to /dev/null, spawned directly (no shell),
//     timed by its own -w %{time_total} (start-up and exit left out); it
//     receives in 100 KiB pieces, so it is shown as information only.
// Both consumers wait for 256 KiB (or the rest of the part) and take up to
// 256 KiB at a time. In-process sides are timed from making the transfer to
// the consumer holding the last byte. After a warm-up round, each round runs
// every side once, the first side moving on each round; the counters are
// medians with the lowest and highest round. Counter "ratio" is the median
// of the rounds' request/peer throughput ratios; goal at least 0.9.
// "*_cpu_s" are CPU seconds per transfer (in-process sides: this process
// during the transfer; curl: its process, start-up included).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchPairs.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RingBuffer.h"
#include "TestServers.h"

extern char** environ;

namespace
{
constexpr size_t kPartSize = 200u * 1024 * 1024;
constexpr size_t kRingSize = 1048576;
constexpr size_t kConsumerChunk = 262144;
constexpr int kRounds = 15;
constexpr double kGoal = 0.9;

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

// Where a round runs: the pumping thread (and the curl tool, which inherits
// its CPU), the consumer thread and nginx each on a CPU of their own, the
// same for every side of the round; -1 leaves a thread unpinned.
struct Placement
{
    int producer = -1;
    int consumer = -1;
    int server = -1;
};
Placement g_placement;

std::vector<int> usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

void pinThread(pthread_t thread, int cpu)
{
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof(set), &set);
}

void pinProcess(pid_t pid, int cpu)
{
    if (cpu < 0 || pid <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof(set), &set);
}

double cpuSeconds(const rusage& usage)
{
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOfSelf()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of each side's last run, by side.
struct CpuLog
{
    std::vector<double> request, peer, curl;
};

// Bytes per second through NetworkRequest with a draining consumer; 0 on a
// failed or short transfer.
double streamThroughRequest(const std::string& url, CpuLog& cpu)
{
    const double cpuBefore = cpuSecondsOfSelf();
    const auto start = std::chrono::steady_clock::now();
    auto connection = std::make_shared<NetworkConnection>(url, true, false);
    NetworkRequest request(connection, url, 0, kRingSize);
    std::atomic<bool> done{false};
    size_t consumed = 0;
    std::thread consumer([&] {
        pinThread(pthread_self(), g_placement.consumer);
        std::vector<char> chunk(kConsumerChunk);
        RingBuffer& ring = *request.m_buffer;
        for (;;)
        {
            // Sleeps on the ring until a chunk's worth has arrived (the last
            // chunk being what is left of the part) and takes it; after a
            // time-out, takes what is there.
            const size_t wanted = std::min(chunk.size(), kPartSize - consumed);
            if (wanted > 0 && ring.waitForData(wanted, std::chrono::milliseconds(100)) &&
                ring.read(chunk.data(), wanted))
            {
                consumed += wanted;
                continue;
            }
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
    cpu.request.push_back(cpuSecondsOfSelf() - cpuBefore);
    if (request.m_responseCode != 200 || consumed != kPartSize) return 0;
    return kPartSize / seconds;
}

// The peer's buffer: a plain bounded byte queue under one mutex. The
// producer (the write callback) waits while it has no room for a chunk;
// each side wakes the other only once the amount the other waits for is
// there.
class DrainedBuffer
{
public:
    explicit DrainedBuffer(size_t capacity) : m_storage(capacity) {}

    void put(const char* data, size_t length)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_roomWanted = length;
        m_room.wait(lock, [&] { return m_storage.size() - m_count >= length; });
        m_roomWanted = 0;
        const size_t tail = (m_head + m_count) % m_storage.size();
        const size_t first = std::min(length, m_storage.size() - tail);
        std::memcpy(m_storage.data() + tail, data, first);
        std::memcpy(m_storage.data(), data + first, length - first);
        m_count += length;
        if (m_dataWanted != 0 && m_count >= m_dataWanted) m_data.notify_one();
    }

    void finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
        m_data.notify_one();
    }

    // Waits for `wanted` bytes (or the end), then takes up to `length`;
    // 0 once the producer has finished and nothing is left.
    size_t take(char* destination, size_t length, size_t wanted)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_dataWanted = wanted;
        m_data.wait(lock, [&] { return m_count >= wanted || m_finished; });
        m_dataWanted = 0;
        const size_t n = std::min(length, m_count);
        const size_t first = std::min(n, m_storage.size() - m_head);
        std::memcpy(destination, m_storage.data() + m_head, first);
        std::memcpy(destination + first, m_storage.data(), n - first);
        m_head = (m_head + n) % m_storage.size();
        m_count -= n;
        if (m_roomWanted != 0 && m_storage.size() - m_count >= m_roomWanted) m_room.notify_one();
        return n;
    }

private:
    std::mutex m_mutex; // guards every member below
    std::condition_variable m_data;
    std::condition_variable m_room;
    std::vector<char> m_storage;
    size_t m_head = 0;
    size_t m_count = 0;
    size_t m_dataWanted = 0;
    size_t m_roomWanted = 0;
    bool m_finished = false;
};

size_t peerWrite(char* data, size_t size, size_t count, void* userData)
{
    static_cast<DrainedBuffer*>(userData)->put(data, size * count);
    return size * count;
}

// Bytes per second through the peer client; 0 on a failed or short transfer.
double streamThroughPeer(const std::string& url, CpuLog& cpu)
{
    const double cpuBefore = cpuSecondsOfSelf();
    const auto start = std::chrono::steady_clock::now();
    auto connection = std::make_shared<NetworkConnection>(url, true, false);
    CurlEasy handle = NetworkRequest::CreateHandle(connection, url, "GET", {}, 0, "");
    DrainedBuffer buffer(kRingSize);
    handle.setOption(CURLOPT_WRITEFUNCTION, &peerWrite);
    handle.setOption(CURLOPT_WRITEDATA, &buffer);
    size_t consumed = 0;
    std::thread consumer([&] {
        pinThread(pthread_self(), g_placement.consumer);
        std::vector<char> chunk(kConsumerChunk);
        while (const size_t n = buffer.take(chunk.data(), chunk.size(),
                                            std::min(chunk.size(), kPartSize - consumed)))
            consumed += n;
    });
    const CURLcode result = handle.ok() ? curl_easy_perform(handle.get()) : CURLE_FAILED_INIT;
    buffer.finish();
    consumer.join();
    const double seconds = secondsSince(start);
    cpu.peer.push_back(cpuSecondsOfSelf() - cpuBefore);
    long status = 0;
    if (handle.ok()) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200 || consumed != kPartSize) return 0;
    return kPartSize / seconds;
}

// Bytes per second of the curl tool by its own clock.
double streamThroughCurl(const std::string& url, CpuLog& cpu)
{
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}", url};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char piece[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], piece, sizeof(piece))) != 0;)
    {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(piece, static_cast<size_t>(n));
    }
    close(out[0]);
    if (spawned != 0) return 0;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    cpu.curl.push_back(cpuSeconds(usage));
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seconds <= 0) return 0;
    return kPartSize / seconds;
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
    bench_pairs::Rounds rounds;
    CpuLog cpu;
    // Each round moves the three threads on by three CPUs, so where the
    // scheduler would have put a side weighs the same on every side.
    const std::vector<int> cpus = usableCpus();
    const auto place = [&](int round) {
        if (cpus.size() < 3) return;
        const size_t base = static_cast<size_t>(round + 1) * 3;
        g_placement = {cpus[base % cpus.size()], cpus[(base + 1) % cpus.size()], cpus[(base + 2) % cpus.size()]};
        pinThread(pthread_self(), g_placement.producer);
        pinProcess(p.nginx->pid(), g_placement.server);
    };
    for (auto _ : state)
    {
        rounds = bench_pairs::runRounds(1, kRounds,
                                        {{"request", [&] { return streamThroughRequest(p.url, cpu); }},
                                         {"peer", [&] { return streamThroughPeer(p.url, cpu); }},
                                         {"curl", [&] { return streamThroughCurl(p.url, cpu); }}},
                                        1e-6, " MB/s", place);
    }
    if (rounds.failed)
    {
        state.SkipWithError("a transfer failed or came up short");
        return;
    }
    const char* names[] = {"request", "peer", "curl"};
    for (size_t side = 0; side < 3; ++side)
    {
        const auto rate = bench_pairs::spreadOf(rounds.values[side]);
        state.counters[std::string(names[side]) + "_MBps"] = rate.median / 1e6;
        state.counters[std::string(names[side]) + "_MBps_low"] = rate.low / 1e6;
        state.counters[std::string(names[side]) + "_MBps_high"] = rate.high / 1e6;
    }
    state.counters["request_cpu_s"] = bench_pairs::spreadOf(cpu.request).median;
    state.counters["peer_cpu_s"] = bench_pairs::spreadOf(cpu.peer).median;
    state.counters["curl_cpu_s"] = bench_pairs::spreadOf(cpu.curl).median;
    const auto ratio = bench_pairs::spreadOf(rounds.ratios(0, 1));
    const auto curlRatio = bench_pairs::spreadOf(rounds.ratios(0, 2));
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_low"] = ratio.low;
    state.counters["ratio_high"] = ratio.high;
    state.counters["ratio_to_curl"] = curlRatio.median;
    const std::string goal = bench_pairs::goalLine("request over libcurl peer", ratio.median, kGoal);
    std::fprintf(stderr, "  %s (against the curl tool, information: %.3f, %.3f to %.3f)\n", goal.c_str(),
                 curlRatio.median, curlRatio.low, curlRatio.high);
    state.SetLabel(goal);
}
BENCHMARK(BM_StreamPartFromNginx)->Iterations(1)->Unit(benchmark::kMillisecond);

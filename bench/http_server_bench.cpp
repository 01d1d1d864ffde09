// The local HTTP server under wrk on loopback, side by side with nginx (one
// worker process) in the same run:
//   SmallAnswers: a host callback that answers every request at once with a
//     64-byte body, against nginx answering the same body from memory
//     (return 200 "..."). Counter "ratio" is requests per second over
//     nginx's; goal >= 1.0 on the server's one loop. "cpuPerRequestRatio"
//     is the same for CPU time per request (both being saturated, it is
//     about the inverse).
//   FileThroughput: a 100 MB file through vantic_http_send_file against
//     nginx serving the same file, with more client threads and connections
//     than either server has, so the server is the bottleneck. Counter
//     "ratio" is bytes per second over nginx's; "cpuPerByteRatio" is the
//     server's CPU time per byte sent over nginx's (ours is this process's
//     time, wrk being a child; nginx's is its process's); goal <= 1.0.
// The servers are not pinned: on a machine that other work shares, a CPU
// chosen for both servers is as likely as not busy with something else for
// the whole of a round (HTTP_BENCH_PIN=1 pins both servers to one CPU and
// wrk to others, moving to the next CPU each round, as on a quiet machine).
// Each round measures both sides one after the other, in turn first; the
// counters are the medians of the rounds (the ratios of each round's pair)
// with their spread, so a burst of load from elsewhere weighs less. A run
// that finished no request (a stall from elsewhere) is run again, up to
// twice, and a round whose runs keep failing is left out; the benchmark
// fails only when fewer than half the rounds count. A warm-up pair, not
// counted, goes first.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessTiming.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "vantic.h"

namespace
{
constexpr size_t kFileSize = 100u * 1024 * 1024;
const std::string kSmallBody(64, 'v');

struct Peers
{
    test_support::TempDir dir;
    std::unique_ptr<test_support::NginxServer> nginx;
    std::string bigPath;
    int port = -1;

    Peers()
    {
        test_support::writeFile(dir.file("small.txt"), kSmallBody);
        bigPath = dir.file("big.bin");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 + 5);
        std::ofstream out(bigPath, std::ios::binary);
        for (size_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
        out.close();
        nginx = std::make_unique<test_support::NginxServer>(dir.path());
        vantic_http_set_request_callback(&Peers::onRequest, this);
        port = vantic_http_start(0);
    }
    ~Peers() { vantic_http_stop(); }

    static void onRequest(const char* json, void* userData)
    {
        auto* self = static_cast<Peers*>(userData);
        // The JSON starts with {"id":N
        const char* at = std::strstr(json, "\"id\":");
        const long id = at ? std::strtol(at + 5, nullptr, 10) : 0;
        if (std::strstr(json, "\"path\":\"/big.bin\""))
            vantic_http_send_file(id, "{}", self->bigPath.c_str());
        else
            vantic_http_complete_request(id, 200, "{\"Content-Type\":\"text/plain\"}", kSmallBody.c_str(), 0, 0);
    }

    std::string vanticUrl(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

Peers& peers()
{
    static Peers instance;
    return instance;
}

// wrk's "Requests/sec" and "Transfer/sec" (in bytes), and its error lines.
struct WrkResult
{
    double requestsPerSecond = 0;
    double bytesPerSecond = 0;
    double seconds = 0; // how long it ran ("N requests in 3.00s")
    bool errors = true;
    std::string output;
};

// CPU seconds (user + system) so far of this process, or of another one.
double cpuSecondsOfSelf()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')'); // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPUs this process may use.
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

// Every thread of the process, or only the one with that name, onto one CPU.
void pinThreads(pid_t pid, int cpu, const std::string& onlyNamed = {})
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir))
    {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0) continue;
        if (!onlyNamed.empty())
        {
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name != onlyNamed) continue;
        }
        sched_setaffinity(tid, sizeof(set), &set);
    }
    closedir(dir);
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

WrkResult runWrk(const std::string& client, const std::string& args)
{
    WrkResult result;
    result.output = test_support::runCommand(client + args + " 2>&1").output;
    auto valueAfter = [&](const char* label, std::string* unit) {
        const size_t at = result.output.find(label);
        if (at == std::string::npos) return 0.0;
        char* end = nullptr;
        const double value = std::strtod(result.output.c_str() + at + std::strlen(label), &end);
        if (unit && end)
            while (*end && *end != '\n') *unit += *end++;
        return value;
    };
    result.requestsPerSecond = valueAfter("Requests/sec:", nullptr);
    result.seconds = valueAfter("requests in ", nullptr);
    std::string unit;
    double transfer = valueAfter("Transfer/sec:", &unit);
    if (unit.find("KB") != std::string::npos) transfer *= 1024.0;
    if (unit.find("MB") != std::string::npos) transfer *= 1024.0 * 1024.0;
    if (unit.find("GB") != std::string::npos) transfer *= 1024.0 * 1024.0 * 1024.0;
    result.bytesPerSecond = transfer;
    result.errors = result.output.find("Socket errors") != std::string::npos ||
                    result.output.find("Non-2xx") != std::string::npos || result.requestsPerSecond <= 0;
    return result;
}

void compare(benchmark::State& state, const std::string& path, const std::string& nginxPath,
             const std::string& wrkArgs, bool throughput)
{
    Peers& p = peers();
    if (!p.nginx->ok() || p.port <= 0)
    {
        state.SkipWithError("nginx or the local server did not start");
        return;
    }
    constexpr int kRounds = 8;
    const std::vector<int> cpus = usableCpus();
    const char* pinText = std::getenv("HTTP_BENCH_PIN");
    const bool pin = pinText && std::strcmp(pinText, "1") == 0 && cpus.size() >= 3;
    // The client command of a round: both servers pinned to one CPU, wrk on
    // others.
    auto clientFor = [&](int round) {
        if (!pin) return std::string("wrk ");
        const size_t at = static_cast<size_t>(round) % cpus.size();
        pinThreads(getpid(), cpus[at], "HTTP Server");
        pinThreads(p.nginx->pid(), cpus[at]);
        // Small answers: wrk's two threads on the next two CPUs. Files: wrk
        // on every other CPU, so it outruns the server.
        std::string others;
        const size_t clientCpus = throughput ? cpus.size() - 1 : 2;
        for (size_t k = 1; k <= clientCpus; ++k)
            others += (others.empty() ? "" : ",") + std::to_string(cpus[(at + k) % cpus.size()]);
        return "taskset -c " + others + " wrk ";
    };
    const std::string ourUrl = p.vanticUrl(path), theirUrl = p.nginx->httpUrl() + nginxPath;
    std::vector<double> ours, theirs, ratios, cpuRatios;
    int failedRounds = 0;
    for (auto _ : state)
    {
        // Warm-up, not counted: each side's first connections, buffers and
        // page cache, and the CPUs' clocks, before the first measured pair.
        {
            const std::string client = clientFor(0);
            runWrk(client, wrkArgs + " -d 1s " + ourUrl);
            runWrk(client, wrkArgs + " -d 1s " + theirUrl);
        }
        for (int round = 0; round < kRounds; ++round)
        {
            const std::string client = clientFor(round);
            // One side: its rate, and its CPU time per byte or request.
            auto run = [&](const std::string& url, const std::function<double()>& cpuNow, double& value,
                           double& cpuPerUnit) {
                WrkResult result;
                for (int attempt = 0; attempt < 3; ++attempt)
                {
                    const double before = cpuNow();
                    result = runWrk(client, wrkArgs + " -d 3s " + url);
                    const double used = cpuNow() - before;
                    value = throughput ? result.bytesPerSecond : result.requestsPerSecond;
                    const double units = value * result.seconds; // requests or bytes of the run
                    cpuPerUnit = units > 0 ? used / units : 0;
                    if (!result.errors) break;
                    std::fprintf(stderr, "  round %d: a run failed (attempt %d):\n%s", round, attempt + 1,
                                 result.output.c_str());
                }
                return result;
            };
            const std::function<double()> ourCpuNow = cpuSecondsOfSelf;
            const std::function<double()> theirCpuNow = [&] { return cpuSecondsOf(p.nginx->pid()); };
            double ourValue = 0, theirValue = 0, ourCpu = 0, theirCpu = 0;
            WrkResult first, second;
            if (round % 2 == 0)
            {
                first = run(ourUrl, ourCpuNow, ourValue, ourCpu);
                second = run(theirUrl, theirCpuNow, theirValue, theirCpu);
            }
            else
            {
                first = run(theirUrl, theirCpuNow, theirValue, theirCpu);
                second = run(ourUrl, ourCpuNow, ourValue, ourCpu);
            }
            if (first.errors || second.errors)
            {
                ++failedRounds;
                if (failedRounds * 2 > kRounds)
                {
                    state.SkipWithError(("wrk kept failing:\n" + first.output + second.output).c_str());
                    return;
                }
                continue;
            }
            std::fprintf(stderr, "  round %d: vantic %.0f nginx %.0f (%s/s), CPU per %s %.3g against %.3g\n", round,
                         ourValue, theirValue, throughput ? "bytes" : "requests", throughput ? "byte" : "request",
                         ourCpu, theirCpu);
            ours.push_back(ourValue);
            theirs.push_back(theirValue);
            if (theirValue > 0) ratios.push_back(ourValue / theirValue);
            if (theirCpu > 0) cpuRatios.push_back(ourCpu / theirCpu);
        }
    }
    const char* unit = throughput ? "_MBps" : "_rps";
    const double scale = throughput ? 1.0 / (1024.0 * 1024.0) : 1.0;
    state.counters[std::string("vantic") + unit] = median(ours) * scale;
    state.counters[std::string("nginx") + unit] = median(theirs) * scale;
    state.counters["ratio"] = median(ratios);
    // The spread of the rounds' ratios.
    if (!ratios.empty())
    {
        state.counters["ratioMin"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratioMax"] = *std::max_element(ratios.begin(), ratios.end());
    }
    state.counters[throughput ? "cpuPerByteRatio" : "cpuPerRequestRatio"] = median(cpuRatios);
    state.counters["roundsLeftOut"] = failedRounds;
    std::printf("  %s: rate ratio %s, CPU per %s ratio %s, %d of %d rounds left out (load %.1f)\n",
                throughput ? "files" : "small answers", benchtiming::spread(ratios).c_str(),
                throughput ? "byte" : "request", benchtiming::spread(cpuRatios).c_str(), failedRounds, kRounds,
                benchtiming::loadAverage());
    const std::string line = throughput
                                 ? benchtiming::goalLine("CPU per byte over nginx's", median(cpuRatios), 1.0)
                                 : benchtiming::goalLine("requests/s over nginx's", median(ratios), 1.0, true);
    std::printf("  %s\n", line.c_str());
    state.SetLabel(line);
}

void SmallAnswers(benchmark::State& state)
{
    compare(state, "/small.txt", "/_small", "-t 2 -c 32 --timeout 5s", false);
}
BENCHMARK(SmallAnswers)->Iterations(1)->Unit(benchmark::kSecond);

void FileThroughput(benchmark::State& state)
{
    compare(state, "/big.bin", "/big.bin", "-t 4 -c 8 --timeout 30s", true);
}
BENCHMARK(FileThroughput)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace

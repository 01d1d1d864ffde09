// The local HTTP server under wrk on loopback, side by side with nginx (one
// worker process) in the same run:
//   SmallAnswers: a host callback that answers every request at once with a
//     64-byte body, against nginx answering the same body from memory
//     (return 200 "..."). Counter "ratio" is requests per second over
//     nginx's; goal >= 1.0 on the server's one loop.
//   FileThroughput: a 100 MB file through vantic_http_send_file against
//     nginx serving the same file, with more client threads and connections
//     than either server has, so the server is the bottleneck. Counter
//     "ratio" is bytes per second over nginx's; "cpuPerByteRatio" is the
//     server's CPU time per byte sent over nginx's (ours is this process's
//     time, wrk being a child; nginx's is its process's); goal <= 1.2.
// Each side is measured twice, alternating, and the better run counts, so a
// burst of load from elsewhere on the machine weighs less.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

WrkResult runWrk(const std::string& args)
{
    WrkResult result;
    result.output = test_support::runCommand("wrk " + args + " 2>&1").output;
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
    double vantic = 0, nginx = 0;
    double vanticCpuPerByte = 0, nginxCpuPerByte = 0; // the best (lowest) of the runs
    for (auto _ : state)
    {
        for (int round = 0; round < 2; ++round)
        {
            const double ourCpu = cpuSecondsOfSelf();
            const WrkResult ours = runWrk(wrkArgs + " " + p.vanticUrl(path));
            const double ourCpuUsed = cpuSecondsOfSelf() - ourCpu;
            const double theirCpu = cpuSecondsOf(p.nginx->pid());
            const WrkResult theirs = runWrk(wrkArgs + " " + p.nginx->httpUrl() + nginxPath);
            const double theirCpuUsed = cpuSecondsOf(p.nginx->pid()) - theirCpu;
            if (ours.errors || theirs.errors)
            {
                state.SkipWithError(("wrk reported errors:\n" + ours.output + theirs.output).c_str());
                return;
            }
            vantic = std::max(vantic, throughput ? ours.bytesPerSecond : ours.requestsPerSecond);
            nginx = std::max(nginx, throughput ? theirs.bytesPerSecond : theirs.requestsPerSecond);
            // wrk runs for its fixed duration, so its rate times that is the count.
            const double ourBytes = ours.bytesPerSecond, theirBytes = theirs.bytesPerSecond;
            if (ourBytes > 0 && (vanticCpuPerByte == 0 || ourCpuUsed / ourBytes < vanticCpuPerByte))
                vanticCpuPerByte = ourCpuUsed / ourBytes;
            if (theirBytes > 0 && (nginxCpuPerByte == 0 || theirCpuUsed / theirBytes < nginxCpuPerByte))
                nginxCpuPerByte = theirCpuUsed / theirBytes;
        }
    }
    const char* unit = throughput ? "_MBps" : "_rps";
    const double scale = throughput ? 1.0 / (1024.0 * 1024.0) : 1.0;
    state.counters[std::string("vantic") + unit] = vantic * scale;
    state.counters[std::string("nginx") + unit] = nginx * scale;
    state.counters["ratio"] = nginx > 0 ? vantic / nginx : 0;
    state.counters["cpuPerByteRatio"] = nginxCpuPerByte > 0 ? vanticCpuPerByte / nginxCpuPerByte : 0;
}

void SmallAnswers(benchmark::State& state)
{
    compare(state, "/small.txt", "/_small", "-t 2 -c 32 -d 5s --timeout 5s", false);
}
BENCHMARK(SmallAnswers)->Iterations(1)->Unit(benchmark::kSecond);

void FileThroughput(benchmark::State& state)
{
    compare(state, "/big.bin", "/big.bin", "-t 4 -c 8 -d 5s --timeout 30s", true);
}
BENCHMARK(FileThroughput)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace

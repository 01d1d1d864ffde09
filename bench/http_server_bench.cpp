// The local HTTP server under wrk on loopback, side by side with nginx (one
// worker) in the same run:
//   SmallAnswers: a host callback that answers every request at once with a
//     small body, against nginx serving a small static file of the same
//     size. Counter "ratio" is requests per second over nginx's; goal >= 1.0.
//   FileThroughput: a 100 MB file through vantic_http_send_file against
//     nginx serving the same file. Counter "ratio" is bytes per second over
//     nginx's; goal >= 0.8.
// Each side is measured twice, alternating, and the better run counts, so a
// burst of load from elsewhere on the machine weighs less.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

void compare(benchmark::State& state, const std::string& path, const std::string& wrkArgs, bool throughput)
{
    Peers& p = peers();
    if (!p.nginx->ok() || p.port <= 0)
    {
        state.SkipWithError("nginx or the local server did not start");
        return;
    }
    double vantic = 0, nginx = 0;
    for (auto _ : state)
    {
        for (int round = 0; round < 2; ++round)
        {
            const WrkResult ours = runWrk(wrkArgs + " " + p.vanticUrl(path));
            const WrkResult theirs = runWrk(wrkArgs + " " + p.nginx->httpUrl() + path);
            if (ours.errors || theirs.errors)
            {
                state.SkipWithError(("wrk reported errors:\n" + ours.output + theirs.output).c_str());
                return;
            }
            vantic = std::max(vantic, throughput ? ours.bytesPerSecond : ours.requestsPerSecond);
            nginx = std::max(nginx, throughput ? theirs.bytesPerSecond : theirs.requestsPerSecond);
        }
    }
    const char* unit = throughput ? "_MBps" : "_rps";
    const double scale = throughput ? 1.0 / (1024.0 * 1024.0) : 1.0;
    state.counters[std::string("vantic") + unit] = vantic * scale;
    state.counters[std::string("nginx") + unit] = nginx * scale;
    state.counters["ratio"] = nginx > 0 ? vantic / nginx : 0;
}

void SmallAnswers(benchmark::State& state)
{
    compare(state, "/small.txt", "-t 2 -c 32 -d 5s --timeout 5s", false);
}
BENCHMARK(SmallAnswers)->Iterations(1)->Unit(benchmark::kSecond);

void FileThroughput(benchmark::State& state)
{
    compare(state, "/big.bin", "-t 1 -c 4 -d 5s --timeout 30s", true);
}
BENCHMARK(FileThroughput)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace

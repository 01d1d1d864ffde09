// vantic_analyze_image on a 3000 by 3000 image; the counter ms_per_MP is the
// time per call divided by the image's megapixels (goal: under 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "vantic.h"

namespace
{
constexpr int kSide = 3000;

// Artwork-like pixels: smooth colour fields with a few hard shapes, plus
// pseudo-random grain of the given strength (0 for clean artwork).
std::vector<unsigned char> makeArtwork(int grain)
{
    std::vector<unsigned char> px(size_t(kSide) * kSide * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kSide; ++y)
    {
        for (int x = 0; x < kSide; ++x)
        {
            unsigned char* p = &px[(size_t(y) * kSide + x) * 4];
            int r = 40 + 180 * x / kSide;
            int g = 30 + 150 * y / kSide;
            int b = 200 - 160 * (x + y) / (2 * kSide);
            const int dx = x - kSide / 2, dy = y - kSide / 2;
            if (dx * dx + dy * dy < (kSide / 5) * (kSide / 5)) r = 230, g = 210, b = 60; // a sun
            if (y > kSide * 3 / 4 && x % 600 < 200) r = 20, g = 20, b = 30;                // dark bars
            if (grain)
            {
                seed = seed * 1664525u + 1013904223u;
                const int n = int(seed >> 24) % (2 * grain + 1) - grain;
                r += n;
                g += n / 2;
                b -= n;
            }
            p[0] = (unsigned char)std::clamp(r, 0, 255);
            p[1] = (unsigned char)std::clamp(g, 0, 255);
            p[2] = (unsigned char)std::clamp(b, 0, 255);
            p[3] = 255;
        }
    }
    return px;
}

void analyzeImage(benchmark::State& state)
{
    const auto px = makeArtwork(int(state.range(0)));
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const char* json = vantic_analyze_image(px.data(), kSide, kSide);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(json);
        vantic_free((void*)json);
    }
    const double megapixels = double(kSide) * kSide / 1e6;
    state.counters["ms_per_MP"] = seconds * 1000.0 / double(state.iterations()) / megapixels;
}
} // namespace

// Clean artwork, and artwork with film grain (many histogram maxima).
BENCHMARK(analyzeImage)->Arg(0)->Arg(12)->Arg(40)->Unit(benchmark::kMillisecond);

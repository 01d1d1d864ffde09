// Runs the loudness analysis on one audio file and prints its ramps and
// loudness overview.
//
//   probe_analyze [--quiet] INPUT

#include "FormatPlugins.h"
#include "LoudnessAnalyzer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// Parses an optional leading --quiet, lets LoudnessAnalyzer work through the file, then prints
// both ramps and the seekprint. The exit status carries the outcome: 0 for a valid result, 1 for a
// failed analysis, 2 for bad arguments, so with --quiet a script can test it alone.
int main(int argc, char** argv)
{
    loadFormatPlugins();
    bool quiet = argc > 1 && std::strcmp(argv[1], "--quiet") == 0;
    // --quiet moves the input from argv[1] to argv[2], so --quiet without a file (argc 2) ends in
    // the usage text.
    if (argc != (quiet ? 3 : 2))
    {
        std::fprintf(stderr, "usage: probe_analyze [--quiet] INPUT\n");
        return 2;
    }
    std::atomic<bool> cancel{false};
    AnalysisResult result = LoudnessAnalyzer().analyzeFile(argv[quiet ? 2 : 1], cancel);
    if (!result.valid)
    {
        std::fprintf(stderr, "analysis failed\n");
        return 1;
    }
    if (quiet)
        return 0;
    auto printRamp = [](const char* name, const std::vector<RampPoint>& ramp) {
        std::printf("%s:", name);
        for (const RampPoint& p : ramp)
            std::printf(" %.2fs@%.1f", p.t, p.db);
        std::printf("\n");
    };
    printRamp("start", result.startRamp);
    printRamp("end", result.endRamp);
    std::printf("seekprint (%zu):", result.seekprint.size());
    for (float v : result.seekprint)
        std::printf(" %.1f", v);
    std::printf("\n");
    return 0;
}

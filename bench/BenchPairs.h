#pragma once

// Helpers shared by benchmarks that time our side against peers doing the
// same work: rounds in which every side runs once, the first side moving on
// each round (with two sides: alternating pairs), warm-up rounds that are
// not counted, medians with their spread, and the goal line each benchmark
// prints.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench_pairs
{
// The median and the lowest and highest value of a set of rounds.
struct Spread
{
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    s.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// One side: its name and one run, returning its rate (higher is better) or
// 0 when it failed.
struct Side
{
    std::string name;
    std::function<double()> run;
};

// values[side][round] of the counted rounds; failed when any run failed.
struct Rounds
{
    std::vector<std::vector<double>> values;
    bool failed = false;

    // Each round's ratio of side a over side b.
    std::vector<double> ratios(size_t a, size_t b) const
    {
        std::vector<double> result;
        for (size_t round = 0; round < values[a].size() && round < values[b].size(); ++round)
            if (values[b][round] > 0) result.push_back(values[a][round] / values[b][round]);
        return result;
    }
};

// warmUp uncounted rounds, then `rounds` counted ones; round r starts with
// side r modulo the number of sides. beforeRound, when given, runs first in
// every round (counted rounds from 0, warm-up rounds below 0). Each round's
// rates go to stderr (scaled by `scale`, named by `unit`).
inline Rounds runRounds(int warmUp, int rounds, const std::vector<Side>& sides, double scale, const char* unit,
                        const std::function<void(int)>& beforeRound = {})
{
    Rounds result;
    result.values.resize(sides.size());
    for (int round = -warmUp; round < rounds && !result.failed; ++round)
    {
        if (beforeRound) beforeRound(round);
        std::vector<double> got(sides.size(), 0);
        const size_t first = round < 0 ? 0 : static_cast<size_t>(round) % sides.size();
        for (size_t k = 0; k < sides.size(); ++k)
        {
            const size_t side = (first + k) % sides.size();
            got[side] = sides[side].run();
            if (got[side] <= 0) result.failed = true;
        }
        if (result.failed || round < 0) continue;
        std::string line = "  round " + std::to_string(round) + ":";
        for (size_t side = 0; side < sides.size(); ++side)
        {
            char text[96];
            std::snprintf(text, sizeof(text), " %s %.1f%s", sides[side].name.c_str(), got[side] * scale, unit);
            line += text;
            result.values[side].push_back(got[side]);
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return result;
}

// "goal (what >= 0.50): met at 0.62" or "... missed at 0.41, short by 18.0%".
inline std::string goalLine(const std::string& what, double ratio, double goal)
{
    char text[256];
    if (ratio >= goal)
        std::snprintf(text, sizeof(text), "goal (%s >= %.2f): met at %.3f", what.c_str(), goal, ratio);
    else
        std::snprintf(text, sizeof(text), "goal (%s >= %.2f): missed at %.3f, short by %.1f%%", what.c_str(), goal,
                      ratio, (goal - ratio) / goal * 100.0);
    return text;
}
} // namespace bench_pairs

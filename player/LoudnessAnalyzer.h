#pragma once

#include <atomic>
#include <string>
#include <vector>

// One point of a loudness ramp: a time in seconds (from the start of the track
// for a start ramp, before its end for an end ramp) and a level, the momentary
// loudness in LUFS plus 15, limited to -51..51.
struct RampPoint
{
    float t = 0.0f;
    float db = 0.0f;
};

struct AnalysisResult
{
    std::vector<RampPoint> startRamp; // at most 15 points, threshold order
    std::vector<RampPoint> endRamp;   // at most 15 points, threshold order
    std::vector<float> seekprint;     // LUFS, every value finite and >= -200
    int analysisVersion = 0;
    bool valid = false;
};

constexpr int NUM_RAMP_THRESHOLDS = 15;
extern const float RAMP_THRESHOLDS[NUM_RAMP_THRESHOLDS];

// Measures the momentary loudness of a file about ten times a second and turns
// the values into ramps and a loudness overview.
class LoudnessAnalyzer
{
public:
    // The decode rate and the distance between two loudness values.
    static constexpr int kSampleRate = 11025;
    static constexpr int kHopFrames = 1102;
    static constexpr float kHopSeconds = static_cast<float>(kHopFrames) / kSampleRate;

    AnalysisResult analyzeFile(const std::string& path, const std::atomic<bool>& cancel);

    static std::vector<float> SubsampleWaveform(const std::vector<float>& values, size_t count);
    static void ExtractRamps(const std::vector<float>& values, float hop, float duration,
                             std::vector<RampPoint>& start, std::vector<RampPoint>& end);
    static int Version() { return 1; }
};

#pragma once

#include "core/Effect.h"
#include "bass_fx.h"

#include <mutex>

namespace bassimpl {

// A feed-forward peak compressor with a hard knee. The selected channels
// share one detector (the largest of their samples), so the stereo image
// stays put. Above the threshold the level is reduced to
// threshold + (level - threshold) / ratio; the reduction follows the signal
// with the attack time when it grows and the release time when it shrinks,
// and the output gain is added on top.
class Compressor final : public Effect
{
public:
    Compressor();

    bool setParameters(const void* params) override;
    bool getParameters(void* params) const override;
    void process(float* interleaved, int frames, int channels, int rate) override;
    void reset() override;

private:
    void updateCoefficients(int rate);

    mutable std::mutex m_mutex; // guards every member below
    BASS_BFX_COMPRESSOR2 m_params;
    int m_coefficientRate = 0; // 0 = coefficients stale
    double m_attackCoefficient = 0;
    double m_releaseCoefficient = 0;
    double m_thresholdLinear = 1;
    double m_slope = 0; // 1 - 1 / ratio
    // Detector state: gain reduction in dB, held peak and smoothed.
    double m_peakReduction = 0;
    double m_reduction = 0;
};

} // namespace bassimpl

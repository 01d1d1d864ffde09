#pragma once

#include "dsp/Biquad.h"
#include "core/Effect.h"
#include "bass_fx.h"

#include <mutex>
#include <vector>

namespace bassimpl {

// A peaking equaliser of any number of bands, each a peaking biquad with its
// own history per channel. Setting a band that does not exist yet adds it
// (bands in between stay flat until set). Changing a band keeps its history,
// so gains can move while audio plays.
class PeakEq final : public Effect
{
public:
    static constexpr int kMaxBands = 256;

    bool setParameters(const void* params) override;
    bool getParameters(void* params) const override;
    void process(float* interleaved, int frames, int channels, int rate) override;
    void reset() override;

private:
    struct Band
    {
        bool used = false;
        BASS_BFX_PEAKEQ params{};
        BiquadCoefficients coefficients;
        int coefficientRate = 0; // rate the coefficients were made for, 0 = stale
        std::vector<BiquadState> state; // one per channel
    };

    mutable std::mutex m_mutex; // guards m_bands
    std::vector<Band> m_bands;
};

} // namespace bassimpl

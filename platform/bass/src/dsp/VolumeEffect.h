#pragma once

#include "core/Effect.h"
#include "bass_fx.h"

#include <mutex>

namespace bassimpl {

// A gain that slides from the current level to the target over a time in
// seconds of processed audio, linearly (curve 0) or evenly in dB (curve 1,
// with a floor of -100 dB so a slide to or from silence has an end). A time
// of 0 sets the target at once; a current level of -1 starts from the level
// reached so far. Reading the parameters gives that level and the time left.
class VolumeEffect final : public Effect
{
public:
    bool setParameters(const void* params) override;
    bool getParameters(void* params) const override;
    void process(float* interleaved, int frames, int channels, int rate) override;
    void reset() override;

private:
    double levelAt(double progress) const;

    mutable std::mutex m_mutex; // guards every member below
    float m_start = 1.0f;
    float m_target = 1.0f;
    float m_level = 1.0f;
    double m_duration = 0;  // seconds
    double m_elapsed = 0;   // seconds of the slide processed so far
    DWORD m_curve = 0;
    double m_startDb = 0;   // the ends in dB, for curve 1
    double m_targetDb = 0;
};

} // namespace bassimpl

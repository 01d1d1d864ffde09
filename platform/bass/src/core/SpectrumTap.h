#pragma once

#include <memory>

namespace bassimpl {

// Keeps the last frames a channel delivered and turns them into the
// magnitudes of BASS_DATA_FFT512. The analyser behind it is chosen by the
// caller that asks for the spectrum (the data export).
class SpectrumTap
{
public:
    virtual ~SpectrumTap() = default;
    virtual void feed(const float* interleaved, int frames, int channels) = 0;
    // 256 magnitudes of the last 512 frames.
    virtual void magnitudes(float* out, bool removeDc) = 0;
};

// Makes the tap a channel feeds from its first spectrum request on.
using SpectrumTapFactory = std::shared_ptr<SpectrumTap> (*)();

} // namespace bassimpl

#pragma once

#include <memory>

namespace bassimpl {

// Keeps the last frames a channel delivered and turns them into the
// magnitudes of BASS_DATA_FFT512.
class SpectrumTap
{
public:
    // Null when no spectrum analyser is built in.
    static std::shared_ptr<SpectrumTap> create();
    virtual ~SpectrumTap() = default;
    virtual void feed(const float* interleaved, int frames, int channels) = 0;
    // 256 magnitudes of the last 512 frames.
    virtual void magnitudes(float* out, bool removeDc) = 0;
};

} // namespace bassimpl

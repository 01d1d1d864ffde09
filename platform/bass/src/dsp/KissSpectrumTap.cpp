/*
 * Adapts Spectrum to the SpectrumTap interface by forwarding both calls, so users of the interface
 * need not know the FFT code. Each factory call makes a separate history.
 */
#include "dsp/KissSpectrumTap.h"

#include "dsp/Spectrum.h"

namespace bassimpl {

namespace {

class KissSpectrumTap final : public SpectrumTap
{
public:
    void feed(const float* interleaved, int frames, int channels) override
    {
        m_spectrum.feed(interleaved, frames, channels);
    }

    void magnitudes(float* out, bool removeDc) override { m_spectrum.compute(out, removeDc); }

private:
    Spectrum m_spectrum;
};

} // namespace

std::shared_ptr<SpectrumTap> makeKissSpectrumTap()
{
    return std::make_shared<KissSpectrumTap>();
}

} // namespace bassimpl

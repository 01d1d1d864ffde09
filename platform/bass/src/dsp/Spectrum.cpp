/*
 * Keeps a mono history of recent audio and turns it into magnitudes on request. Feeding and
 * clearing take only the ring lock, while compute takes the FFT lock first and the ring lock just
 * for the copy, so a feeding thread does not wait for the transform.
 */
#include "dsp/Spectrum.h"

#include <kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace bassimpl {

void Spectrum::FftDeleter::operator()(kiss_fftr_state* cfg) const
{
    kiss_fftr_free(cfg);
}

Spectrum::Spectrum()
    : m_fft(kiss_fftr_alloc(kSize, 0, nullptr, nullptr))
{
    if (!m_fft)
        throw std::bad_alloc();
    // Dividing by kSize gives the periodic form of the window: 0 at i = 0, 1 at i = 256, and no
    // repeated zero at the end.
    for (int i = 0; i < kSize; ++i)
        m_window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kSize));
}

Spectrum::~Spectrum() = default;

void Spectrum::feed(const float* interleaved, int frames, int channels)
{
    if (!interleaved || frames <= 0 || channels <= 0)
        return;
    // Only the last kSize frames can matter.
    if (frames > kSize) {
        // For 3000 stereo frames this skips 2488 frames, or 4976 floats.
        interleaved += static_cast<size_t>(frames - kSize) * channels;
        frames = kSize;
    }
    const float scale = 1.0f / channels;
    std::lock_guard lock(m_ringMutex);
    for (int i = 0; i < frames; ++i) {
        const float* frame = interleaved + static_cast<size_t>(i) * channels;
        float sum = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            sum += frame[ch];
        m_ring[m_write] = sum * scale;
        m_write = (m_write + 1) % kSize;
    }
}

void Spectrum::clear()
{
    std::lock_guard lock(m_ringMutex);
    m_ring.fill(0.0f);
    m_write = 0;
}

void Spectrum::compute(float* magnitudes, bool removeDc) const
{
    if (!magnitudes)
        return;
    std::lock_guard fftLock(m_fftMutex);
    {
        std::lock_guard lock(m_ringMutex);
        // Oldest first.
        for (int i = 0; i < kSize; ++i)
            m_input[i] = m_ring[(m_write + i) % kSize];
    }
    float mean = 0.0f;
    if (removeDc) {
        double sum = 0;
        for (float v : m_input)
            sum += v;
        mean = static_cast<float>(sum / kSize);
    }
    // The mean must go before the window is applied, as windowing a constant spreads it into bin 1
    // as well.
    for (int i = 0; i < kSize; ++i)
        m_input[i] = (m_input[i] - mean) * m_window[i];

    auto* out = reinterpret_cast<kiss_fft_cpx*>(m_output.data());
    kiss_fftr(m_fft.get(), m_input.data(), out);
    const float scale = 2.0f / kSize;
    // The transform yields 257 bins; the last, at half the sample rate, is left out.
    for (int k = 0; k < kBins; ++k)
        magnitudes[k] = std::sqrt(out[k].r * out[k].r + out[k].i * out[k].i) * scale;
}

} // namespace bassimpl

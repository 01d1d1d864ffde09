#pragma once

#include <array>
#include <memory>
#include <mutex>

struct kiss_fftr_state;

namespace bassimpl {

// The spectrum of the most recent audio heard. Audio is fed as it passes
// (averaged to mono into a ring of the last 512 frames, nothing consumed),
// and compute gives the 256 magnitudes of a Hann-windowed 512-point FFT of
// that ring: value k is the bin at k * rate / 512 Hz, scaled so a full-scale
// sine centred on a bin reads 0.5. Before 512 frames were fed the missing
// part counts as silence.
//
// feed and compute may run on different threads.
class Spectrum
{
public:
    static constexpr int kSize = 512;
    static constexpr int kBins = 256;

    Spectrum();
    ~Spectrum();
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    void feed(const float* interleaved, int frames, int channels);
    void clear();
    // removeDc subtracts the mean of the 512 frames before the window.
    void compute(float* magnitudes, bool removeDc) const;

private:
    struct FftDeleter
    {
        void operator()(kiss_fftr_state* cfg) const;
    };

    mutable std::mutex m_ringMutex; // guards m_ring and m_write
    std::array<float, kSize> m_ring{};
    int m_write = 0; // next slot to write, so also the oldest frame

    mutable std::mutex m_fftMutex; // guards m_fft and the scratch buffers
    std::unique_ptr<kiss_fftr_state, FftDeleter> m_fft;
    std::array<float, kSize> m_window{};
    mutable std::array<float, kSize> m_input{};
    mutable std::array<float, (kSize / 2 + 1) * 2> m_output{}; // complex pairs
};

} // namespace bassimpl

#include "mix/ChannelMatrix.h"

#include <algorithm>

namespace bassimpl {

namespace {
constexpr float kMinus3dB = 0.70710678f;
}

ChannelMatrix::ChannelMatrix(int inputChannels, int outputChannels)
    : m_in(std::max(inputChannels, 1)), m_out(std::max(outputChannels, 1)), m_identity(m_in == m_out),
      m_gains(static_cast<size_t>(m_in * m_out), 0.0f)
{
    if (m_identity) {
        for (int c = 0; c < m_in; ++c)
            set(c, c, 1.0f);
        return;
    }
    if (m_in == 1) {
        // Mono up: the front pair carries the signal.
        for (int c = 0; c < std::min(m_out, 2); ++c)
            set(c, 0, 1.0f);
        return;
    }
    if (m_in < m_out) {
        for (int c = 0; c < m_in; ++c)
            set(c, c, 1.0f);
        return;
    }
    if (m_out == 1) {
        // Down to mono through the stereo downmix: M = (L' + R') / 2.
        ChannelMatrix stereo(m_in, 2);
        for (int c = 0; c < m_in; ++c)
            set(0, c, 0.5f * (stereo.gain(0, c) + stereo.gain(1, c)));
        return;
    }
    if (m_out == 2) {
        buildStereoDownmix();
        return;
    }
    // m -> n with 2 < n < m: the first n channels in place, the others
    // folded onto the front pair at -3 dB.
    for (int c = 0; c < m_out; ++c)
        set(c, c, 1.0f);
    for (int c = m_out; c < m_in; ++c)
        set(c % 2, c, kMinus3dB);
}

void ChannelMatrix::buildStereoDownmix()
{
    set(0, 0, 1.0f);
    set(1, 1, 1.0f);
    switch (m_in) {
    case 3:  // L R C
        set(0, 2, kMinus3dB);
        set(1, 2, kMinus3dB);
        break;
    case 4:  // L R Ls Rs
        set(0, 2, kMinus3dB);
        set(1, 3, kMinus3dB);
        break;
    case 5:  // L R C Ls Rs
        set(0, 2, kMinus3dB);
        set(1, 2, kMinus3dB);
        set(0, 3, kMinus3dB);
        set(1, 4, kMinus3dB);
        break;
    default:  // L R C LFE, then surround pairs; the LFE is dropped
        set(0, 2, kMinus3dB);
        set(1, 2, kMinus3dB);
        for (int c = 4; c < m_in; ++c)
            set(c % 2, c, kMinus3dB);
        break;
    }
}

void ChannelMatrix::apply(const float* in, float* out, int frames) const
{
    if (m_identity) {
        std::copy(in, in + static_cast<size_t>(frames) * static_cast<size_t>(m_in), out);
        return;
    }
    for (int f = 0; f < frames; ++f) {
        const float* src = in + static_cast<size_t>(f) * static_cast<size_t>(m_in);
        float* dst = out + static_cast<size_t>(f) * static_cast<size_t>(m_out);
        for (int o = 0; o < m_out; ++o) {
            const float* row = m_gains.data() + static_cast<size_t>(o * m_in);
            float sum = 0.0f;
            for (int i = 0; i < m_in; ++i)
                sum += row[i] * src[i];
            dst[o] = sum;
        }
    }
}

} // namespace bassimpl

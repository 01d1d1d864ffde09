#pragma once

#include <cstddef>
#include <vector>

namespace bassimpl {

// Converts interleaved frames from one channel count to another with a fixed
// gain matrix. Channel order is the usual one: L, R, C, LFE, then the
// surrounds (rear or side pairs).
//   6 -> 2: L' = L + 0.7071 C + 0.7071 Ls, R' = R + 0.7071 C + 0.7071 Rs
//           (the LFE is dropped)
//   2 -> 1: M = (L + R) / 2; any other count goes to stereo first
//   1 -> n: the mono signal on the front pair (on the one channel for n = 1)
//   m -> n, m < n: each channel to its own place, the rest silent
class ChannelMatrix
{
public:
    ChannelMatrix(int inputChannels, int outputChannels);

    int inputChannels() const { return m_in; }
    int outputChannels() const { return m_out; }
    bool identity() const { return m_identity; }
    float gain(int out, int in) const { return m_gains[static_cast<size_t>(out * m_in + in)]; }

    // in and out must not overlap.
    void apply(const float* in, float* out, int frames) const;

private:
    void set(int out, int in, float g) { m_gains[static_cast<size_t>(out * m_in + in)] = g; }
    void buildStereoDownmix();

    int m_in;
    int m_out;
    bool m_identity;
    std::vector<float> m_gains;  // m_out rows of m_in gains
};

} // namespace bassimpl

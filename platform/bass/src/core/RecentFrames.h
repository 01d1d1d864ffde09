#pragma once

#include <array>

namespace bassimpl {

// The last kSize frames a channel delivered, averaged to mono, kept from the
// channel's first pull on so that its first spectrum request already sees
// what was heard before it. Not locked: the owner guards it.
class RecentFrames
{
public:
    static constexpr int kSize = 512;

    void feed(const float* interleaved, int frames, int channels)
    {
        if (!interleaved || frames <= 0 || channels <= 0)
            return;
        if (frames > kSize) {
            interleaved += static_cast<long>(frames - kSize) * channels;
            frames = kSize;
        }
        const float scale = 1.0f / static_cast<float>(channels);
        for (int i = 0; i < frames; ++i) {
            const float* frame = interleaved + static_cast<long>(i) * channels;
            float sum = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
                sum += frame[ch];
            m_ring[m_write] = sum * scale;
            m_write = (m_write + 1) % kSize;
        }
    }

    // The frames oldest first (silence where nothing was delivered yet).
    std::array<float, kSize> oldestFirst() const
    {
        std::array<float, kSize> out{};
        for (int i = 0; i < kSize; ++i)
            out[i] = m_ring[(m_write + i) % kSize];
        return out;
    }

private:
    std::array<float, kSize> m_ring{};
    int m_write = 0; // next slot to write, so also the oldest frame
};

} // namespace bassimpl

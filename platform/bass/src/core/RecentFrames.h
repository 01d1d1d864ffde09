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

    // Every channel calls this for each block it delivers, on the mixing
    // and writer threads.
    void feed(const float* interleaved, int frames, int channels);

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

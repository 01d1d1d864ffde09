#pragma once

#include <cstddef>
#include <vector>

namespace bassimpl {

// Fixed-size ring of interleaved float frames. Not locked: its owner guards it.
class FrameRing
{
public:
    void reset(int capacityFrames, int channels);
    int capacity() const { return m_capacity; }
    int size() const { return m_size; }
    int space() const { return m_capacity - m_size; }
    void clear() { m_size = 0; m_read = 0; }

    // Copy in up to `frames` frames; returns how many fitted.
    int write(const float* samples, int frames);
    // Copy out up to `frames` frames; returns how many there were.
    int read(float* samples, int frames);

private:
    std::vector<float> m_data;
    int m_channels = 2;
    int m_capacity = 0;
    int m_size = 0;
    int m_read = 0;
};

} // namespace bassimpl

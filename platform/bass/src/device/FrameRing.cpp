/*
 * Stores frames in a circular buffer described by a read position and a fill count, from which the
 * write position is derived. reset() must run before the first read or write, since the capacity
 * starts at 0 and both take a remainder by it.
 */
#include "device/FrameRing.h"

#include <algorithm>
#include <cstring>

namespace bassimpl {

void FrameRing::reset(int capacityFrames, int channels)
{
    m_capacity = std::max(capacityFrames, 1);
    m_channels = std::max(channels, 1);
    m_data.assign(static_cast<size_t>(m_capacity) * static_cast<size_t>(m_channels), 0.0f);
    clear();
}

int FrameRing::write(const float* samples, int frames)
{
    int n = std::min(frames, space());
    // With capacity 8, read position 6 and size 1, writing 4 frames starts at 7: one frame fits
    // before the end and three go to the front.
    int at = (m_read + m_size) % m_capacity;
    int first = std::min(n, m_capacity - at);
    size_t ch = static_cast<size_t>(m_channels);
    memcpy(&m_data[static_cast<size_t>(at) * ch], samples, static_cast<size_t>(first) * ch * sizeof(float));
    if (n > first)
        memcpy(m_data.data(), samples + static_cast<size_t>(first) * ch, static_cast<size_t>(n - first) * ch * sizeof(float));
    m_size += n;
    return n;
}

int FrameRing::read(float* samples, int frames)
{
    int n = std::min(frames, m_size);
    int first = std::min(n, m_capacity - m_read);
    size_t ch = static_cast<size_t>(m_channels);
    memcpy(samples, &m_data[static_cast<size_t>(m_read) * ch], static_cast<size_t>(first) * ch * sizeof(float));
    if (n > first)
        memcpy(samples + static_cast<size_t>(first) * ch, m_data.data(), static_cast<size_t>(n - first) * ch * sizeof(float));
    // Continuing that case, reading all 5 frames copies two from the end and three from the front,
    // leaving the position at 3.
    m_read = (m_read + n) % m_capacity;
    m_size -= n;
    return n;
}

} // namespace bassimpl

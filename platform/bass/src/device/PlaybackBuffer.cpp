/*
 * Serialises access to one channel's frame ring, and counts clears so that a block mixed before
 * one can be refused afterwards.
 */
#include "device/PlaybackBuffer.h"

namespace bassimpl {

void PlaybackBuffer::reset(int capacityFrames, int channels)
{
    std::lock_guard lock(m_mutex);
    m_ring.reset(capacityFrames, channels);
    m_channels = channels;
}

int PlaybackBuffer::space() const
{
    std::lock_guard lock(m_mutex);
    return m_ring.space();
}

int PlaybackBuffer::size() const
{
    std::lock_guard lock(m_mutex);
    return m_ring.size();
}

int PlaybackBuffer::append(const float* samples, int frames)
{
    std::lock_guard lock(m_mutex);
    return m_ring.write(samples, frames);
}

int PlaybackBuffer::appendIf(uint64_t generation, const float* samples, int frames)
{
    std::lock_guard lock(m_mutex);
    // Tested under the lock that also covers the write, so no clear can come between them.
    if (generation != m_generation)
        return 0;
    return m_ring.write(samples, frames);
}

uint64_t PlaybackBuffer::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void PlaybackBuffer::clear()
{
    std::lock_guard lock(m_mutex);
    m_ring.clear();
    // A block begun at generation 4 now fails appendIf's test against 5.
    ++m_generation;
}

} // namespace bassimpl

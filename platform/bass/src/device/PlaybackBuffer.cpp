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
    if (generation != m_generation)
        return 0;
    return m_ring.write(samples, frames);
}

uint64_t PlaybackBuffer::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

int PlaybackBuffer::mixInto(float* out, int frames, const std::function<void(float*, int)>& process)
{
    std::lock_guard lock(m_mutex);
    size_t count = static_cast<size_t>(frames) * static_cast<size_t>(m_channels);
    if (m_scratch.size() < count)
        m_scratch.resize(count);
    int got = m_ring.read(m_scratch.data(), frames);
    if (process && got > 0)
        process(m_scratch.data(), got);
    size_t n = static_cast<size_t>(got) * static_cast<size_t>(m_channels);
    for (size_t i = 0; i < n; ++i)
        out[i] += m_scratch[i];
    return got;
}

void PlaybackBuffer::clear()
{
    std::lock_guard lock(m_mutex);
    m_ring.clear();
    ++m_generation;
}

} // namespace bassimpl

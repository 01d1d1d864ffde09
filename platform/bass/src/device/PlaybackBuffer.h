#pragma once

#include "device/FrameRing.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bassimpl {

// The audio of one playing channel, mixed and ready, between the device's
// mixing thread (which appends) and its writer (which takes). Holding it per
// channel lets a channel pause or restart without touching the others.
class PlaybackBuffer
{
public:
    void reset(int capacityFrames, int channels);
    int space() const;
    int size() const;
    int append(const float* samples, int frames);
    // Appends only when nothing was cleared since `generation` was read, so
    // a block made before a restart is not played after it.
    int appendIf(uint64_t generation, const float* samples, int frames);
    uint64_t generation() const;
    // Copies up to `frames` frames into `out` and silences the rest of it;
    // returns how many there were. `process` (block, frames) sees them in
    // place in `out`.
    template <typename Process>
    int readInto(float* out, int frames, Process&& process);
    // Adds up to `frames` frames into `out` (a mix); returns how many there
    // were. `process` (block, frames) sees the frames first, in place.
    template <typename Process>
    int mixInto(float* out, int frames, Process&& process);
    int mixInto(float* out, int frames)
    {
        return mixInto(out, frames, [](float*, int) {});
    }
    // Throws the buffered frames away.
    void clear();

private:
    mutable std::mutex m_mutex; // guards m_ring, m_scratch, m_generation
    FrameRing m_ring;
    std::vector<float> m_scratch;
    int m_channels = 2;
    uint64_t m_generation = 0;
};

template <typename Process>
int PlaybackBuffer::readInto(float* out, int frames, Process&& process)
{
    std::lock_guard lock(m_mutex);
    const int got = m_ring.read(out, frames);
    if (got > 0)
        process(out, got);
    const size_t channels = static_cast<size_t>(m_channels);
    std::fill(out + static_cast<size_t>(got) * channels, out + static_cast<size_t>(frames) * channels, 0.0f);
    return got;
}

template <typename Process>
int PlaybackBuffer::mixInto(float* out, int frames, Process&& process)
{
    std::lock_guard lock(m_mutex);
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(m_channels);
    if (m_scratch.size() < count)
        m_scratch.resize(count);
    const int got = m_ring.read(m_scratch.data(), frames);
    if (got > 0)
        process(m_scratch.data(), got);
    const size_t n = static_cast<size_t>(got) * static_cast<size_t>(m_channels);
    const float* from = m_scratch.data();
    for (size_t i = 0; i < n; ++i)
        out[i] += from[i];
    return got;
}

} // namespace bassimpl

#pragma once

#include "device/FrameRing.h"

#include <cstdint>
#include <functional>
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
    // Adds up to `frames` frames into `out` (a mix); returns how many there
    // were. `process` (when given) sees the frames first, in place.
    int mixInto(float* out, int frames, const std::function<void(float*, int)>& process = nullptr);
    // Throws the buffered frames away.
    void clear();

private:
    mutable std::mutex m_mutex; // guards m_ring, m_scratch, m_generation
    FrameRing m_ring;
    std::vector<float> m_scratch;
    int m_channels = 2;
    uint64_t m_generation = 0;
};

} // namespace bassimpl

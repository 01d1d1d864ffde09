#pragma once

#include "FrameRing.h"

#include <mutex>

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
    // Adds up to `frames` frames into `out` (a mix); returns how many there were.
    int mixInto(float* out, int frames);
    void clear();

private:
    mutable std::mutex m_mutex; // guards m_ring, m_scratch
    FrameRing m_ring;
    std::vector<float> m_scratch;
    int m_channels = 2;
};

} // namespace bassimpl

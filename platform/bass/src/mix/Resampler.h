#pragma once

#include "mix/PullSource.h"

#include <soxr.h>

#include <vector>

namespace bassimpl {

// Owns one soxr_t.
class SoxrHandle
{
public:
    SoxrHandle() = default;
    explicit SoxrHandle(soxr_t handle) : m_handle(handle) {}
    ~SoxrHandle() { reset(); }
    SoxrHandle(const SoxrHandle&) = delete;
    SoxrHandle& operator=(const SoxrHandle&) = delete;
    SoxrHandle(SoxrHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    SoxrHandle& operator=(SoxrHandle&& other) noexcept;

    soxr_t get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset(soxr_t handle = nullptr);

private:
    soxr_t m_handle = nullptr;
};

// Streaming sample-rate conversion of interleaved float frames pulled from a
// source. The resampler keeps its filter state between reads, so a source
// that stalls and resumes, or hands over to another decoder inside one pull,
// comes out without a missing or repeated sample. When the source ends the
// filter is flushed, so the tail is delivered, and read() returns kPullEnded
// only after the last output frame. Not thread-safe: one reader at a time.
class Resampler
{
public:
    // quality: the sample-rate conversion setting, 0 (fastest) to 4 (best).
    Resampler(double inputRate, double outputRate, int channels, int quality);

    bool valid() const { return static_cast<bool>(m_soxr); }
    int channels() const { return m_channels; }
    double inputRate() const { return m_inputRate; }
    double outputRate() const { return m_outputRate; }

    // Up to `frames` output frames: fewer when the source stalled or the
    // tail ran out, kPullEnded once everything has been delivered.
    int read(const PullFunction& source, float* out, int frames);

    // Source frames taken that no output read so far stands for: those
    // waiting to go into soxr and those its filter holds (its delay).
    double heldInputFrames() const;

    // Forgets buffered input and filter state; ready for a fresh signal.
    void reset();
    // The source ended and the flushed tail has been delivered.
    bool drained() const { return m_drained; }

    static unsigned long soxrRecipe(int quality);

private:
    int pullInput(const PullFunction& source, int wanted);

    double m_inputRate;
    double m_outputRate;
    int m_channels;
    SoxrHandle m_soxr;
    std::vector<float> m_input;  // pulled input not yet taken by soxr
    size_t m_inputOffset = 0;    // first untaken frame in m_input
    size_t m_inputFrames = 0;    // untaken frames from m_inputOffset
    bool m_sourceEnded = false;  // the source reported its end
    bool m_drained = false;      // the flushed tail has been delivered
};

} // namespace bassimpl

#include "device/RealTimePacer.h"

namespace bassimpl {

void RealTimePacer::configure(int rate, int leadFrames)
{
    m_rate = rate > 0 ? rate : 48000;
    m_leadFrames = leadFrames > 0 ? leadFrames : 0;
    reset();
}

void RealTimePacer::consume(int frames)
{
    if (!m_running) {
        m_running = true;
        m_start = Clock::now();
        m_frames = 0;
        m_calls = 0;
    }
    m_frames += frames;
    if (++m_calls < kPeriodsPerWake)
        return;
    m_calls = 0;
    const int64_t due = m_frames - m_leadFrames;
    if (due > 0) {
        std::unique_lock lock(m_waitMutex);
        m_wake.wait_until(lock, frameTime(due), [this] { return m_interrupted; });
        m_interrupted = false;
    }
}

RealTimePacer::Clock::time_point RealTimePacer::handOverTime() const
{
    const int64_t due = m_frames - m_leadFrames;
    if (!m_running || due <= 0)
        return Clock::time_point();
    return frameTime(due);
}

// In whole seconds and the rest, as heardAt, but rounded down.
RealTimePacer::Clock::time_point RealTimePacer::frameTime(int64_t frames) const
{
    return m_start + std::chrono::seconds(frames / m_rate) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(frames % m_rate * 1000000000LL / m_rate));
}

// In whole seconds and the frames left over: frames times nanoseconds would
// overflow 64 bits within days of playing. The time is rounded up to the
// nanosecond, so that all of the frames have been heard by then.
RealTimePacer::Clock::time_point RealTimePacer::heardAt(Clock::time_point start, int64_t frames, int rate)
{
    const int64_t seconds = frames / rate;
    const int64_t rest = frames % rate;
    return start + std::chrono::seconds(seconds) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds((rest * 1000000000LL + rate - 1) / rate));
}

int64_t RealTimePacer::heardIn(Clock::duration elapsed, int rate)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
    return seconds.count() * rate + nanoseconds * rate / 1000000000LL;
}

} // namespace bassimpl

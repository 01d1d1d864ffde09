#include "device/RealTimePacer.h"

#include <algorithm>
#include <thread>

namespace bassimpl {

void RealTimePacer::configure(int rate, int leadFrames, int lowFrames)
{
    m_rate = rate > 0 ? rate : 48000;
    m_leadFrames = leadFrames > 0 ? leadFrames : 0;
    m_lowFrames = lowFrames > 0 ? std::min(lowFrames, m_leadFrames) : 0;
    m_running = false;
}

void RealTimePacer::consume(int frames)
{
    if (!m_running) {
        m_running = true;
        m_start = Clock::now();
        m_frames = 0;
    }
    m_frames += frames;
    // Frames the clock must have heard for no more than the lead to be ahead.
    const int64_t heardNow = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_start).count() *
                             m_rate / 1000000000LL;
    if (m_frames - heardNow <= m_leadFrames)
        return;
    const int64_t due = m_frames - m_lowFrames;
    auto at = m_start + std::chrono::nanoseconds(due * 1000000000LL / m_rate);
    std::this_thread::sleep_until(at);
}

} // namespace bassimpl

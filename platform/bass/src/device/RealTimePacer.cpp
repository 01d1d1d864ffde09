#include "device/RealTimePacer.h"

#include <thread>

namespace bassimpl {

void RealTimePacer::configure(int rate, int leadFrames)
{
    m_rate = rate > 0 ? rate : 48000;
    m_leadFrames = leadFrames > 0 ? leadFrames : 0;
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
    int64_t due = m_frames - m_leadFrames;
    if (due <= 0)
        return;
    auto at = m_start + std::chrono::nanoseconds(due * 1000000000LL / m_rate);
    std::this_thread::sleep_until(at);
}

} // namespace bassimpl

#pragma once

#include <chrono>
#include <cstdint>

namespace bassimpl {

// Holds a writer to the real clock: after `consume`, the caller has handed
// over no more than `leadFrames` beyond what the clock says has been heard.
class RealTimePacer
{
public:
    void configure(int rate, int leadFrames);
    // Blocks until `frames` more may be handed over, then counts them.
    void consume(int frames);
    // Forgets the time line; the next consume starts a new one.
    void reset() { m_running = false; }

private:
    using Clock = std::chrono::steady_clock;
    int m_rate = 48000;
    int m_leadFrames = 0;
    bool m_running = false;
    Clock::time_point m_start;
    int64_t m_frames = 0;
};

} // namespace bassimpl

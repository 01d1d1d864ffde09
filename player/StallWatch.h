#pragma once

#include <chrono>
#include <cstdint>

// Tells when a download makes no progress: fewer than a minimum of bytes
// arrived over a whole bound of time. Time held back on purpose (the
// consumer did not take data, so the transfer was paused) does not count.
// The clock is passed in, so the watch is tested with a short bound and a
// clock of the test's own. One thread uses it; no lock.
class StallWatch
{
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(Clock::duration bound, uint64_t minimumBytes) : m_bound(bound), m_minimum(minimumBytes) {}

    // A new window starts now from the given progress.
    void restart(uint64_t reached, Clock::time_point now)
    {
        m_reached = reached;
        m_since = now;
        m_running = true;
    }
    // reached: how far the download got (a running figure that only grows).
    void progress(uint64_t reached, Clock::time_point now)
    {
        if (!m_running)
        {
            restart(reached, now);
            return;
        }
        if (reached >= m_reached + m_minimum) restart(reached, now);
    }
    // The download is held back on purpose (or not wanted): the window
    // starts again once it goes on.
    void hold() { m_running = false; }
    bool stalled(Clock::time_point now) const { return m_running && now - m_since >= m_bound; }

private:
    Clock::duration m_bound;
    uint64_t m_minimum;
    uint64_t m_reached = 0;
    Clock::time_point m_since{};
    bool m_running = false;
};

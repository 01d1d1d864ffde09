#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bassimpl {

// Holds a writer to the real clock, like a sound card's buffer of
// `leadFrames` kept full a period at a time: each period counts as handed
// over at the time it would go into that buffer, `handOverTime`, when the
// clock says no more than `leadFrames` ahead of it have been heard. (A
// buffer refilled only once it has played out would let what the writer has
// taken, which counts as heard, run ahead of the clock by up to the whole
// buffer and back, and events timed by it, such as the start of the next
// track, come early.)
//
// The writer is woken once for every kPeriodsPerWake periods and hands them
// over together: the later ones go ahead of their hand-over time, which the
// caller keeps, so that what counts as heard still follows the clock a
// period at a time. A wake-up costs more than the copy of a period.
class RealTimePacer
{
public:
    // The buffer the back-ends without hardware (null, capture) stand for,
    // in periods.
    static constexpr int kLeadPeriods = 2;
    static constexpr int kPeriodsPerWake = 2;

    void configure(int rate, int leadFrames);
    // Counts `frames` more as handed over; after every kPeriodsPerWake-th
    // call, blocks until the next one is due.
    void consume(int frames);
    // When the next frames count as handed over; the epoch when at once
    // (the time line has not begun, or they are due already).
    using Clock = std::chrono::steady_clock;
    Clock::time_point handOverTime() const;
    // Forgets the time line; the next consume starts a new one.
    void reset()
    {
        m_running = false;
        m_calls = 0;
        std::lock_guard lock(m_waitMutex);
        m_interrupted = false;
    }
    // Ends the wait of a consume at once, or the next one's (from any
    // thread). The caller then resets the time line, to throw away what was
    // handed over ahead of the clock; if it does not, the time line goes on
    // and the next wait makes up for the one cut short.
    void interrupt()
    {
        std::lock_guard lock(m_waitMutex);
        m_interrupted = true;
        m_wake.notify_all();
    }
    // Forgets an interrupt that no wait has taken yet.
    void keepPace()
    {
        std::lock_guard lock(m_waitMutex);
        m_interrupted = false;
    }

    // When `frames` at `rate` have been heard on a time line begun at
    // `start`, and how many have been heard `elapsed` into it; exact over
    // days and weeks of playing.
    static Clock::time_point heardAt(Clock::time_point start, int64_t frames, int rate);
    static int64_t heardIn(Clock::duration elapsed, int rate);

private:
    // When the clock has heard `frames`, rounded down to the nanosecond.
    Clock::time_point frameTime(int64_t frames) const;

    int m_rate = 48000;
    int m_leadFrames = 0;
    bool m_running = false;
    Clock::time_point m_start;
    int64_t m_frames = 0;
    int m_calls = 0; // consume calls since the last wait

    std::mutex m_waitMutex; // guards m_interrupted
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

} // namespace bassimpl

#pragma once

#include <chrono>
#include <cstdint>

namespace bassimpl {

// Holds a writer to the real clock, like a sound card's buffer of
// `leadFrames` kept full a period at a time: after `consume`, the caller has
// handed over no more than `leadFrames` beyond what the clock says has been
// heard. (A buffer refilled only once it has played out would let what the
// writer has taken, which counts as heard, run ahead of the clock by up to
// the whole buffer and back, and events timed by it, such as the start of
// the next track, come early.)
class RealTimePacer
{
public:
    // The buffer the back-ends without hardware (null, capture) stand for,
    // in periods.
    static constexpr int kLeadPeriods = 2;

    void configure(int rate, int leadFrames);
    // Blocks until `frames` more may be handed over, then counts them.
    void consume(int frames);
    // Forgets the time line; the next consume starts a new one.
    void reset() { m_running = false; }

    using Clock = std::chrono::steady_clock;
    // When `frames` at `rate` have been heard on a time line begun at
    // `start`, and how many have been heard `elapsed` into it; exact over
    // days and weeks of playing.
    static Clock::time_point heardAt(Clock::time_point start, int64_t frames, int rate);
    static int64_t heardIn(Clock::duration elapsed, int rate);

private:
    int m_rate = 48000;
    int m_leadFrames = 0;
    bool m_running = false;
    Clock::time_point m_start;
    int64_t m_frames = 0;
};

} // namespace bassimpl

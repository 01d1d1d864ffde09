#include "StateReporter.h"

#include <cmath>
#include <exception>
#include <thread>

#include "Logger.h"
#include "Utils.h"

namespace
{
// Doubles compared as they are: a NaN on either side is a difference.
bool differs(double a, double b)
{
    return std::isnan(a) || std::isnan(b) || a != b;
}
} // namespace

void StateReporter::start(TakeSnapshot take, Report report)
{
    if (m_started.exchange(true)) return;
    std::thread([this, take = std::move(take), report = std::move(report)] { run(take, report); }).detach();
}

void StateReporter::kick(bool)
{
    LockGuard lock(m_wakeMutex);
    // Every kick holds until the cycle it is for: one that comes while the
    // thread takes a snapshot (not waiting, so the notification finds no
    // waiter) still makes the next cycle report, else a seek or a pause
    // that moved nothing the change list watches would wait for the longest
    // interval. A plain kick after a forced one takes nothing back.
    m_kickPending = true;
    m_wakeCondition.notify_one();
}

void StateReporter::setCallback(Callback callback, void* context)
{
    LockGuard lock(m_slotMutex);
    m_callback = callback;
    m_context = context;
}

void StateReporter::enable()
{
    LockGuard lock(m_callbackMutex);
    m_enabled = true;
}

void StateReporter::disable()
{
    LockGuard lock(m_callbackMutex);
    m_enabled = false;
}

void StateReporter::deliver(const StateSnapshot& s)
{
    Callback callback = nullptr;
    void* context = nullptr;
    {
        LockGuard slot(m_slotMutex);
        callback = m_callback;
        context = m_context;
    }
    if (!callback) return;
    LockGuard lock(m_callbackMutex);
    if (!m_enabled) return;
    callback(context, s.identifier, s.state, s.position, s.duration, s.volume, s.buffered, s.rate, s.dynamicBoost,
             s.silenceCompression, s.transcoding, s.container, s.codec, s.bitrate, s.looping);
}

bool StateReporter::Changed(const StateSnapshot& last, const StateSnapshot& now, bool kicked, int maxIntervalSeconds,
                            int64_t msSinceLastReport)
{
    return kicked || now.identifier != last.identifier || now.state != last.state ||
           differs(now.duration, last.duration) || differs(now.volume, last.volume) ||
           std::abs(now.position - last.position) > static_cast<double>(maxIntervalSeconds) ||
           std::abs(now.buffered - last.buffered) > 2.0 ||
           msSinceLastReport > static_cast<int64_t>(maxIntervalSeconds) * 1000 ||
           now.dynamicBoost != last.dynamicBoost || now.silenceCompression != last.silenceCompression;
}

void StateReporter::run(TakeSnapshot take, Report report)
{
    Utils::SetThreadName("Player State Thread");
    StateSnapshot last;
    double lastSeenPosition = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (;;)
    {
        bool kicked = false;
        {
            UniqueLock lock(m_wakeMutex);
            bool waited = true;
            if (m_kickPending)
            {
                kicked = true;
            }
            else
            {
                try
                {
                    kicked = lock.waitFor(m_wakeCondition, kCycle) == std::cv_status::no_timeout;
                }
                catch (const std::exception& e)
                {
                    // The cycle goes on as not kicked; a pending kick stays.
                    VLOG(LogLevel::Error, "BASS: State thread wait failed: %s", e.what());
                    waited = false;
                }
            }
            if (waited)
            {
                // A forced kick that came as the wait timed out (it found no
                // waiter to wake) still counts: it is cleared only here.
                kicked = kicked || m_kickPending;
                m_kickPending = false;
            }
        }

        StateSnapshot now;
        take(now);

        // The host learns where the previous item stopped.
        if (now.identifier != last.identifier && !last.identifier.empty())
        {
            StateSnapshot closing = last;
            closing.position = lastSeenPosition;
            report(closing);
        }

        const auto at = std::chrono::steady_clock::now();
        const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(at - lastReport).count();
        const bool changed = Changed(last, now, kicked, m_maxInterval.load(), since);
        lastSeenPosition = now.position;
        if (changed)
        {
            last = now;
            lastReport = at;
            report(now);
        }
    }
}

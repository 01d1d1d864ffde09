/*
 * Routes log lines to the host in two ways, with one lock guarding both the queue and the list of
 * export scopes. Post puts a line in the scope of its thread or else in the queue; the scope's
 * destructor and deliveryLoop take their lines out under the lock and call the host only after
 * letting it go. Start has to come first for lines to reach the host.
 */
#include "HostLogRelay.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "CallbackThreads.h"
#include "Mutex.h"
#include "Utils.h"

namespace
{
using Line = HostLogRelay::ExportScope::Line;

// Reached by engine threads until the process ends: made once, never
// destroyed.
struct Relay
{
    Mutex mutex;                                   // also guards each scope's kept lines and links
    std::condition_variable wake;                  // a line was queued
    std::deque<Line> queued GUARDED_BY(mutex);     // for the "Log Delivery" thread
    size_t dropped GUARDED_BY(mutex) = 0;          // lines dropped since the last report
    HostLogRelay::ExportScope* scopes GUARDED_BY(mutex) = nullptr; // outermost export scopes, newest first
    bool started GUARDED_BY(mutex) = false;
    std::atomic<HostLogRelay::Deliver> deliver{nullptr};
};

Relay& relay()
{
    static Relay& instance = *new Relay;
    return instance;
}

// Must be called without the relay's lock: a host callback that logs through Post would wait for
// it forever. Before Start the target is null and the line is lost.
void deliver(const Line& line)
{
    if (const auto to = relay().deliver.load()) to(line.level, line.message);
}

void deliveryLoop()
{
    Utils::SetThreadName("Log Delivery");
    Relay& r = relay();
    UniqueLock lock(r.mutex);
    for (;;)
    {
        while (r.queued.empty() && r.dropped == 0) lock.wait(r.wake);
        std::deque<Line> lines;
        lines.swap(r.queued);
        // The queue empties only through the swap above, so the dropped lines are newer than this
        // batch, and the report sent after it stands where the gap is.
        const size_t dropped = r.dropped;
        r.dropped = 0;
        lock.unlock();
        for (const auto& line : lines) deliver(line);
        if (dropped > 0)
            deliver(Line{LogLevel::Warning,
                         fmt::format("Logger: {} log lines were dropped while the host's log callback was busy.",
                                     dropped)});
        lock.lock();
    }
}
} // namespace

HostLogRelay::ExportScope* HostLogRelay::FindScope(ExportScope* first, std::thread::id thread)
{
    for (auto* scope = first; scope; scope = scope->m_next)
        if (scope->m_thread == thread) return scope;
    return nullptr;
}

void HostLogRelay::Start(Deliver to)
{
    Relay& r = relay();
    r.deliver.store(to);
    LockGuard lock(r.mutex);
    if (r.started) return;
    std::thread(deliveryLoop).detach();
    // Set last, so that a thread that failed to start leaves a later Start free to try again.
    r.started = true;
}

void HostLogRelay::Post(LogLevel level, const std::string& message)
{
    const bool fromCallback = CallbackThreads::CurrentThreadInside();
    Relay& r = relay();
    LockGuard lock(r.mutex);
    if (!fromCallback)
    {
        if (ExportScope* scope = FindScope(r.scopes, std::this_thread::get_id()))
        {
            scope->m_kept.push_back(Line{level, message});
            return;
        }
    }
    if (r.queued.size() >= kMaxQueued)
    {
        ++r.dropped;
        return;
    }
    r.queued.push_back(Line{level, message});
    r.wake.notify_one();
}

HostLogRelay::ExportScope::ExportScope() noexcept
{
    Relay& r = relay();
    LockGuard lock(r.mutex);
    if (FindScope(r.scopes, m_thread)) return; // an export called from inside an export of this thread
    m_outermost = true;
    m_next = r.scopes;
    if (m_next) m_next->m_previous = this;
    r.scopes = this;
}

HostLogRelay::ExportScope::~ExportScope()
{
    if (!m_outermost) return;
    std::vector<Line> kept;
    {
        Relay& r = relay();
        LockGuard lock(r.mutex);
        // Scopes of different threads end in any order, hence the links both ways: with C, B, A in
        // the list and B ending first, C and A are joined.
        if (m_previous)
            m_previous->m_next = m_next;
        else
            r.scopes = m_next;
        if (m_next) m_next->m_previous = m_previous;
        // The scope is unlinked by now, so lines this thread logs during the delivery below are
        // not added to it.
        kept.swap(m_kept);
    }
    for (const auto& line : kept) deliver(line);
}

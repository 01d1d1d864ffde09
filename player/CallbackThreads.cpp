#include "CallbackThreads.h"

#include <type_traits>

#include "Mutex.h"

namespace
{
// Both trivially destructible: no exit handler tears them down.
Mutex g_mutex; // also guards every mark's links
CallbackThreads::Mark* g_marks GUARDED_BY(g_mutex) = nullptr; // newest first
static_assert(std::is_trivially_destructible_v<Mutex>);
} // namespace

CallbackThreads::Mark::Mark()
{
    LockGuard lock(g_mutex);
    m_next = g_marks;
    if (m_next) m_next->m_previous = this;
    g_marks = this;
}

CallbackThreads::Mark::~Mark()
{
    LockGuard lock(g_mutex);
    if (m_previous)
        m_previous->m_next = m_next;
    else
        g_marks = m_next;
    if (m_next) m_next->m_previous = m_previous;
}

bool CallbackThreads::CurrentThreadInside()
{
    const auto me = std::this_thread::get_id();
    LockGuard lock(g_mutex);
    for (const Mark* mark = g_marks; mark; mark = mark->m_next)
        if (mark->m_thread == me) return true;
    return false;
}

#include "core/CallbackGuard.h"

#include <algorithm>

namespace bassimpl {

bool CallbackGuard::enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_freed.load())
        return false;
    m_threads.push_back(std::this_thread::get_id());
    return true;
}

bool CallbackGuard::leave()
{
    bool finalizeNow = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_threads.begin(), m_threads.end(), std::this_thread::get_id());
        if (it != m_threads.end())
            m_threads.erase(it);
        if (m_freed.load() && m_threads.empty() && !m_finalized && !m_freeWaiting) {
            m_finalized = true;
            finalizeNow = true;
        }
    }
    m_done.notify_all();
    return finalizeNow;
}

bool CallbackGuard::beginFree()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_freed.load())
        return false;
    m_freed.store(true);
    // The free finishes in finishFree(), unless it comes from inside a callback.
    m_freeWaiting = true;
    return true;
}

bool CallbackGuard::finishFree()
{
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] {
        return std::all_of(m_threads.begin(), m_threads.end(), [&](const std::thread::id& id) { return id == me; });
    });
    m_freeWaiting = false;
    // Called from inside a callback of this channel: the last callback to
    // return finishes the free.
    if (!m_threads.empty() || m_finalized)
        return false;
    m_finalized = true;
    return true;
}

} // namespace bassimpl

#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bassimpl {

// A lock one thread may take several times; other threads wait until it
// has released it as often as it took it. A thread may release it on
// behalf of a lock it took in an earlier call.
class CountedLock
{
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        auto me = std::this_thread::get_id();
        m_free.wait(guard, [&] { return m_count == 0 || m_owner == me; });
        m_owner = me;
        ++m_count;
    }

    bool tryLock()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto me = std::this_thread::get_id();
        if (m_count != 0 && m_owner != me)
            return false;
        m_owner = me;
        ++m_count;
        return true;
    }

    // False when the calling thread does not hold the lock.
    bool unlock()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_count == 0 || m_owner != std::this_thread::get_id())
            return false;
        if (--m_count == 0) {
            m_owner = std::thread::id();
            m_free.notify_all();
        }
        return true;
    }

private:
    std::mutex m_mutex; // guards m_owner, m_count
    std::condition_variable m_free;
    std::thread::id m_owner;
    int m_count = 0;
};

} // namespace bassimpl

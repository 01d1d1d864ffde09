#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-shot result: the first completion wins and wakes every waiter. An
// abort only marks the result; whoever works for it completes it.
template <typename T>
class AsyncResult
{
public:
    void complete(const T& value)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_completed) return;
            m_value = value;
            m_completed = true;
        }
        m_condition.notify_all();
    }

    T result() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }

    bool completed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completed;
    }

    void abort() { m_aborted.store(true); }
    bool aborted() const { return m_aborted.load(); }

    // Waits at most the given time; whether the result is completed.
    bool waitForCompletion(int milliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_completed) return true;
        m_condition.wait_for(lock, std::chrono::milliseconds(std::max(0, milliseconds)),
                             [this] { return m_completed; });
        return m_completed;
    }

    T waitForCompletion()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_completed; });
        return m_value;
    }

private:
    mutable std::mutex m_mutex; // guards m_value and m_completed
    T m_value{};
    bool m_completed = false;
    std::atomic<bool> m_aborted{false};
    std::condition_variable m_condition;
};

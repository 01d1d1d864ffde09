/*
 * Queues tasks and lets the first post into an idle queue submit one drain to the pool, which runs
 * them until none is left.
 */
#include "SerialQueue.h"

#include <exception>

#include "Logger.h"
#include "ThreadPool.h"

void SerialQueue::post(std::function<void()> task)
{
    {
        LockGuard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        if (m_draining) return;
        m_draining = true;
    }
    ThreadPool::Get()->pool().submit([this] { drain(); });
}

void SerialQueue::drain()
{
    for (;;)
    {
        std::function<void()> task;
        {
            LockGuard lock(m_mutex);
            if (m_tasks.empty())
            {
                // Cleared under the lock that found the queue empty, so a post right after it
                // submits a new drain and its task is not left behind.
                m_draining = false;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            VLOG(LogLevel::Error, "Serial queue: a task failed: %s", e.what());
        }
    }
}

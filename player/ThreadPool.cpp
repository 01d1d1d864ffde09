/*
 * Workers share one queue: push appends a job and wakes one worker, which takes from the front and
 * runs it unlocked, so jobs can overlap and finish out of order.
 */
#include "ThreadPool.h"

#include "Utils.h"

WorkerPool::WorkerPool(size_t threadCount)
{
    m_threads.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i) m_threads.emplace_back(&WorkerPool::work, this);
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so no worker misses it between testing the condition and falling
        // asleep.
        m_stopping = true;
    }
    m_condition.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void WorkerPool::push(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_condition.notify_one();
}

void WorkerPool::work()
{
    Utils::SetThreadName("Pool Worker");
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // An empty queue here means stopping: with three jobs left at shutdown, all three are
            // still taken first.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job(); // a packaged task keeps its own exception
    }
}

ThreadPool* ThreadPool::Get()
{
    static std::once_flag once;
    static ThreadPool* instance = nullptr;
    std::call_once(once, [] { instance = new ThreadPool(); });
    return instance;
}

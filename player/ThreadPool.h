#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// A fixed set of worker threads running tasks in submission order.
class WorkerPool
{
public:
    explicit WorkerPool(size_t threadCount);
    // Runs the tasks already queued, then stops the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; the future carries its result or exception. Callers of
    // the engine drop it: work handed here is fire-and-forget.
    template <typename F>
    auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>>
    {
        using Result = std::invoke_result_t<std::decay_t<F>>;
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
        std::future<Result> future = packaged->get_future();
        push([packaged] { (*packaged)(); });
        return future;
    }

    size_t threadCount() const { return m_threads.size(); }

private:
    void push(std::function<void()> job);
    void work();

    std::mutex m_mutex; // guards m_jobs and m_stopping
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// The process-wide pool of five workers for short fire-and-forget jobs, above
// all to leave audio callback threads.
class ThreadPool
{
public:
    static constexpr size_t kWorkerCount = 5;

    static ThreadPool* Get();
    WorkerPool& pool() { return m_pool; }

private:
    ThreadPool() : m_pool(kWorkerCount) {}
    WorkerPool m_pool;
};

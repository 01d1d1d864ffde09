#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bassimpl {

class Channel;

// The one thread that delivers the syncs that are not MIXTIME, in the order
// they were fired, and advances slides by the clock while their channels
// are not processed. Started on first use, never joined.
class SyncThread
{
public:
    static SyncThread& get();

    void post(std::function<void()> task);
    // Runs the task no earlier than `due`; the tasks still run in the order
    // posted (those after it wait for it).
    void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task);
    // Ticks the channel's slide until it is done.
    void watchSlide(const std::shared_ptr<Channel>& channel);
    // True when called on the sync thread.
    bool onThisThread() const;

private:
    SyncThread();
    void run();

    mutable std::mutex m_mutex; // guards m_tasks, m_slides
    std::condition_variable m_wake;
    struct Task
    {
        std::chrono::steady_clock::time_point due; // the epoch: at once
        std::function<void()> run;
    };
    std::deque<Task> m_tasks;
    std::vector<std::weak_ptr<Channel>> m_slides;
    std::thread::id m_id;
};

} // namespace bassimpl

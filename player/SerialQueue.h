#pragma once

#include <deque>
#include <functional>

#include "Mutex.h"

class WorkerPool;

// Runs its tasks one after another, in the order posted, on the process's
// worker pool, taking at most one worker at a time: a task that waits (an
// open waiting for the network) holds up the tasks behind it, never the
// pool's other work. Any thread may post.
class SerialQueue
{
public:
    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task) EXCLUDES(m_mutex);

private:
    // On the pool worker: runs tasks until none is left.
    void drain() EXCLUDES(m_mutex);

    Mutex m_mutex;
    std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
    bool m_draining GUARDED_BY(m_mutex) = false; // a pool task runs drain
};

/*
 * Runs posted tasks and volume slides on one background thread. Other threads add to m_tasks or
 * m_slides under m_mutex and wake run(), which sleeps until there is work. Tasks and slide ticks
 * run with the mutex released, so they may call post() or watchSlide() themselves.
 */
#include "core/SyncThread.h"

#include "core/Channel.h"
#include "core/Log.h"

#include <algorithm>

namespace bassimpl {

SyncThread& SyncThread::get()
{
    // Never deleted, because the detached thread uses it until the process ends.
    static SyncThread* instance = new SyncThread();
    return *instance;
}

SyncThread::SyncThread()
{
    std::thread thread([this] { run(); });
    // Set before get() first returns, so it is in place before a task can be posted through it.
    m_id = thread.get_id();
    thread.detach();
}

bool SyncThread::onThisThread() const
{
    return std::this_thread::get_id() == m_id;
}

void SyncThread::post(std::function<void()> task) { postAt(std::chrono::steady_clock::time_point(), std::move(task)); }

void SyncThread::postAt(std::chrono::steady_clock::time_point due, std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(Task{due, std::move(task)});
    }
    m_wake.notify_one();
}

void SyncThread::watchSlide(const std::shared_ptr<Channel>& channel)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A channel already on the list is not added again, so it is ticked once per round.
        for (auto& weak : m_slides)
            if (weak.lock() == channel)
                return;
        m_slides.push_back(channel);
    }
    m_wake.notify_one();
}

void SyncThread::run()
{
    setThreadName("Bass Sync");
    std::unique_lock<std::mutex> lock(m_mutex);
    // The longest sleep while a slide is watched, not a fixed step: a wake for a task ticks the
    // slides too.
    const auto slideTick = std::chrono::milliseconds(10);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const bool due = !m_tasks.empty() && m_tasks.front().due <= now;
        if (!due) {
            // With a task due in 25 ms the thread sleeps 25 ms, or 10 ms if a slide is watched.
            // With neither it waits for a notify. An early wake does no harm to tasks, as the due
            // time is checked again below.
            if (!m_tasks.empty())
                m_wake.wait_until(lock, m_slides.empty() ? m_tasks.front().due : std::min(m_tasks.front().due, now + slideTick));
            else if (m_slides.empty())
                m_wake.wait(lock);
            else
                m_wake.wait_for(lock, slideTick);
        }
        while (!m_tasks.empty() && m_tasks.front().due <= std::chrono::steady_clock::now()) {
            // Taken off the queue before unlocking, since other threads may change m_tasks while
            // the task runs.
            auto task = std::move(m_tasks.front().run);
            m_tasks.pop_front();
            lock.unlock();
            task();
            // Destroys what the task captured before the mutex is taken again: a destructor that
            // posts would otherwise deadlock.
            task = nullptr;
            lock.lock();
        }
        if (!m_slides.empty()) {
            // Ticks go through a copy, because watchSlide() may change m_slides while the mutex is
            // released.
            auto slides = m_slides;
            lock.unlock();
            std::vector<std::shared_ptr<Channel>> done;
            for (auto& weak : slides) {
                auto channel = weak.lock();
                if (channel && !channel->tickSlide())
                    done.push_back(channel);
            }
            lock.lock();
            // Works on the live list rather than the copy, so channels added during the ticks are
            // kept. Expired channels go too.
            m_slides.erase(std::remove_if(m_slides.begin(), m_slides.end(),
                                          [&](const std::weak_ptr<Channel>& weak) {
                                              auto channel = weak.lock();
                                              if (!channel)
                                                  return true;
                                              // A slide started again since its tick stays watched.
                                              return std::find(done.begin(), done.end(), channel) != done.end() &&
                                                     !channel->isSliding(BASS_ATTRIB_VOL);
                                          }),
                           m_slides.end());
            // Channels dropped outside the lock: a destructor may post.
            lock.unlock();
            done.clear();
            slides.clear();
            lock.lock();
        }
    }
}

} // namespace bassimpl

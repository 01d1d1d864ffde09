#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bassimpl {

// The lifetime of one channel's user callbacks (stream, file and sync
// procedures). Each call is entered and left on its thread; freeing waits
// only for calls on other threads. Exactly one caller is told to finalize
// the channel: the freeing thread, or, when the free came from inside a
// callback, the thread whose callback returns last.
class CallbackGuard
{
public:
    // False once the channel is freed: the callback must not be made.
    bool enter();
    // True when the caller must finalize the channel now.
    bool leave();

    bool freed() const { return m_freed.load(); }
    // Marks the channel freed; false when it already was.
    bool beginFree();
    // Waits for the callbacks running on other threads; true when the caller
    // must finalize the channel now.
    bool finishFree();

private:
    std::mutex m_mutex; // guards m_threads, m_finalized, m_freeWaiting
    std::condition_variable m_done;
    std::vector<std::thread::id> m_threads;
    bool m_finalized = false;
    bool m_freeWaiting = false; // finishFree() waits for other threads' callbacks
    std::atomic<bool> m_freed{false};
};

} // namespace bassimpl

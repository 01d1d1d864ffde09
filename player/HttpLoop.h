#pragma once

// The event loop of one local HTTP server: an io_context run by the server
// thread. Other threads reach it only through defer.

#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

// Once the loop has finished, deferred calls are dropped instead of queued on
// a loop that nobody runs any more.
class HttpLoop
{
public:
    boost::asio::io_context& context() { return m_context; }
    // True on the thread that runs the loop.
    bool onLoopThread() { return m_context.get_executor().running_in_this_thread(); }

    // Queues the call on the loop; false (and the call dropped) once the loop
    // has finished.
    template <typename F>
    bool defer(F&& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_alive) return false;
        boost::asio::post(m_context, std::forward<F>(call));
        return true;
    }

    // Runs the loop until it has no work left, then marks it finished and
    // runs what was deferred in the meantime, so nothing stays queued.
    void runUntilDone();

private:
    boost::asio::io_context m_context{1};
    std::mutex m_mutex; // guards m_alive
    bool m_alive = true;
};

#include "HttpLoop.h"

void HttpLoop::runUntilDone()
{
    m_context.run();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive = false;
    }
    // Calls deferred between the end of the run and the flag: run them now
    // (they find their connections closed) so none stays queued.
    m_context.restart();
    m_context.run();
}

#include "HttpLoop.h"

#include <csignal>

#include <pthread.h>

void HttpLoop::runUntilDone()
{
    // File bodies go out with sendfile, which has no MSG_NOSIGNAL: a client
    // that has gone would raise SIGPIPE and end the host's process. Blocked
    // on this thread, it stays pending here and the connection takes it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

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

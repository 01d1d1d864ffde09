#pragma once

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <ctime>

// A counting wake-up signal whose post is async-signal-safe, so a real-time
// audio callback can wake a worker without touching a mutex.
class WakeSemaphore
{
public:
    WakeSemaphore() { sem_init(&m_semaphore, 0, 0); }
    ~WakeSemaphore() { sem_destroy(&m_semaphore); }
    WakeSemaphore(const WakeSemaphore&) = delete;
    WakeSemaphore& operator=(const WakeSemaphore&) = delete;

    void post() { sem_post(&m_semaphore); }

    // Waits for a post or until the time has passed.
    void waitFor(std::chrono::milliseconds timeout)
    {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        const long long ns = deadline.tv_nsec + static_cast<long long>(timeout.count()) * 1000000LL;
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
        while (sem_timedwait(&m_semaphore, &deadline) != 0 && errno == EINTR)
        {
        }
    }

private:
    sem_t m_semaphore;
};

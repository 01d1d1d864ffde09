#pragma once

// Mutexes and guards that Clang's thread-safety analysis understands.
//
// libstdc++'s mutexes carry no capability attributes, so the analysis cannot
// see what they guard. These thin wrappers add them; with g++ the attributes
// compile to nothing and the wrappers cost nothing. Fields say what guards
// them (`GUARDED_BY(m_mutex)`), methods what they need held (`REQUIRES`) or
// must not hold (`EXCLUDES`), and locks their order (`ACQUIRED_BEFORE`).
// The clang build with -Wthread-safety -Werror checks every use.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTIC_TSA(x) __attribute__((x))
#else
#define VANTIC_TSA(x)
#endif

#define CAPABILITY(x) VANTIC_TSA(capability(x))
#define SCOPED_CAPABILITY VANTIC_TSA(scoped_lockable)
#define GUARDED_BY(x) VANTIC_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTIC_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VANTIC_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VANTIC_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VANTIC_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTIC_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTIC_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VANTIC_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTIC_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VANTIC_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VANTIC_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTIC_TSA(no_thread_safety_analysis)

// A plain mutex.
class CAPABILITY("mutex") Mutex
{
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // Tells the analysis the caller holds it (where it cannot see that).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

// A mutex the holder may take again (a class that calls itself under it).
class CAPABILITY("mutex") RecursiveMutex
{
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    void assertHeld() const ASSERT_CAPABILITY(this) {}

    std::recursive_mutex& native() { return m_mutex; }

private:
    std::recursive_mutex m_mutex;
};

// Holds a mutex for its scope.
template <typename M>
class SCOPED_CAPABILITY LockGuard
{
public:
    explicit LockGuard(M& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~LockGuard() RELEASE() { m_mutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_mutex;
};

template <typename M>
LockGuard(M&) -> LockGuard<M>;

// Holds a plain mutex for its scope, may let it go and take it again, and
// waits on a condition variable with it.
class SCOPED_CAPABILITY UniqueLock
{
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

    // Waiting lets the mutex go and takes it again before returning, so to
    // the analysis the lock is held throughout.
    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate predicate)
    {
        condition.wait(m_lock, predicate);
    }
    void wait(std::condition_variable& condition) { condition.wait(m_lock); }

    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout, Predicate predicate)
    {
        return condition.wait_for(m_lock, timeout, predicate);
    }
    template <typename Rep, typename Period>
    std::cv_status waitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout)
    {
        return condition.wait_for(m_lock, timeout);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(std::condition_variable& condition, std::chrono::time_point<Clock, Duration> deadline,
                   Predicate predicate)
    {
        return condition.wait_until(m_lock, deadline, predicate);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

#pragma once

#include <thread>

// The threads that are inside a call to one of the host's callbacks, of any
// slot, process-wide. A callback slot marks a thread while a load of it is
// held; the C interface asks whether the calling thread is inside a callback
// (it then must not wait for the host's callbacks on other threads, which
// may be waiting for it, and hands its log lines to the host from another
// thread).
//
// Any thread. The marks live on their holders' stacks; the registry itself
// owns nothing and is never torn down, so a late call at exit is harmless.
class CallbackThreads
{
public:
    // One thread inside one callback, while it lives.
    class Mark
    {
    public:
        Mark();
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        friend class CallbackThreads;
        const std::thread::id m_thread = std::this_thread::get_id();
        Mark* m_previous = nullptr; // guarded by the registry's lock
        Mark* m_next = nullptr;     // guarded by the registry's lock
    };

    // Whether the calling thread is inside a host callback.
    static bool CurrentThreadInside();
};

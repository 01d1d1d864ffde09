#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// One host callback registration: the host's function (or functions) and its
// user data, always stored and read together, so a report racing a
// registration never pairs a new function with old user data.
//
// A call out of the slot goes through what load() returns, which counts as
// under way while it lives; emptying the slot waits for calls under way on
// other threads, so once clearFunctions returns the host's functions are not
// running and are not called again (a clear from inside one of them does not
// wait for itself).
//
// The loads still held form a list through the Use objects themselves, on
// their callers' stacks, under the slot's lock: no thread-local storage (a
// library loaded with dlopen gets that from the heap per thread, and the
// leak checker of this toolchain misreads such blocks and crashes at exit)
// and no heap of the slot's own (the slots are statics that engine threads
// may still call through while the process exits, after their destructors
// ran).
template <typename Functions>
class CallbackSlot
{
public:
    struct Entry
    {
        Functions functions{};
        void* userData = nullptr;
    };

    // The pair as stored, held as under way until it goes.
    class Use
    {
    public:
        // Made under the slot's lock.
        Use(CallbackSlot& slot, const Entry& entry)
            : functions(entry.functions), userData(entry.userData), m_slot(slot), m_next(slot.m_held)
        {
            if (m_next) m_next->m_previous = this;
            m_slot.m_held = this;
        }
        ~Use() { m_slot.leave(*this); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        const Functions functions;
        void* const userData;

    private:
        friend class CallbackSlot;
        CallbackSlot& m_slot;
        const std::thread::id m_thread = std::this_thread::get_id();
        Use* m_previous = nullptr; // guarded by the slot's m_mutex
        Use* m_next;               // guarded by the slot's m_mutex
    };

    void store(Functions functions, void* userData)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entry = Entry{functions, userData};
    }

    void clearFunctions()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entry.functions = Functions{};
        const auto me = std::this_thread::get_id();
        m_idle.wait(lock, [&] {
            for (const Use* use = m_held; use; use = use->m_next)
                if (use->m_thread != me) return false;
            return true;
        });
    }

    // Guaranteed elision: the Use is made in its caller's place, where it stays.
    Use load()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Use(*this, m_entry);
    }

private:
    void leave(Use& use)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (use.m_previous)
            use.m_previous->m_next = use.m_next;
        else
            m_held = use.m_next;
        if (use.m_next) use.m_next->m_previous = use.m_previous;
        m_idle.notify_all();
    }

    std::mutex m_mutex; // guards m_entry and m_held
    std::condition_variable m_idle;
    Entry m_entry;
    Use* m_held = nullptr; // the loads still held, newest first
};

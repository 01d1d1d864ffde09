#pragma once

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "CallbackThreads.h"

// One host callback registration: the host's function (or functions) and its
// user data, always stored and read together, so a report racing a
// registration never pairs a new function with old user data.
//
// A call out of the slot goes through what load() returns, which counts as
// under way while it lives; emptying the slot waits for calls under way on
// other threads, so once clearFunctions returns the host's functions are not
// running and are not called again. A clear from inside a host callback (of
// any slot) waits for nothing: the calls it would wait for may themselves be
// waiting for its thread (two callbacks on two threads that each empty the
// slots); those calls finish on their own, and nothing new is called.
//
// The loads still held form a list through the Use objects themselves, on
// their callers' stacks, under the slot's lock: no thread-local storage (a
// library loaded with dlopen gets that from the heap per thread, and the
// leak checker of this toolchain misreads such blocks and crashes at exit)
// and no heap of the slot's own.
//
// The slots are statics that engine threads may still call through while
// the process exits: a slot is never destroyed (its condition variable is
// made in place and left as it is, since it owns nothing), so no exit
// handler tears it down under such a call.
template <typename Functions>
class CallbackSlot
{
public:
    CallbackSlot() { new (m_idleStorage) std::condition_variable; }
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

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
        CallbackThreads::Mark m_inside; // the thread counts as inside a callback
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
        const bool fromCallback = CallbackThreads::CurrentThreadInside();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entry.functions = Functions{};
        if (fromCallback) return;
        const auto me = std::this_thread::get_id();
        idle().wait(lock, [&] {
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
        idle().notify_all();
    }

    std::condition_variable& idle() { return *std::launder(reinterpret_cast<std::condition_variable*>(m_idleStorage)); }

    std::mutex m_mutex; // guards m_entry and m_held
    alignas(std::condition_variable) unsigned char m_idleStorage[sizeof(std::condition_variable)];
    Entry m_entry;
    Use* m_held = nullptr; // the loads still held, newest first
};

// No exit handler may tear a slot down under a late call (see above).
static_assert(std::is_trivially_destructible_v<CallbackSlot<void (*)()>>);

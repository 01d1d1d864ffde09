#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
// The calls under way are kept in the slot by thread, under its lock, not in
// thread-local storage: a library loaded with dlopen gets that storage from
// the heap per thread, and the leak checker of this toolchain misreads such
// blocks and crashes at exit.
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
        Use(CallbackSlot& slot, const Entry& entry) : functions(entry.functions), userData(entry.userData), m_slot(slot)
        {
            m_slot.m_callers.push_back(std::this_thread::get_id());
        }
        ~Use() { m_slot.leave(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        const Functions functions;
        void* const userData;

    private:
        CallbackSlot& m_slot;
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
        const auto mine = std::count(m_callers.begin(), m_callers.end(), std::this_thread::get_id());
        m_idle.wait(lock, [&] { return static_cast<std::ptrdiff_t>(m_callers.size()) <= mine; });
    }

    Use load()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Use(*this, m_entry);
    }

private:
    void leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto mine = std::find(m_callers.rbegin(), m_callers.rend(), std::this_thread::get_id());
        if (mine != m_callers.rend()) m_callers.erase(std::next(mine).base());
        m_idle.notify_all();
    }

    std::mutex m_mutex; // guards m_entry and m_callers
    std::condition_variable m_idle;
    Entry m_entry;
    // The thread of each load still held. The slots are statics that engine
    // threads may still call through while the process exits, after the
    // slot's destructor ran: the list is never freed, so such a late call
    // finds it whole.
    std::vector<std::thread::id>& m_callers = *new std::vector<std::thread::id>;
};

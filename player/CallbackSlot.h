#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace callback_slot_detail
{
// The slots this thread is calling out of now, innermost last.
inline std::vector<const void*>& callsOnThisThread()
{
    thread_local std::vector<const void*> calls;
    return calls;
}
} // namespace callback_slot_detail

// One host callback registration: the host's function (or functions) and its
// user data, always stored and read together, so a report racing a
// registration never pairs a new function with old user data.
//
// A call out of the slot goes through what load() returns, which counts as
// under way while it lives; emptying the slot waits for calls under way on
// other threads, so once clearFunctions returns the host's functions are not
// running and are not called again (a clear from inside one of them does not
// wait for itself).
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
            callback_slot_detail::callsOnThisThread().push_back(&m_slot);
            ++m_slot.m_calls; // once nothing here can throw
        }
        ~Use()
        {
            auto& calls = callback_slot_detail::callsOnThisThread();
            const auto mine = std::find(calls.rbegin(), calls.rend(), &m_slot);
            if (mine != calls.rend()) calls.erase(std::next(mine).base());
            m_slot.leave();
        }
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
        const auto& calls = callback_slot_detail::callsOnThisThread();
        const auto mine = static_cast<int>(std::count(calls.begin(), calls.end(), this));
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entry.functions = Functions{};
        m_idle.wait(lock, [&] { return m_calls <= mine; });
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
        --m_calls;
        m_idle.notify_all();
    }

    std::mutex m_mutex; // guards m_entry and m_calls
    std::condition_variable m_idle;
    Entry m_entry;
    int m_calls = 0; // loads still held, on every thread
};

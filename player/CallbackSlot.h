#pragma once

#include <mutex>

// One host callback registration: the host's function (or functions) and its
// user data, always stored and read together, so a report racing a
// registration never pairs a new function with old user data.
template <typename Functions>
class CallbackSlot
{
public:
    struct Entry
    {
        Functions functions{};
        void* userData = nullptr;
    };

    void store(Functions functions, void* userData)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entry = Entry{functions, userData};
    }

    void clearFunctions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entry.functions = Functions{};
    }

    Entry load() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entry;
    }

private:
    mutable std::mutex m_mutex; // guards m_entry
    Entry m_entry;
};

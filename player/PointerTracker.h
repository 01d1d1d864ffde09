#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

// Base of objects whose raw pointer is handed to foreign callbacks. A callback
// holds a ScopedLock while it uses the object; the owner calls Destroy first
// thing in its destructor, which waits for a running callback and makes every
// later one find the object gone.
class PointerTracker
{
public:
    PointerTracker();
    virtual ~PointerTracker();
    PointerTracker(const PointerTracker&) = delete;
    PointerTracker& operator=(const PointerTracker&) = delete;

    static void Destroy(PointerTracker* object);
    // The caller holds g_globalMutex.
    static bool IsValid(PointerTracker* object);

    class ScopedLock
    {
    public:
        explicit ScopedLock(PointerTracker* object);
        ~ScopedLock() = default;
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

        bool isValid() const { return m_valid; }

    private:
        PointerTracker* m_object;
        bool m_valid = false;
        std::unique_ptr<std::lock_guard<std::mutex>> m_lock;
    };

private:
    std::mutex m_mutex; // held by a callback while it uses the object

    // Lock order: g_globalMutex before any object's m_mutex. Both last until
    // the process ends (never destroyed): engine threads may still make and
    // destroy tracked objects while the process exits.
    static std::shared_mutex& g_globalMutex;          // guards g_activeObjects
    static std::set<PointerTracker*>& g_activeObjects; // objects alive for callbacks
};

/*
 * Keeps a process-wide set of objects that callbacks may still use through a raw pointer.
 * Construction registers an object and Destroy takes it out; the destructor ends the process if
 * that was skipped. ScopedLock looks the pointer up and, if it is found, holds the object's mutex
 * for its own lifetime.
 */
#include "PointerTracker.h"

#include <exception>

#include "Lasting.h"
#include "Logger.h"

namespace
{
Lasting<std::shared_mutex> g_globalMutexStorage;
Lasting<std::set<PointerTracker*>> g_activeObjectsStorage;
} // namespace

std::shared_mutex& PointerTracker::g_globalMutex = *g_globalMutexStorage;
std::set<PointerTracker*>& PointerTracker::g_activeObjects = *g_activeObjectsStorage;

PointerTracker::PointerTracker()
{
    std::unique_lock<std::shared_mutex> lock(g_globalMutex);
    g_activeObjects.insert(this);
}

PointerTracker::~PointerTracker()
{
    std::unique_lock<std::shared_mutex> lock(g_globalMutex);
    if (g_activeObjects.count(this))
    {
        Logger::GetShared()->output(LogLevel::Error, "",
                                    "PointerTracker: Object destroyed without calling Destroy() first!");
        std::terminate();
    }
}

void PointerTracker::Destroy(PointerTracker* object)
{
    std::unique_lock<std::shared_mutex> lock(g_globalMutex);
    std::lock_guard<std::mutex> objectLock(object->m_mutex);
    g_activeObjects.erase(object);
}

bool PointerTracker::IsValid(PointerTracker* object)
{
    return g_activeObjects.count(object) != 0;
}

PointerTracker::ScopedLock::ScopedLock(PointerTracker* object)
    : m_object(object)
{
    // The shared lock covers both the lookup and the wait for the object's mutex, so Destroy,
    // which needs it exclusively, cannot come in between.
    std::shared_lock<std::shared_mutex> lock(g_globalMutex);
    if (IsValid(m_object))
    {
        m_lock = std::make_unique<std::lock_guard<std::mutex>>(m_object->m_mutex);
        m_valid = true;
    }
}

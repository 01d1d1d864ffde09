#include "PointerTracker.h"

#include <exception>
#include <new>

#include "Logger.h"

namespace
{
// An object made in static storage of its own and never destroyed. An empty
// set allocates nothing, so no heap block is left behind when the library is
// unloaded.
template <typename T>
T& makeLasting()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    return *new (storage) T();
}
} // namespace

std::shared_mutex& PointerTracker::g_globalMutex = makeLasting<std::shared_mutex>();
std::set<PointerTracker*>& PointerTracker::g_activeObjects = makeLasting<std::set<PointerTracker*>>();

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
    std::shared_lock<std::shared_mutex> lock(g_globalMutex);
    if (IsValid(m_object))
    {
        m_lock = std::make_unique<std::lock_guard<std::mutex>>(m_object->m_mutex);
        m_valid = true;
    }
}

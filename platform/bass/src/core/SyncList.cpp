/*
 * Stores a channel's syncs and hands out copies of those to fire. The lock is held only while the
 * list is touched, so sync procedures can run without it and may add or remove syncs themselves.
 */
#include "core/SyncList.h"

#include "core/Errors.h"
#include "core/Registry.h"

#include <algorithm>

namespace bassimpl {

HSYNC SyncList::add(DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    HSYNC handle = Registry::newHandle();
    if (!handle) {
        setError(BASS_ERROR_MEM);
        return 0;
    }
    Sync sync;
    sync.handle = handle;
    sync.mixtime = (type & BASS_SYNC_MIXTIME) != 0;
    sync.onetime = (type & BASS_SYNC_ONETIME) != 0;
    // due() and clear() compare types for equality, so the two flag bits must not stay in.
    sync.type = type & ~static_cast<DWORD>(BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME);
    sync.param = param;
    sync.proc = proc;
    sync.user = user;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncs.push_back(sync);
    return handle;
}

bool SyncList::remove(HSYNC handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_syncs.begin(), m_syncs.end(), [&](const Sync& s) { return s.handle == handle; });
    if (it == m_syncs.end()) {
        setError(BASS_ERROR_HANDLE);
        return false;
    }
    m_syncs.erase(it);
    return true;
}

// Selects by type alone; param is left to the caller. With A (type 1, one-time), B (type 2) and C
// (type 1), due(1) returns A and C and leaves B and C.
std::vector<SyncList::Sync> SyncList::due(DWORD type)
{
    std::vector<Sync> hits;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_syncs.begin(); it != m_syncs.end();) {
        if (it->type == type) {
            hits.push_back(*it);
            if (it->onetime) {
                // Erased under the same lock that found it, so two threads cannot both take a
                // one-time sync.
                it = m_syncs.erase(it);
                continue;
            }
        }
        ++it;
    }
    return hits;
}

// Syncs of other types are dropped without being returned.
std::vector<SyncList::Sync> SyncList::clear(DWORD type)
{
    std::vector<Sync> hits;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& sync : m_syncs)
        if (sync.type == type)
            hits.push_back(sync);
    m_syncs.clear();
    return hits;
}

} // namespace bassimpl

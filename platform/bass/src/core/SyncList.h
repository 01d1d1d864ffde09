#pragma once

#include "bass.h"

#include <mutex>
#include <vector>

namespace bassimpl {

// The syncs set on one channel. Guards itself; the channel fires what it
// takes from here.
class SyncList
{
public:
    struct Sync
    {
        HSYNC handle;
        DWORD type; // without MIXTIME/ONETIME
        bool mixtime;
        bool onetime;
        QWORD param;
        SYNCPROC* proc;
        void* user;
    };

    // Adds a sync under a new handle; 0 (error set) when no handle is left.
    HSYNC add(DWORD type, QWORD param, SYNCPROC* proc, void* user);
    // False (error set) when the sync is not on this list.
    bool remove(HSYNC handle);
    // The syncs of a type (without MIXTIME/ONETIME bits) to fire now; ONETIME
    // syncs leave the list.
    std::vector<Sync> due(DWORD type);
    // Empties the list and returns the syncs of the type that were on it.
    std::vector<Sync> clear(DWORD type);

private:
    std::mutex m_mutex; // guards m_syncs
    std::vector<Sync> m_syncs;
};

} // namespace bassimpl

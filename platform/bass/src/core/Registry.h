#pragma once

#include "bass.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace bassimpl {

class Channel;

// The live channels by handle. Every handle of the library (channels, syncs,
// effects, plug-ins, plug-in files) comes from one counter and is never
// given out twice in a process.
class Registry
{
public:
    static Registry& get();

    // A fresh handle, never 0 and never given out before (0 when spent).
    static DWORD newHandle();

    // Gives the channel a fresh handle and registers it; returns the handle.
    DWORD add(const std::shared_ptr<Channel>& channel);
    std::shared_ptr<Channel> find(DWORD handle) const;
    // Unregisters the handle; returns the channel that had it, or null.
    std::shared_ptr<Channel> remove(DWORD handle);
    size_t count() const;
    // Every registered channel, at the moment of the call.
    std::vector<std::shared_ptr<Channel>> channels() const;

private:
    mutable std::mutex m_mutex; // guards m_channels
    std::unordered_map<DWORD, std::shared_ptr<Channel>> m_channels;
};

// The channel of a handle, or null with BASS_ERROR_HANDLE set.
std::shared_ptr<Channel> findChannel(DWORD handle);

} // namespace bassimpl

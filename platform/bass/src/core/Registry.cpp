/*
 * Maps handles to channels and is the source of new handle numbers. The map holds a shared_ptr to
 * each channel, and lookups return a copy of it, so a channel found by one thread stays alive
 * while another removes it.
 */
#include "core/Registry.h"

#include "core/Channel.h"
#include "core/Errors.h"

#include <atomic>

namespace bassimpl {

Registry& Registry::get()
{
    // Never deleted, so it can still be used while exit handlers run.
    static Registry* instance = new Registry();
    return *instance;
}

DWORD Registry::newHandle()
{
    // Channel handles start high so that they never look like device
    // indexes or small counts in a caller's logs.
    static std::atomic<uint64_t> next{0x10000001};
    // The counter is 64 bits wide so that it can run past the DWORD range without wrapping back to
    // used handles. The last one given out is 0xFFFFFFFE.
    uint64_t value = next.fetch_add(1);
    if (value >= 0xFFFFFFFFu)
        return 0;
    return static_cast<DWORD>(value);
}

DWORD Registry::add(const std::shared_ptr<Channel>& channel)
{
    DWORD handle = newHandle();
    if (!handle)
        return 0;
    // Set before the channel enters the map, so no thread can find it without its handle.
    channel->setHandle(handle);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.emplace(handle, channel);
    return handle;
}

std::shared_ptr<Channel> Registry::find(DWORD handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(handle);
    return it == m_channels.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> Registry::remove(DWORD handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(handle);
    if (it == m_channels.end())
        return nullptr;
    // Moved out so that erasing the entry does not destroy the channel while m_mutex is held.
    auto channel = std::move(it->second);
    m_channels.erase(it);
    return channel;
}

size_t Registry::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channels.size();
}

// Returns a copy, so the caller can walk the channels without the lock while others are added or
// removed.
std::vector<std::shared_ptr<Channel>> Registry::channels() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Channel>> result;
    result.reserve(m_channels.size());
    for (const auto& [handle, channel] : m_channels)
        result.push_back(channel);
    return result;
}

std::shared_ptr<Channel> findChannel(DWORD handle)
{
    auto channel = Registry::get().find(handle);
    if (!channel)
        setError(BASS_ERROR_HANDLE);
    return channel;
}

} // namespace bassimpl

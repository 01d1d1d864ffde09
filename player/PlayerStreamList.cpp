/*
 * Holds the player's streams in two stages: an ordered list of queued ones and a map of those
 * fading out. The list never locks by itself, so a caller can hold its mutex across several calls
 * and trust an index between them. The map locks inside each call instead.
 */
#include "PlayerStreamList.h"

#include "CachingAudioStream.h"
#include "Logger.h"

PlayerStreamList::StreamPtr PlayerStreamList::at(size_t index) const
{
    return index < m_streams.size() ? m_streams[index] : nullptr;
}

void PlayerStreamList::append(StreamPtr stream)
{
    // The stream must not be null: the identifier and neighbour searches dereference each entry
    // unchecked.
    m_streams.push_back(std::move(stream));
}

int PlayerStreamList::indexOf(const StreamPtr& stream) const
{
    for (size_t i = 0; i < m_streams.size(); ++i)
        if (m_streams[i] == stream) return static_cast<int>(i);
    return -1;
}

int PlayerStreamList::indexOfIdentifier(const std::string& identifier) const
{
    for (size_t i = 0; i < m_streams.size(); ++i)
        if (m_streams[i]->identifier() == identifier) return static_cast<int>(i);
    return -1;
}

void PlayerStreamList::eraseAt(size_t index)
{
    // A -1 from indexOf turns into a huge size_t and so erases nothing.
    if (index < m_streams.size()) m_streams.erase(m_streams.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<PlayerStreamList::StreamPtr> PlayerStreamList::copy() const
{
    return std::vector<StreamPtr>(m_streams.begin(), m_streams.end());
}

std::vector<PlayerStreamList::StreamPtr> PlayerStreamList::takeAll()
{
    // The copies keep the streams alive through the clear, so none is destroyed by it.
    std::vector<StreamPtr> taken(m_streams.begin(), m_streams.end());
    m_streams.clear();
    return taken;
}

PlayerStreamList::StreamPtr PlayerStreamList::after(const StreamPtr& stream) const
{
    const HSTREAM channel = stream ? stream->channel() : 0;
    if (channel == 0) return nullptr;
    bool found = false;
    for (const StreamPtr& s : m_streams)
    {
        const HSTREAM c = s->channel();
        // The opening test applies only after the match, so the given stream may itself still be
        // opening. With A, B without a channel, C opening and D, the stream after A is D.
        if (c == 0 || (found && s->isOpening())) continue;
        if (found) return s;
        if (s == stream || c == channel) found = true;
    }
    return nullptr;
}

PlayerStreamList::StreamPtr PlayerStreamList::before(const StreamPtr& stream) const
{
    const HSTREAM channel = stream ? stream->channel() : 0;
    // The stream just queued (asked at every enqueue) has no channel yet and
    // stands last: no walk of the whole list.
    if (stream && channel == 0 && !m_streams.empty() && m_streams.back() == stream)
        return m_streams.size() >= 2 ? m_streams[m_streams.size() - 2] : nullptr;
    // Points at the list's own entry to avoid a reference count change per step; the held lock
    // keeps it valid.
    const StreamPtr* result = nullptr;
    for (const StreamPtr& s : m_streams)
    {
        // Channel 0 is left out because unopened streams share it and would match one another.
        if (s == stream || (channel != 0 && s->channel() == channel)) break;
        result = &s;
    }
    return result ? *result : nullptr;
}

void DyingStreams::add(DWORD channel, StreamPtr stream)
{
    LockGuard lock(m_mutex);
    // A stream already stored for this channel is replaced.
    m_streams[channel] = std::move(stream);
}

DyingStreams::StreamPtr DyingStreams::take(DWORD channel)
{
    LockGuard lock(m_mutex);
    const auto it = m_streams.find(channel);
    if (it == m_streams.end()) return nullptr;
    // Moved out before the erase, so the caller receives the map's reference and the stream isn't
    // destroyed under the lock.
    StreamPtr stream = std::move(it->second);
    m_streams.erase(it);
    VLOG(LogLevel::Debug, "BASS: Deleting dying stream, %d left.", static_cast<int>(m_streams.size()));
    return stream;
}

std::vector<DyingStreams::StreamPtr> DyingStreams::takeAll()
{
    LockGuard lock(m_mutex);
    std::vector<StreamPtr> taken;
    // The order is by channel number, not by when the fades began.
    for (auto& entry : m_streams) taken.push_back(std::move(entry.second));
    m_streams.clear();
    return taken;
}

bool DyingStreams::empty()
{
    LockGuard lock(m_mutex);
    return m_streams.empty();
}

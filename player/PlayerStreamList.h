#pragma once

#include <bass.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Mutex.h"

class CachingAudioStream;

// The player's queued streams in play order, under the stream-list lock.
// The front plays (or is the outgoing side of a running crossfade). The
// player holds `mutex` across each list operation and asks the list through
// the calls below, which need it held. Streams are told apart by identity,
// never by their items' identifiers (two items may share one, the empty one
// included).
class PlayerStreamList
{
public:
    using StreamPtr = std::shared_ptr<CachingAudioStream>;

    // The stream-list lock. Recursive: the list operations call each other.
    RecursiveMutex mutex;

    bool empty() const REQUIRES(mutex) { return m_streams.empty(); }
    size_t size() const REQUIRES(mutex) { return m_streams.size(); }
    // The stream at a place, or null past the end.
    StreamPtr at(size_t index) const REQUIRES(mutex);
    void append(StreamPtr stream) REQUIRES(mutex);
    // The place of the stream (by identity), or -1.
    int indexOf(const StreamPtr& stream) const REQUIRES(mutex);
    // The first stream with the identifier, or -1.
    int indexOfIdentifier(const std::string& identifier) const REQUIRES(mutex);
    void eraseAt(size_t index) REQUIRES(mutex);
    std::vector<StreamPtr> copy() const REQUIRES(mutex);
    // Takes every stream out, in order.
    std::vector<StreamPtr> takeAll() REQUIRES(mutex);

    // The next opened stream after the given one, skipping streams that are
    // not open yet or still opening (a join must not reach a stream whose
    // warm-up has not finished); null when none.
    StreamPtr after(const StreamPtr& stream) const REQUIRES(mutex);
    // The stream just before the given one (found by identity or by its
    // channel); the last stream when the given one is not in the list; null
    // when it is first.
    StreamPtr before(const StreamPtr& stream) const REQUIRES(mutex);

private:
    std::deque<StreamPtr> m_streams GUARDED_BY(mutex);
};

// Streams fading out to be killed once their fade ends, by the mixer channel
// their fade runs on. Each call takes the lock for one map operation; it is
// never held while another player lock is taken. Any thread.
class DyingStreams
{
public:
    using StreamPtr = std::shared_ptr<CachingAudioStream>;

    void add(DWORD channel, StreamPtr stream) EXCLUDES(m_mutex);
    // The stream whose fade runs on the channel, taken out (logs what is
    // left); null when there is none.
    StreamPtr take(DWORD channel) EXCLUDES(m_mutex);
    std::vector<StreamPtr> takeAll() EXCLUDES(m_mutex);
    bool empty() EXCLUDES(m_mutex);

private:
    Mutex m_mutex;
    std::map<DWORD, StreamPtr> m_streams GUARDED_BY(m_mutex);
};

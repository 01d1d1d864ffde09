#pragma once

#include <memory>
#include <mutex>
#include <string>

class CachingAudioStream;
class CachingFileReader;

// The player's mirror of the server play queue, which pre-caches upcoming
// items. What stands so far is what a playing item relies on while it opens:
// the queue's recursive lock, handing over the running pre-cache download of
// a media uuid, and being told that an item needs no more caching.
class PlayQueue
{
public:
    virtual ~PlayQueue() = default;

    // Held by an item while it adopts the pre-cache reader or makes its own.
    std::recursive_mutex& mutex() { return m_mutex; }

    // The running pre-cache reader of mediaUuid, rebound to the stream, or
    // an empty pointer.
    virtual std::shared_ptr<CachingFileReader> attachToStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                              const std::string& mediaUuid) = 0;
    virtual void setItemActive(const std::string& identifier, bool active) = 0;

protected:
    std::recursive_mutex m_mutex;
};

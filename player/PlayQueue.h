#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CachingFileReaderObserver.h"
#include "Mutex.h"

class CachingAudioStream;
class CachingFileReader;
class MediaItem;
class MediaPart;
class MediaSource;
class Settings;

// The player's mirror of the server play queue around the current item,
// which pre-caches upcoming items one at a time while the player itself
// downloads nothing. A playing stream that makes its reader while the
// pre-cache of the same media uuid runs takes that download over.
//
// What stands so far: the queue's lock, the queue and the current item, the
// player's active items, one pre-cache reader (started through `precache`)
// that a stream can take over, its completion, and the network switch.
// Fetching the queue window and choosing what to pre-cache come later:
// asyncRefresh and lookForWork do nothing yet.
//
// Every member is guarded by m_mutex, which is recursive because the
// operations call each other under it. The player's stream-list lock comes
// before it; a stream holds it while it takes over the pre-cache reader; the
// play queue calls into the player (the completion callback) only without it.
class PlayQueue : public std::enable_shared_from_this<PlayQueue>, public CachingFileReaderObserver
{
public:
    using PrecacheCompleteCallback = std::function<void(const std::string& uuid, const std::string& path)>;

    explicit PlayQueue(std::shared_ptr<Settings> settings);
    virtual ~PlayQueue();
    PlayQueue(const PlayQueue&) = delete;
    PlayQueue& operator=(const PlayQueue&) = delete;

    // ---- CachingFileReaderObserver (the pre-cache reader's threads) -------
    // Pre-cache readers report no buffering.
    bool onBufferingEnabled() override { return false; }
    void onCachingComplete(const std::string& key) override;
    // A failed download counts as finished.
    void onCachingErrored(const std::string& key) override;

    // ---- The player's calls (any thread) -------------------------------------
    void setCacheCompleteCallback(PrecacheCompleteCallback callback);
    // Held by a stream while it adopts the pre-cache reader or makes its own.
    RecursiveMutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    void set(std::shared_ptr<MediaSource> source, const std::string& path);
    void clear();
    // Fetches the queue window again (not built yet: does nothing).
    void asyncRefresh();
    // After each state report: the current item and its full source.
    void setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source);
    // The player's items that download now; pre-caching waits for none.
    void setItemActive(const std::string& identifier, bool active);
    void onNetworkSwitch();
    // The running pre-cache reader of the uuid, rebound to the stream (the
    // play queue lets go of it), or null.
    std::shared_ptr<CachingFileReader> attachToStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                      const std::string& mediaUuid);

    // ---- Pre-caching ---------------------------------------------------------
    // Starts the download of the item's part into the disk cache at the
    // pre-caching speed limit.
    void precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
                  const std::shared_ptr<MediaPart>& part);
    // Ends the running pre-cache.
    void stopWorking();
    // Starts the next pre-cache (not built yet: does nothing).
    void lookForWork();

    // The text after the last "/", or the whole text without one.
    static std::string NormalizeIdentifier(std::string identifier);

    // What the queue holds now (for tests).
    std::string currentItem();
    std::set<std::string> activeItems();
    std::shared_ptr<CachingFileReader> precacheReader();

private:
    // On a thread of its own after a pre-cache ended.
    void onPrecacheCompleted(const std::string& key);

    const std::shared_ptr<Settings> m_settings;
    RecursiveMutex m_mutex;
    std::shared_ptr<CachingFileReader> m_precacheReader GUARDED_BY(m_mutex);
    std::string m_currentItem GUARDED_BY(m_mutex);
    std::set<std::string> m_completedSet GUARDED_BY(m_mutex);
    std::set<std::string> m_activeItems GUARDED_BY(m_mutex);
    std::map<std::string, std::shared_ptr<MediaSource>> m_sources GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<MediaItem>> m_items GUARDED_BY(m_mutex);
    std::shared_ptr<MediaSource> m_source GUARDED_BY(m_mutex);
    std::string m_path GUARDED_BY(m_mutex);
    std::atomic<int> m_refreshGeneration{0};
    PrecacheCompleteCallback m_precacheCompleteCallback GUARDED_BY(m_mutex);
};

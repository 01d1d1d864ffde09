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
// The window is fetched on a refresh thread of its own (requests within a
// second are coalesced, and an answer older than the one in use is dropped);
// the items 2 to k + 1 after the current one are pre-cached, k by network
// type. Only parts on the server itself (an endpoint beginning with "/") are
// pre-cached or looked up, with the full source (token, connections) that the
// player's own items of the very same source URI brought.
//
// Every member is guarded by m_mutex, which is recursive because the
// operations call each other under it. The player's stream-list lock comes
// before it; a stream holds it while it takes over the pre-cache reader; the
// play queue calls into the player (the completion callback) only without it.
// The network fetch of a refresh runs without it.
class PlayQueue : public std::enable_shared_from_this<PlayQueue>, public CachingFileReaderObserver
{
public:
    using PrecacheCompleteCallback = std::function<void(const std::string& uuid, const std::string& path)>;

    explicit PlayQueue(std::shared_ptr<Settings> settings);
    virtual ~PlayQueue();
    PlayQueue(const PlayQueue&) = delete;
    PlayQueue& operator=(const PlayQueue&) = delete;

    // ---- CachingFileReaderObserver (the pre-cache reader's threads) -------
    // Each only starts a completion thread; neither takes a lock.
    // Pre-cache readers report no buffering.
    bool onBufferingEnabled() override { return false; }
    void onCachingComplete(const std::string& key) override;
    // A failed download ends the pre-cache like a finished one, but is never
    // reported complete.
    void onCachingErrored(const std::string& key) override;

    // ---- The player's calls (any thread) -------------------------------------
    void setCacheCompleteCallback(PrecacheCompleteCallback callback);
    // Held by a stream while it adopts the pre-cache reader or makes its own.
    RecursiveMutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    // Host thread (vantic_set_play_queue); the player then calls asyncRefresh.
    void set(std::shared_ptr<MediaSource> source, const std::string& path);
    void clear();
    // Fetches the window again, on a detached thread, a second from now.
    void asyncRefresh();
    // State thread, after each report: the current item and its full source.
    void setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source);
    // The player's items that download now; pre-caching waits for none.
    // Counted per identifier: each true needs its own false.
    void setItemActive(const std::string& identifier, bool active);
    // The same for one of the player's streams, which counts once however
    // often it is told. A stream of the media uuid being pre-cached keeps the
    // pre-cache running for it to take over when it opens.
    void setStreamActive(const std::shared_ptr<CachingAudioStream>& stream, bool active);
    void onNetworkSwitch();
    // The running pre-cache reader of the uuid, rebound to the stream (the
    // play queue lets go of it), or null. Opening worker, holding mutex().
    std::shared_ptr<CachingFileReader> attachToStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                      const std::string& mediaUuid);
    // The complete cache file of a mirrored item, looked at without changing
    // it; false for the uuid being pre-cached, for an item of an unknown
    // source and for a part that is not on the server. Any thread.
    bool resolveCachedItemPath(const std::string& mediaUuid, std::string& path);
    // The same for many uuids under one lock and one walk of the mirror:
    // paths[i] becomes the file of mediaUuids[i], except where skip[i] is
    // set; it is left as it was for a uuid without a complete file.
    void resolveCachedItemPaths(const std::vector<std::string>& mediaUuids, const std::vector<bool>& skip,
                                std::vector<std::string>& paths);

    // ---- Pre-caching ---------------------------------------------------------
    // Starts the download of the item's part into the disk cache at the
    // pre-caching speed limit.
    void precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
                  const std::shared_ptr<MediaPart>& part);
    // Ends the running pre-cache.
    void stopWorking();
    // Starts the next pre-cache, when none runs and the player downloads
    // nothing.
    void lookForWork();

    // The text after the last "/", or the whole text without one.
    static std::string NormalizeIdentifier(std::string identifier);

    // What the queue holds now (for tests).
    std::string currentItem();
    std::map<std::string, int> activeItems();
    std::shared_ptr<CachingFileReader> precacheReader();
    std::vector<std::shared_ptr<MediaItem>> items();
    std::set<std::string> completedItems();

private:
    // The refresh thread: one fetch of the window for the refresh request
    // `generation`, unless a newer request came within a second.
    void refresh(int generation);
    // Replaces the mirror with the answer of refresh `generation` of the
    // queue (source URI and path) it was asked for.
    void applyRefresh(int generation, const std::string& sourceUri, const std::string& path,
                      std::vector<std::shared_ptr<MediaItem>> items);
    // On a thread of its own after a pre-cache ended (succeeded: it
    // completed rather than failed).
    void onPrecacheCompleted(const std::string& key, bool succeeded);
    // The part the pre-cacher fetches for the item with the full source
    // put into it, or null (with a warning) when it is not on the server.
    std::shared_ptr<MediaPart> selectServerPart(const std::shared_ptr<MediaItem>& item,
                                                const std::shared_ptr<MediaSource>& source) REQUIRES(m_mutex);
    void dropPrecacheReader() REQUIRES(m_mutex);
    int activeCount() const REQUIRES(m_mutex) { return m_activeTotal; }

    const std::shared_ptr<Settings> m_settings;
    RecursiveMutex m_mutex;
    std::shared_ptr<CachingFileReader> m_precacheReader GUARDED_BY(m_mutex);
    // A stream of the pre-cache's uuid became active: the pre-cache runs on
    // for it to take over.
    bool m_precacheHeldForStream GUARDED_BY(m_mutex) = false;
    std::string m_currentItem GUARDED_BY(m_mutex);
    std::set<std::string> m_completedSet GUARDED_BY(m_mutex);
    // Identifier → how many of the player's items with it download now.
    std::map<std::string, int> m_activeItems GUARDED_BY(m_mutex);
    // The sum of the counts in m_activeItems, kept as they change.
    int m_activeTotal GUARDED_BY(m_mutex) = 0;
    // Full sources by their exact source URI.
    std::map<std::string, std::shared_ptr<MediaSource>> m_sources GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<MediaItem>> m_items GUARDED_BY(m_mutex);
    std::shared_ptr<MediaSource> m_source GUARDED_BY(m_mutex);
    std::string m_path GUARDED_BY(m_mutex);
    // Counts refresh requests; read and written without the lock.
    std::atomic<int> m_refreshGeneration{0};
    // The request whose answer the mirror holds.
    int m_appliedGeneration GUARDED_BY(m_mutex) = 0;
    int m_cleanupsSeen GUARDED_BY(m_mutex) = 0;
    PrecacheCompleteCallback m_precacheCompleteCallback GUARDED_BY(m_mutex);
};

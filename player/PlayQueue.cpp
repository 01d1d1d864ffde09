/*
 * Downloads upcoming play queue items to the disk cache, one at a time, starting when the player
 * has no active downloads. A refresh fetches a window of the queue without holding the lock and
 * stores it in m_items; lookForWork then picks the first uncached item far enough ahead, and
 * precache starts a reader for it. When the reader completes or fails, onPrecacheCompleted records
 * that and looks for the next item. A stream that needs the item being downloaded takes over its
 * reader through attachToStream. m_mutex guards the shared state and is locked again by nested
 * calls, so it must be recursive.
 */
#include "PlayQueue.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <thread>

#include "CachingAudioStream.h"
#include "CachingFileReader.h"
#include "DiskCacheFile.h"
#include "DiskCacheManager.h"
#include "Logger.h"
#include "MediaItem.h"
#include "NetworkRequest.h"
#include "PlayQueueParser.h"
#include "Settings.h"
#include "Utils.h"

namespace
{
constexpr auto kRefreshDelay = std::chrono::seconds(1);

// Used for the read-only cache checks as well as for the download, so both open an entry with the
// same flags. A null source gives 0.
uint64_t cacheFlags(const std::shared_ptr<MediaSource>& source)
{
    return source && source->isPodcastProvider() ? DiskCacheFlags::DisallowPartial : 0;
}
} // namespace

PlayQueue::PlayQueue(std::shared_ptr<Settings> settings) : m_settings(std::move(settings)) {}

PlayQueue::~PlayQueue() = default;

void PlayQueue::setCacheCompleteCallback(PrecacheCompleteCallback callback)
{
    LockGuard lock(m_mutex);
    m_precacheCompleteCallback = std::move(callback);
}

// ---- The queue and its window -----------------------------------------------

void PlayQueue::set(std::shared_ptr<MediaSource> source, const std::string& path)
{
    LockGuard lock(m_mutex);
    // Setting the same queue again keeps the completed set, so its items need not be checked on
    // disk again. The source is compared by pointer.
    if (source == m_source && path == m_path) return;
    VLOG(LogLevel::Info, "PQCache: Setting play queue to %s%s", source ? source->source : std::string(), path);
    m_source = std::move(source);
    m_path = path;
    // m_items keeps the old window until a refresh replaces it; this method does not start one.
    m_completedSet.clear();
}

void PlayQueue::clear()
{
    LockGuard lock(m_mutex);
    VLOG(LogLevel::Info, "PQCache: Clearing.");
    m_completedSet.clear();
    m_items.clear();
    m_path.clear();
    // With no source, applyRefresh drops the answer of a refresh that is still under way.
    m_source.reset();
    stopWorking();
}

// Calls in quick succession collapse into one request: each takes a new generation, and a thread
// that wakes to find a newer one gives up. Three calls within a second lead to one fetch. The
// detached thread holds a shared pointer, so the queue must itself be owned by one.
void PlayQueue::asyncRefresh()
{
    const int generation = ++m_refreshGeneration;
    std::thread([self = shared_from_this(), generation] { self->refresh(generation); }).detach();
}

void PlayQueue::refresh(int generation)
{
    std::this_thread::sleep_for(kRefreshDelay);
    if (m_refreshGeneration.load() != generation)
    {
        VLOG(LogLevel::Debug, "PQCache: Ignoring refresh as a newer one came in.");
        return;
    }

    std::string path;
    std::shared_ptr<MediaSource> source;
    std::string current;
    {
        // The request is built from copies, so that the lock is free during the network call.
        // applyRefresh checks afterwards that they still describe the current queue.
        LockGuard lock(m_mutex);
        if (!m_source) return;
        path = m_path;
        source = m_source;
        current = m_currentItem;
    }

    // A negative limit counts as none; the window is the items ahead and
    // the current one.
    const int64_t ahead = m_settings->getCacheAheadCount();
    VLOG(LogLevel::Info, "PQCache: Requesting play queue with %d items ahead (%d connections).", ahead,
         source->connections.size());
    // The path may already carry a query. With 5 items ahead, "/q?a=1" gets "&window=6&center=..."
    // and "/q" gets "?window=6&center=...".
    const std::string query = std::string(path.find('?') == std::string::npos ? "?" : "&") +
                              "window=" + std::to_string(ahead + 1) + "&center=" + Utils::UrlEncode(current);
    const std::string body = NetworkRequest::Fetch(m_settings->playerInfo, source, path + query, true);

    PlayQueueParser::Result parsed;
    if (body.empty())
    {
        VLOG(LogLevel::Warning, "PQCache: Received no data.");
    }
    else
    {
        parsed = PlayQueueParser::Parse(body, source->source);
        if (parsed.outcome == PlayQueueParser::Outcome::NotJson)
        {
            VLOG(LogLevel::Error, "PQCache: Unable to parse play queue (%d bytes).", body.size());
        }
        else
        {
            VLOG(LogLevel::Info, "PQCache: Parsed play queue from JSON (%zu bytes).", body.size());
            if (parsed.outcome == PlayQueueParser::Outcome::NoContainer)
                VLOG(LogLevel::Warning, "PQCache: The play queue has no \"MediaContainer\" object, so no items.");
        }
    }
    applyRefresh(generation, source->source, path, std::move(parsed.items));
}

void PlayQueue::applyRefresh(int generation, const std::string& sourceUri, const std::string& path,
                             std::vector<std::shared_ptr<MediaItem>> items)
{
    LockGuard lock(m_mutex);
    // The queue may have been replaced or cleared during the fetch, and its answer then belongs to
    // another queue.
    if (!m_source || m_source->source != sourceUri || m_path != path) return;
    if (generation < m_appliedGeneration)
    {
        // A slow answer must not replace the window of a later request.
        VLOG(LogLevel::Info, "PQCache: Dropping the answer of an older refresh (%d, now at %d).", generation,
             m_appliedGeneration);
        return;
    }
    m_appliedGeneration = generation;
    VLOG(LogLevel::Info, "PQCache: Parsed %zu items (%zu currently active).", items.size(),
         static_cast<size_t>(activeCount()));
    m_items = std::move(items);
    // A pre-cache already running is not interrupted by the new window, since lookForWork returns
    // while there is a reader.
    if (m_activeItems.empty()) lookForWork();
}

void PlayQueue::setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source)
{
    LockGuard lock(m_mutex);
    // The first item set after none does not count as a change, so it starts no refresh.
    const bool changed = !m_currentItem.empty() && m_currentItem != identifier;
    m_currentItem = identifier;
    // lookForWork and resolveCachedItemPaths find sources in this map by their URI, and skip items
    // whose source has not been registered here.
    if (source) m_sources[source->source] = source;
    if (changed)
    {
        VLOG(LogLevel::Info, "PQCache: Setting current item to %s.", identifier);
        asyncRefresh();
    }
}

// ---- The player's downloads ---------------------------------------------------

void PlayQueue::setItemActive(const std::string& identifier, bool active)
{
    LockGuard lock(m_mutex);
    if (active)
    {
        ++m_activeItems[identifier];
        ++m_activeTotal;
    }
    else if (const auto found = m_activeItems.find(identifier); found != m_activeItems.end())
    {
        --m_activeTotal;
        if (--found->second <= 0) m_activeItems.erase(found);
    }
    VLOG(LogLevel::Info, "PQCache: Set item %s active to %d, %zu active remaining.", identifier, static_cast<int>(active),
         static_cast<size_t>(activeCount()));
    if (m_activeItems.empty())
        lookForWork();
    else if (!m_precacheHeldForStream)
        stopWorking();
}

void PlayQueue::setStreamActive(const std::shared_ptr<CachingAudioStream>& stream, bool active)
{
    // A false result ends the call before the counts are touched, so activations and deactivations
    // stay paired.
    if (!stream || !stream->markActiveInPlayQueue(active)) return;
    const std::shared_ptr<MediaItem> item = stream->mediaItem();
    LockGuard lock(m_mutex);
    if (item && m_precacheReader && m_precacheReader->uuid() == item->uuid)
    {
        // The pre-cache is this stream's download from now on: it runs on
        // until the stream takes it over (or lets it go).
        if (active) VLOG(LogLevel::Info, "PQCache: Keeping the pre-cache of %s for its stream.", item->uuid);
        m_precacheHeldForStream = active;
    }
    // Has to come after the hold flag is set, or setItemActive would stop the very download the
    // stream is about to take over.
    setItemActive(stream->identifier(), active);
}

// ---- Pre-caching ------------------------------------------------------------------

void PlayQueue::stopWorking()
{
    LockGuard lock(m_mutex);
    if (!m_precacheReader) return;
    VLOG(LogLevel::Info, "PQCache: Stopping a caching operation.");
    m_precacheReader->close();
    dropPrecacheReader();
}

// The hold flag describes the current reader, so the two are reset together. Callers hold the
// mutex.
void PlayQueue::dropPrecacheReader()
{
    m_precacheReader.reset();
    m_precacheHeldForStream = false;
}

std::shared_ptr<MediaPart> PlayQueue::selectServerPart(const std::shared_ptr<MediaItem>& item,
                                                       const std::shared_ptr<MediaSource>& source)
{
    // Replaces the source from the parsed queue with the registered one before a part is selected.
    item->source = source;
    // On a cellular network even a local server gets the non-local bitrate threshold, so the
    // chosen part can differ after a network switch.
    const bool local = m_settings->networkType.load() != NetworkType::Cellular && source->local();
    bool transcoding = false;
    std::shared_ptr<MediaPart> part =
        item->selectPart(m_settings, m_settings->getTranscodeBitrateThreshold(local), false, transcoding);
    if (!part || part->endpoint.empty() || part->endpoint.front() != '/')
    {
        // A full URL may name another host, and a local file is the user's
        // own: neither is fetched or looked at with the server's token.
        VLOG(LogLevel::Warning, "PQCache: Skipping %s, whose part is not on the server.", item->identifier);
        return nullptr;
    }
    return part;
}

void PlayQueue::lookForWork()
{
    LockGuard lock(m_mutex);
    // At most one pre-cache runs at a time. Its completion calls this method again, which is how
    // the work moves along the queue.
    if (m_precacheReader || !m_activeItems.empty() || m_items.empty()) return;

    const int cleanups = DiskCacheManager::Get()->getCleanups();
    if (cleanups != m_cleanupsSeen)
    {
        // A clean-up may have deleted pre-cached files.
        VLOG(LogLevel::Info, "PQCache: Clearing completed set.");
        m_cleanupsSeen = cleanups;
        m_completedSet.clear();
    }

    const int ahead = m_settings->getCacheAheadCount();
    VLOG(LogLevel::Info, "PQCache: Looking for %zu items ahead (total of %d) to pre-cache with network type of %d",
         ahead, m_items.size(), static_cast<int>(m_settings->networkType.load()));

    bool foundCurrent = false;
    bool pastNext = false;
    int n = 0;
    int count = 0;
    for (const std::shared_ptr<MediaItem>& item : m_items)
    {
        if (foundCurrent && !pastNext)
        {
            // The item right after the current one is the player's to fetch.
            pastNext = true;
            continue;
        }
        if (item->identifier == m_currentItem)
        {
            VLOG(LogLevel::Info, "PQCache: Found current item.");
            foundCurrent = true;
            continue;
        }
        // With A current and 2 items ahead, B is left to the player, C and D are candidates, and E
        // is past the limit. Items skipped below still use up a place. If the current item is not
        // in the window, pastNext stays false and nothing is chosen.
        if (!pastNext || ++n > ahead) continue;

        // The conditional yields a temporary string, which the reference keeps alive until the end
        // of this pass.
        const std::string& key = item->source ? item->source->source : std::string();
        const auto known = m_sources.find(key);
        const bool completed = m_completedSet.count(item->uuid) != 0;
        if (known == m_sources.end() || completed)
        {
            if (known == m_sources.end())
                VLOG(LogLevel::Warning, "PQCache: Couldn't find source %s, or already completed.", key);
            if (completed) ++count;
            continue;
        }

        const std::shared_ptr<MediaSource> source = known->second;
        const std::shared_ptr<MediaPart> part = selectServerPart(item, source);
        if (!part) continue;
        // Opened read-only because this is just a check; the reader made by precache does the
        // writing.
        const DiskCacheFile entry(item->uuid, part, cacheFlags(source), DiskCacheFile::Access::ReadOnly);
        if (!entry.isFullyCached())
        {
            VLOG(LogLevel::Info, "PQCache: Pre-caching %s (%zu after next).", item->identifier, n);
            precache(source, item, part);
            return;
        }
        // Remembered so that later searches can pass over the item without looking at the disk.
        m_completedSet.insert(item->uuid);
        ++count;
    }
    VLOG(LogLevel::Info, "PQCache: We have %d items successfully precached after current.", count);
}

void PlayQueue::precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
                         const std::shared_ptr<MediaPart>& part)
{
    LockGuard lock(m_mutex);
    // Has no stream yet; attachToStream supplies one if the player asks for this item.
    m_precacheReader = std::make_shared<CachingFileReader>(
        nullptr, item->uuid, part, source ? source->connections : std::vector<std::shared_ptr<NetworkConnection>>{},
        static_cast<int>(cacheFlags(source)));
    m_precacheHeldForStream = false;
    // A reader whose file is complete reports it at once.
    m_precacheReader->setObserver(shared_from_this(), item->uuid);
    // The limit is set before open, so it applies from the start of the download.
    m_precacheReader->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), true);
    m_precacheReader->open(0);
}

// The report may arrive while precache still holds the mutex. Handling it on another thread lets
// that call finish first, and the reader is not closed from inside its own callback.
void PlayQueue::onCachingComplete(const std::string& key)
{
    std::thread([self = shared_from_this(), key] { self->onPrecacheCompleted(key, true); }).detach();
}

void PlayQueue::onCachingErrored(const std::string& key)
{
    std::thread([self = shared_from_this(), key] { self->onPrecacheCompleted(key, false); }).detach();
}

void PlayQueue::onPrecacheCompleted(const std::string& key, bool succeeded)
{
    std::string path;
    PrecacheCompleteCallback callback;
    {
        LockGuard lock(m_mutex);
        // A failure is recorded too: it is not tried again until the queue
        // changes or the cache is cleaned up.
        m_completedSet.insert(key);
        // Only the reader of this key ends here: one handed over, stopped or
        // replaced meanwhile is no longer the play queue's to report.
        if (m_precacheReader && m_precacheReader->uuid() == key)
        {
            // The path must be read before the reader is dropped. It stays empty after a failure,
            // and then no callback is made.
            if (succeeded) path = m_precacheReader->path();
            m_precacheReader->close();
            dropPrecacheReader();
            // Relies on the key having been recorded above; otherwise a failed item would be
            // chosen again straight away.
            lookForWork();
        }
        callback = m_precacheCompleteCallback;
    }
    // Called without the lock, so the callback can take its time or call back into the play queue
    // without blocking other threads.
    if (callback && !path.empty()) callback(key, path);
}

// Hands the running reader to the stream if it is downloading the same media, and returns null
// otherwise. From then on the play queue neither owns nor closes it.
std::shared_ptr<CachingFileReader> PlayQueue::attachToStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                             const std::string& mediaUuid)
{
    LockGuard lock(m_mutex);
    if (!m_precacheReader || m_precacheReader->uuid() != mediaUuid) return nullptr;
    if (m_precacheReader->hasGivenUp())
    {
        // A download that failed would end the stream where it stopped: the
        // stream makes a reader of its own, which goes on from the disk.
        VLOG(LogLevel::Info, "PQCache: The pre-cache called up for service had failed; it is not handed over.");
        stopWorking();
        return nullptr;
    }
    VLOG(LogLevel::Info, "PQCache: Well hey, the in-progress pre-cache was called up for service.");
    std::shared_ptr<CachingFileReader> handed = std::move(m_precacheReader);
    dropPrecacheReader();
    handed->setStream(stream);
    // With the observer removed, completion is no longer reported to the play queue, which has
    // given up its reference.
    handed->setObserver(nullptr, "");
    handed->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), false);
    return handed;
}

bool PlayQueue::resolveCachedItemPath(const std::string& mediaUuid, std::string& path)
{
    // The batch version writes by index, so the result needs its one slot beforehand.
    std::vector<std::string> paths(1);
    resolveCachedItemPaths({mediaUuid}, {false}, paths);
    path = paths[0];
    return !path.empty();
}

// The three vectors run in parallel, so skip and paths must be at least as long as mediaUuids. An
// entry of paths is written just when its file is fully cached and otherwise keeps the caller's
// value.
void PlayQueue::resolveCachedItemPaths(const std::vector<std::string>& mediaUuids, const std::vector<bool>& skip,
                                       std::vector<std::string>& paths)
{
    LockGuard lock(m_mutex);
    if (m_items.empty()) return;
    // A file still being written is not complete, whatever its sidecar says
    // this moment; its completion reports it.
    const std::string precaching = m_precacheReader ? m_precacheReader->uuid() : std::string();
    // The first mirrored item of each uuid.
    std::unordered_map<std::string_view, const std::shared_ptr<MediaItem>*> first;
    first.reserve(m_items.size());
    // emplace leaves an existing key alone, so the first of several equal uuids wins. The map
    // points into m_items, which must stay unchanged while it is in use; the lock sees to that.
    for (const std::shared_ptr<MediaItem>& item : m_items) first.emplace(item->uuid, &item);
    for (size_t i = 0; i < mediaUuids.size(); ++i)
    {
        const std::string& mediaUuid = mediaUuids[i];
        if (skip[i] || (m_precacheReader && mediaUuid == precaching)) continue;
        const auto found = first.find(mediaUuid);
        if (found == first.end()) continue;
        const std::shared_ptr<MediaItem>& item = *found->second;
        if (!item->source) continue;
        const auto known = m_sources.find(item->source->source);
        if (known == m_sources.end()) continue;
        const std::shared_ptr<MediaPart> part = selectServerPart(item, known->second);
        if (!part) continue;
        const DiskCacheFile entry(mediaUuid, part, cacheFlags(known->second), DiskCacheFile::Access::ReadOnly);
        if (entry.isFullyCached()) paths[i] = entry.path();
    }
}

void PlayQueue::onNetworkSwitch()
{
    LockGuard lock(m_mutex);
    // The running download was chosen for the previous network, so it is stopped even if it is
    // held for a stream. A new search starts just for network types ranked above Cellular.
    stopWorking();
    if (static_cast<int>(m_settings->networkType.load()) > static_cast<int>(NetworkType::Cellular)) lookForWork();
}

// Keeps what follows the last slash: "/a/b/42" becomes "42". Text without a slash is returned
// unchanged, and a trailing slash gives an empty result.
std::string PlayQueue::NormalizeIdentifier(std::string identifier)
{
    const auto slash = identifier.rfind('/');
    if (slash == std::string::npos) return identifier;
    return identifier.substr(slash + 1);
}

std::string PlayQueue::currentItem()
{
    LockGuard lock(m_mutex);
    return m_currentItem;
}

std::map<std::string, int> PlayQueue::activeItems()
{
    LockGuard lock(m_mutex);
    return m_activeItems;
}

// Shares the live reader, which may be closed or handed over once the lock is released.
std::shared_ptr<CachingFileReader> PlayQueue::precacheReader()
{
    LockGuard lock(m_mutex);
    return m_precacheReader;
}

// The list is a copy, but its items are shared with the play queue, which may still change their
// source.
std::vector<std::shared_ptr<MediaItem>> PlayQueue::items()
{
    LockGuard lock(m_mutex);
    return m_items;
}

std::set<std::string> PlayQueue::completedItems()
{
    LockGuard lock(m_mutex);
    return m_completedSet;
}

#include "PlayQueue.h"

#include <thread>

#include "CachingAudioStream.h"
#include "CachingFileReader.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Settings.h"

namespace
{
constexpr int kDisallowPartial = 1; // DiskCacheFlags::DisallowPartial
} // namespace

PlayQueue::PlayQueue(std::shared_ptr<Settings> settings) : m_settings(std::move(settings)) {}

PlayQueue::~PlayQueue() = default;

void PlayQueue::setCacheCompleteCallback(PrecacheCompleteCallback callback)
{
    LockGuard lock(m_mutex);
    m_precacheCompleteCallback = std::move(callback);
}

void PlayQueue::set(std::shared_ptr<MediaSource> source, const std::string& path)
{
    LockGuard lock(m_mutex);
    if (source == m_source && path == m_path) return;
    VLOG(LogLevel::Info, "PQCache: Setting play queue to %s%s", source ? source->source : std::string(), path);
    m_source = std::move(source);
    m_path = path;
    m_completedSet.clear();
}

void PlayQueue::clear()
{
    LockGuard lock(m_mutex);
    VLOG(LogLevel::Info, "PQCache: Clearing.");
    m_completedSet.clear();
    m_items.clear();
    m_path.clear();
    m_source.reset();
    stopWorking();
}

void PlayQueue::asyncRefresh()
{
    ++m_refreshGeneration;
}

void PlayQueue::setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source)
{
    LockGuard lock(m_mutex);
    const bool changed = !m_currentItem.empty() && m_currentItem != identifier;
    m_currentItem = identifier;
    if (source) m_sources[NormalizeIdentifier(source->source)] = source;
    if (changed)
    {
        VLOG(LogLevel::Info, "PQCache: Setting current item to %s.", identifier);
        asyncRefresh();
    }
}

void PlayQueue::setItemActive(const std::string& identifier, bool active)
{
    LockGuard lock(m_mutex);
    if (active)
        m_activeItems.insert(identifier);
    else
        m_activeItems.erase(identifier);
    VLOG(LogLevel::Info, "PQCache: Set item %s active to %d, %zu active remaining.", identifier, static_cast<int>(active),
         m_activeItems.size());
    if (m_activeItems.empty())
        lookForWork();
    else
        stopWorking();
}

void PlayQueue::stopWorking()
{
    LockGuard lock(m_mutex);
    if (!m_precacheReader) return;
    VLOG(LogLevel::Info, "PQCache: Stopping a caching operation.");
    m_precacheReader->close();
    m_precacheReader.reset();
}

void PlayQueue::lookForWork() {}

void PlayQueue::precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
                         const std::shared_ptr<MediaPart>& part)
{
    LockGuard lock(m_mutex);
    const int flags = source && source->isPodcastProvider() ? kDisallowPartial : 0;
    m_precacheReader = std::make_shared<CachingFileReader>(
        nullptr, item->uuid, part, source ? source->connections : std::vector<std::shared_ptr<NetworkConnection>>{},
        flags);
    // A reader whose file is complete reports it at once.
    m_precacheReader->setObserver(shared_from_this(), item->uuid);
    m_precacheReader->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), true);
    m_precacheReader->open(0);
}

void PlayQueue::onCachingComplete(const std::string& key)
{
    std::thread([self = shared_from_this(), key] { self->onPrecacheCompleted(key); }).detach();
}

void PlayQueue::onCachingErrored(const std::string& key)
{
    onCachingComplete(key);
}

void PlayQueue::onPrecacheCompleted(const std::string& key)
{
    std::string path;
    PrecacheCompleteCallback callback;
    {
        LockGuard lock(m_mutex);
        m_completedSet.insert(key);
        if (m_precacheReader)
        {
            path = m_precacheReader->path();
            m_precacheReader->close();
            m_precacheReader.reset();
            lookForWork();
        }
        callback = m_precacheCompleteCallback;
    }
    if (callback && !path.empty()) callback(key, path);
}

std::shared_ptr<CachingFileReader> PlayQueue::attachToStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                             const std::string& mediaUuid)
{
    LockGuard lock(m_mutex);
    if (!m_precacheReader || m_precacheReader->uuid() != mediaUuid) return nullptr;
    VLOG(LogLevel::Info, "PQCache: Well hey, the in-progress pre-cache was called up for service.");
    std::shared_ptr<CachingFileReader> handed = std::move(m_precacheReader);
    handed->setStream(stream);
    handed->setObserver(nullptr, "");
    handed->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), false);
    return handed;
}

void PlayQueue::onNetworkSwitch()
{
    LockGuard lock(m_mutex);
    stopWorking();
    if (static_cast<int>(m_settings->networkType.load()) > static_cast<int>(NetworkType::Cellular)) lookForWork();
}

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

std::set<std::string> PlayQueue::activeItems()
{
    LockGuard lock(m_mutex);
    return m_activeItems;
}

std::shared_ptr<CachingFileReader> PlayQueue::precacheReader()
{
    LockGuard lock(m_mutex);
    return m_precacheReader;
}

#include "DiskCacheManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "DiskCacheFile.h"
#include "DiskCacheFileMetadata.h"
#include "FileUtils.h"
#include "JsonDocument.h"
#include "Logger.h"
#include "Settings.h"

namespace
{
constexpr char OFFLINE_MEDIA_DIR_NAME[] = "media";
constexpr size_t OFFLINE_SHARD_PREFIX_LENGTH = 2;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFreeReserveMB = 200;
constexpr char kProbeName[] = "/.vantic-link-probe";

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

DiskCacheManager* DiskCacheManager::Get()
{
    static std::once_flag once;
    static DiskCacheManager* instance = nullptr;
    std::call_once(once, [] { instance = new DiskCacheManager(); });
    return instance;
}

DiskCacheManager::DiskCacheManager() : m_lastCleanup(time(nullptr) - 3000) {}

void DiskCacheManager::setSettings(std::shared_ptr<Settings> settings)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_settings = std::move(settings);
}

std::string DiskCacheManager::getCachePath()
{
    std::string path = FileUtils::GetEnvironment("HOME");
    bool ok = true;
    for (const char* level : {"/Library", "/Caches", "/Media"})
    {
        path += level;
        ok = FileUtils::MakeDirectory(path);
    }
    if (!ok) VLOG(LogLevel::Error, "Cache: Error creating directory %s.", path);
    return path;
}

bool DiskCacheManager::IsValidKey(const std::string& key)
{
    if (key.size() != 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void DiskCacheManager::lock(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const int count = ++m_inUse[key];
    VLOG(LogLevel::Debug, "Cache: Locking %s (count=%d), now in use %d.", key, count, m_inUse.size());
}

void DiskCacheManager::unlock(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_inUse.find(key);
    const int count = it == m_inUse.end() ? 0 : it->second;
    VLOG(LogLevel::Debug, "Cache: Unlocking %s (count=%d), now in use %d.", key, count, m_inUse.size());
    if (it == m_inUse.end()) return;
    if (--it->second < 1) m_inUse.erase(it);
}

bool DiskCacheManager::isLocked(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_inUse.count(key) != 0;
}

bool DiskCacheManager::claimWriter(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const bool claimed = m_writers.insert(key).second;
    if (!claimed) VLOG(LogLevel::Info, "Cache: %s already has a writer, opening it read-only.", key);
    return claimed;
}

void DiskCacheManager::releaseWriter(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writers.erase(key);
}

void DiskCacheManager::setOfflinePaths(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_offlinePaths = paths;
    m_hardLinkSupport = -1;
}

std::vector<std::string> DiskCacheManager::getOfflinePaths()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_offlinePaths;
}

void DiskCacheManager::setCacheMaxSize(uint64_t megabytes)
{
    // The first limit is held at once too: a cache left larger by an earlier
    // run (or an earlier, larger limit) is brought within it.
    m_maxCacheSizeMB = megabytes;
    m_firstMaxSize = false;
    asyncCleanup(true, 0);
}

void DiskCacheManager::noteWritten(uint64_t bytes)
{
    {
        LockGuard guard(m_estimateMutex);
        m_bytesWritten += bytes;
        if (m_estimatedBytes != UINT64_MAX)
        {
            m_estimatedBytes += bytes;
            if (m_estimatedBytes <= limitBytes()) return;
        }
    }
    // One clean-up thread at a time; it runs again while writes keep the
    // cache over its limit, at most once per interval.
    if (m_writtenCleanupRunning.exchange(true)) return;
    std::thread([this] {
        for (;;)
        {
            const uint64_t seen = cleanWhileOverLimit();
            m_writtenCleanupRunning = false;
            // A write after the last look that took the cache over its limit
            // found the thread still running and left the clean-up to it: it
            // is taken up here.
            const SizeCounts now = sizeCounts();
            if (now.written == seen || now.estimate <= limitBytes() || m_writtenCleanupRunning.exchange(true)) break;
        }
    }).detach();
}

uint64_t DiskCacheManager::cleanWhileOverLimit()
{
    for (;;)
    {
        // The folder is looked up each round: a cache that moved (HOME
        // changed) is the one the writes now go to.
        const std::string directory = getCachePath();
        const uint64_t writtenBefore = sizeCounts().written;
        const int64_t freeMB = static_cast<int64_t>(getCacheFreeSize());
        const int64_t cacheMB = static_cast<int64_t>(cleanup(0, false, directory) / 1024);
        const int64_t limit = cleanupLimitMB(cacheMB, freeMB);
        VLOG(LogLevel::Debug, "Cache: Cleaning up as the cache grew past its limit (%d MB), cache size (%d MB).", limit,
             cacheMB);
        m_lastCleanup = time(nullptr);
        const int cleanupsBefore = m_cleanups.load();
        cleanup(static_cast<uint64_t>(limit), true, directory);
        std::this_thread::sleep_for(std::chrono::seconds(kWrittenCleanupIntervalSeconds));
        const SizeCounts now = sizeCounts();
        // Within the limit, or nothing that could change it (nothing deleted,
        // nothing written since this round began): the next write starts anew.
        // (What the estimate was before the round says nothing: the round's
        // clean-up may have measured it lower, or it was not known yet.)
        if (now.estimate <= limitBytes() || (m_cleanups.load() == cleanupsBefore && now.written == writtenBefore))
            return now.written;
    }
}

DiskCacheManager::SizeCounts DiskCacheManager::sizeCounts()
{
    LockGuard guard(m_estimateMutex);
    return {m_estimatedBytes, m_bytesWritten};
}

int64_t DiskCacheManager::cleanupLimitMB(int64_t cacheMB, int64_t freeMB) const
{
    const uint64_t maxMB = m_maxCacheSizeMB.load();
    const int64_t sizeLimit = maxMB > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(maxMB);
    return std::max<int64_t>(0, std::min(sizeLimit, cacheMB + freeMB));
}

uint64_t DiskCacheManager::limitBytes() const
{
    const uint64_t maxMB = m_maxCacheSizeMB.load();
    return maxMB > UINT64_MAX / kMiB ? UINT64_MAX : maxMB * kMiB;
}

bool DiskCacheManager::removeUnsharedEntry(const std::string& key, const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_inUse.find(key);
    if (it != m_inUse.end() && it->second > 1) return false;
    const bool removed = FileUtils::Remove(path);
    FileUtils::Remove(path + ".dat");
    return removed;
}

void DiskCacheManager::asyncCleanup(bool force, uint64_t reserveMB)
{
    const int64_t freeMB = static_cast<int64_t>(getCacheFreeSize()) - static_cast<int64_t>(reserveMB);
    if (!force && time(nullptr) - m_lastCleanup.load() <= 3600 && freeMB >= 1024) return;

    const int64_t cacheMB = static_cast<int64_t>(getCacheSize() / 1024);
    const int64_t limit = cleanupLimitMB(cacheMB, freeMB);
    VLOG(LogLevel::Debug, "Cache: Cleaning up, free disk space (%d MB), cache size (%d MB), max cache size (%d MB).",
         freeMB, cacheMB, limit);
    m_lastCleanup = time(nullptr);
    // The thread cleans the directory the limit was worked out for, even if the
    // cache directory moves (HOME changes) before it runs.
    std::thread([this, limit, directory = getCachePath()] { cleanup(static_cast<uint64_t>(limit), true, directory); })
        .detach();
}

uint64_t DiskCacheManager::cleanup(uint64_t limitMB, bool doDelete, const std::string& cacheDirectory)
{
    struct DiskCacheEntry
    {
        std::string name;
        uint64_t size;
        int64_t accessTime;
    };
    const uint64_t budget = limitMB > UINT64_MAX / kMiB ? UINT64_MAX : limitMB * kMiB;
    uint64_t kept = 0;
    size_t deleted = 0;

    const std::string directory = cacheDirectory.empty() ? getCachePath() : cacheDirectory;
    // A write that lands after its file was listed is not in the sizes found;
    // it is counted from here (one that lands before is counted twice, which
    // only brings the next clean-up sooner).
    const uint64_t writtenBefore = sizeCounts().written;
    std::vector<DiskCacheEntry> entries;
    // One stat per name, relative to the folder; sidecars are neither
    // counted nor deleted on their own, so they are left out before the sort.
    for (auto& item : FileUtils::ListDirectoryWithInfo(directory))
        if (item.info.exists && !item.info.isDirectory && !endsWith(item.name, ".dat"))
            entries.push_back({std::move(item.name), item.info.size, item.info.accessTime});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DiskCacheEntry& a, const DiskCacheEntry& b) { return a.accessTime > b.accessTime; });

    std::string path = directory + "/";
    const size_t folderLength = path.size();
    for (const auto& entry : entries)
    {
        bool removed = false;
        // An entry without bytes (left by a process killed right after it
        // opened one) is of no use: it goes too.
        if (doDelete && (kept + entry.size >= budget || entry.size == 0))
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_inUse.count(entry.name) == 0)
            {
                path.resize(folderLength);
                path += entry.name;
                VLOG(LogLevel::Debug, "Cache: Deleting %s", path);
                removed = FileUtils::Remove(path);
                if (removed)
                    FileUtils::Remove(path + ".dat");
                else
                    VLOG(LogLevel::Warning, "Cache: Could not delete %s: %d", path, errno);
            }
        }
        if (removed)
            ++deleted;
        else
            kept += entry.size;
    }

    if (doDelete && directory == getCachePath())
    {
        LockGuard guard(m_estimateMutex);
        m_estimatedBytes = kept + (m_bytesWritten - writtenBefore);
    }
    if (doDelete)
    {
        VLOG(LogLevel::Info, "Cache: Max size was %zu MB, deleted %zu files in cache, %.1f MB remain (real cleanup #%d).",
             limitMB, deleted, kept / 1048576.0, m_cleanups.load());
        if (deleted != 0) ++m_cleanups;
    }
    return kept / 1024;
}

uint64_t DiskCacheManager::resetCache()
{
    return cleanup(0, true);
}

uint64_t DiskCacheManager::getCacheSize()
{
    return cleanup(m_maxCacheSizeMB.load(), false);
}

uint64_t DiskCacheManager::getCacheFreeSize()
{
    const uint64_t freeMB = FileUtils::FreeSpaceInMB(getCachePath());
    return freeMB < kFreeReserveMB ? 0 : freeMB - kFreeReserveMB;
}

bool DiskCacheManager::assimilateOfflineMediaFile(const std::string& key, const std::string& cachePath,
                                                  uint64_t& bitrate)
{
    std::shared_ptr<Settings> settings;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        settings = m_settings;
    }
    if (!settings) return false;
    const PreferDownloadedMedia policy = settings->preferDownloadedMedia.load();
    if (policy == PreferDownloadedMedia::Never) return false;
    if (policy == PreferDownloadedMedia::OnCellular && settings->networkType.load() != NetworkType::Cellular)
        return false;
    if (!IsValidKey(key)) return false;
    if (FileUtils::Exists(cachePath)) return false;

    for (const auto& directory : getOfflinePaths())
    {
        if (key.size() >= OFFLINE_SHARD_PREFIX_LENGTH)
        {
            const std::string file = directory + "/" + OFFLINE_MEDIA_DIR_NAME + "/" +
                                     key.substr(0, OFFLINE_SHARD_PREFIX_LENGTH) + "/" + key;
            if (adoptOfflineMediaFile(file, file + "-media.json", cachePath, bitrate)) return true;
        }
        for (const auto& entry : FileUtils::ListDirectory(directory))
        {
            if (!entry.isDirectory || entry.name == OFFLINE_MEDIA_DIR_NAME) continue;
            const std::string file = directory + "/" + entry.name + "/" + key;
            if (adoptOfflineMediaFile(file, file + "-media.json", cachePath, bitrate)) return true;
        }
    }
    return false;
}

bool DiskCacheManager::adoptOfflineMediaFile(const std::string& file, const std::string& mediaJson,
                                             const std::string& cachePath, uint64_t& bitrate)
{
    const FileUtils::FileInfo info = FileUtils::GetInfo(file);
    if (!info.exists || info.isDirectory) return false;
    if (FileUtils::Exists(mediaJson)) loadMediaInfo(mediaJson, bitrate);
    if (!copyFile(file, cachePath)) return false;
    // The sidecar goes with the file, so that the next open of the entry
    // finds it complete instead of resetting it.
    DiskCacheFileMetadataSidecar(cachePath).write(info.size, info.size, 0, 2, bitrate);
    VLOG(LogLevel::Info, "Cache: Adopted offline media file '%s' with bitrate %zu kbps.", file, bitrate);
    return true;
}

bool DiskCacheManager::loadMediaInfo(const std::string& mediaJson, uint64_t& bitrate)
{
    try
    {
        std::string text;
        if (!FileUtils::ReadWholeFile(mediaJson, text)) return false;
        auto document = JsonDocument::Parse(text);
        if (!document) return false;
        const int value = GetVal<int>(document->document(), "bitrate", 0);
        bitrate = value > 0 ? static_cast<uint64_t>(value) : 0;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool DiskCacheManager::tryHardLink(const std::string& from, const std::string& to)
{
    return FileUtils::HardLink(from, to);
}

bool DiskCacheManager::copyFile(const std::string& from, const std::string& to)
{
    if (tryHardLink(from, to)) return true;
    if (FileUtils::Exists(to)) return false;

    // Copied under a temporary name (locked against the clean-up when it
    // lies in the cache), so a crash mid-copy leaves no partial file under
    // the final name.
    const std::string slash = to.substr(0, to.find_last_of('/') + 1);
    const std::string temporaryName = ".copy-" + std::to_string(getpid()) + "-" + std::to_string(++m_tempCounter);
    const std::string temporary = slash + temporaryName;
    lock(temporaryName);
    bool ok = FileUtils::Copy(from, temporary);
    if (ok)
    {
        const int fd = FileUtils::OpenDescriptor(temporary, O_RDONLY | O_CLOEXEC, 0);
        ok = fd >= 0 && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    if (ok)
    {
        // A link never replaces a file that appeared meanwhile; where the
        // file system has no links, the move does.
        if (FileUtils::HardLink(temporary, to))
            FileUtils::Remove(temporary);
        else
            ok = errno != EEXIST && !FileUtils::Exists(to) && FileUtils::Move(temporary, to);
    }
    if (!ok) FileUtils::Remove(temporary);
    unlock(temporaryName);
    return ok;
}

bool DiskCacheManager::offlineFilesystemSupportsHardLinks()
{
    const int known = m_hardLinkSupport.load();
    if (known == 0 || known == 1) return known == 1;
    bool supported = true;
    int probed = 0;
    for (const auto& directory : getOfflinePaths())
    {
        if (!FileUtils::GetInfo(directory).isDirectory) continue;
        const std::string probe = directory + kProbeName;
        const std::string link = probe + "-link";
        FileUtils::Remove(link);
        FileUtils::Remove(probe);
        if (!FileUtils::WriteWholeFile(probe, "probe")) continue;
        ++probed;
        const bool linked = tryHardLink(probe, link);
        FileUtils::Remove(link);
        FileUtils::Remove(probe);
        if (!linked)
        {
            VLOG(LogLevel::Debug, "Cache: Offline path %s does not support hard links.", directory);
            supported = false;
            break;
        }
    }
    if (probed == 0) return true;
    m_hardLinkSupport = supported ? 1 : 0;
    return supported;
}

DiskCacheManager::PromoteResult DiskCacheManager::promoteCachedMediaFile(const std::string& key, const std::string& destination)
{
    if (!IsValidKey(key))
    {
        VLOG(LogLevel::Error, "Cache: Refusing to promote an entry with a malformed key.");
        return PromoteResult::Missing;
    }
    const std::string entryPath = getCachePath() + "/" + key;
    if (!FileUtils::Exists(entryPath))
    {
        VLOG(LogLevel::Info, "Cache: Cannot promote %s; playback cache entry is missing.", key);
        return PromoteResult::Missing;
    }
    // Read-only: the look neither cuts the file to its sidecar nor takes
    // the key's writer from a reader that is caching it.
    DiskCacheFile entry(key, nullptr, 0, DiskCacheFile::Access::ReadOnly);
    if (entry.totalSize() == 0)
    {
        VLOG(LogLevel::Info, "Cache: Cannot promote %s; playback cache metadata is missing.", key);
        return PromoteResult::Missing;
    }
    if (!entry.isFullyCached())
    {
        VLOG(LogLevel::Info, "Cache: Cannot promote %s yet; playback cache is partial (%zu/%zu bytes).", key,
             entry.size(), entry.totalSize());
        return PromoteResult::Partial;
    }
    const FileUtils::FileInfo existing = FileUtils::GetInfo(destination);
    if (existing.exists)
    {
        if (!existing.isDirectory && existing.size == entry.totalSize()) return PromoteResult::Promoted;
        VLOG(LogLevel::Error, "Cache: Refusing to promote %s over mismatched destination '%s'.", key, destination);
        return PromoteResult::Failed;
    }
    if (!copyFile(entry.path(), destination))
    {
        VLOG(LogLevel::Error, "Cache: Failed to promote playback cache entry %s to '%s'.", key, destination);
        return PromoteResult::Failed;
    }
    VLOG(LogLevel::Info, "Cache: Promoted playback cache entry %s to offline storage (%zu bytes).", key,
         entry.totalSize());
    return PromoteResult::Promoted;
}

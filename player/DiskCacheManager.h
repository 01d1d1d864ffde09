#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"

class Settings;

// The process-wide owner of the disk cache ("$HOME/Library/Caches/Media"):
// counts the keys in use so that the clean-up never deletes an open entry,
// hands out one writer per key, keeps the cache within its size limit on
// background threads, adopts the host's offline downloads and promotes
// complete entries to offline storage.
//
// Anything else that writes a file into the cache directory (a stream
// recording) locks the file's name with `lock` while it writes, so the
// clean-up leaves it alone.
class DiskCacheManager
{
public:
    // What promotion did; the host sees the number.
    enum class PromoteResult : int
    {
        Missing = 0,  // no entry, or no usable sidecar
        Promoted = 1, // copied, or already there with the right size
        Partial = 2,  // the entry is not complete yet
        Failed = 3,   // destination mismatched, or the copy failed
    };

    static DiskCacheManager* Get();

    void setSettings(std::shared_ptr<Settings> settings);
    static std::string getCachePath();

    void lock(const std::string& key);
    void unlock(const std::string& key);
    bool isLocked(const std::string& key);
    // One writer per key: true when the caller became the key's writer.
    bool claimWriter(const std::string& key);
    void releaseWriter(const std::string& key);

    void setOfflinePaths(const std::vector<std::string>& paths);
    std::vector<std::string> getOfflinePaths();
    // A limit of 2^63 MB or more (a negative size from the host) is no limit
    // by size: only the free space of the disk then bounds the cache.
    void setCacheMaxSize(uint64_t megabytes);
    uint64_t getCacheMaxSize() const { return m_maxCacheSizeMB.load(); }
    void asyncCleanup(bool force, uint64_t reserveMB);
    // Counts bytes an entry appended. Once the cache may have grown past its
    // limit (its size at the last clean-up plus what was written since), a
    // clean-up runs on a thread of its own, at most once per
    // kWrittenCleanupIntervalSeconds.
    void noteWritten(uint64_t bytes);
    static constexpr int kWrittenCleanupIntervalSeconds = 1;
    // Removes the entry's file and sidecar when no other entry of the key is
    // open (the caller's own entry holds the one lock); true when removed.
    bool removeUnsharedEntry(const std::string& key, const std::string& path);
    // Kilobytes of the entries kept.
    // Cleans `directory`, or the cache directory of the moment when it is empty.
    uint64_t cleanup(uint64_t limitMB, bool doDelete, const std::string& directory = {});
    uint64_t resetCache();
    uint64_t getCacheSize();
    uint64_t getCacheFreeSize();
    int getCleanups() const { return m_cleanups.load(); }

    bool assimilateOfflineMediaFile(const std::string& key, const std::string& cachePath, uint64_t& bitrate);
    bool adoptOfflineMediaFile(const std::string& file, const std::string& mediaJson, const std::string& cachePath,
                               uint64_t& bitrate);
    bool loadMediaInfo(const std::string& mediaJson, uint64_t& bitrate);
    // A hard link when possible, else a copy under a temporary name that is
    // then put in place; never replaces an existing destination.
    bool copyFile(const std::string& from, const std::string& to);
    bool tryHardLink(const std::string& from, const std::string& to);
    bool offlineFilesystemSupportsHardLinks();
    // Looks at the entry without writing to it; only a complete one goes.
    PromoteResult promoteCachedMediaFile(const std::string& key, const std::string& destination);

    // Keys that the host hands in become file names only in this form:
    // 64 lower-case hexadecimal digits.
    static bool IsValidKey(const std::string& key);

private:
    DiskCacheManager();
    uint64_t limitBytes() const;
    struct SizeCounts
    {
        uint64_t estimate; // m_estimatedBytes
        uint64_t written;  // m_bytesWritten
    };
    SizeCounts sizeCounts();
    // The size the cache is cleaned down to: the limit, or less when the
    // disk has no room for it.
    int64_t cleanupLimitMB(int64_t cacheMB, int64_t freeMB) const;
    // Cleans while the writes keep the cache over its limit; returns the
    // bytes written as of its last look.
    uint64_t cleanWhileOverLimit();

    std::shared_ptr<Settings> m_settings;
    std::mutex m_mutex; // guards m_settings, m_inUse, m_writers and m_offlinePaths
    std::map<std::string, int> m_inUse;
    std::set<std::string> m_writers;
    std::atomic<uint64_t> m_maxCacheSizeMB{512};
    std::atomic<time_t> m_lastCleanup;
    std::vector<std::string> m_offlinePaths;
    std::atomic<int> m_cleanups{0};
    std::atomic<int> m_hardLinkSupport{-1};
    std::atomic<bool> m_firstMaxSize{true};
    std::atomic<int> m_tempCounter{0};
    Mutex m_estimateMutex; // a leaf: guards the two counts below
    // Bytes the cache directory held after the last clean-up plus the bytes
    // written since; UINT64_MAX until a clean-up has measured it.
    uint64_t m_estimatedBytes GUARDED_BY(m_estimateMutex) = UINT64_MAX;
    // Every byte noteWritten was told of: a clean-up adds those written while
    // it listed the folder to the sizes it found.
    uint64_t m_bytesWritten GUARDED_BY(m_estimateMutex) = 0;
    std::atomic<bool> m_writtenCleanupRunning{false}; // the clean-up thread of noteWritten runs
};

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <tuple>
#include <fcntl.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "CacheFixtures.h"
#include "DiskCacheFile.h"
#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "Settings.h"
#include "TestSupport.h"
#include "vantic.h"

using namespace test_support;

namespace
{
constexpr uint64_t kMiB = 1048576;
using R = DiskCacheManager::PromoteResult;

struct Sidecar
{
    uint64_t version, size, totalSize, flags, bitrate;
};

void writeSidecar(const std::string& path, const Sidecar& record)
{
    writeFile(path + ".dat", std::string(reinterpret_cast<const char*>(&record), sizeof(record)));
}

bool readSidecar(const std::string& path, Sidecar& out)
{
    const std::string data = readFile(path + ".dat");
    if (data.size() != sizeof(Sidecar)) return false;
    memcpy(&out, data.data(), sizeof(out));
    return true;
}

// A sparse file of the given size whose access time is `age` seconds ago.
void makeAgedFile(const std::string& path, uint64_t size, int age)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    futimens(fd, times);
    close(fd);
}

ino_t inode(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DiskCacheManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings = std::make_shared<Settings>();
        manager = DiskCacheManager::Get();
        manager->setSettings(settings);
        manager->setOfflinePaths({});
        cache = DiskCacheManager::getCachePath();
    }
    std::string entry(unsigned n) const { return cache + "/" + cacheKey(n); }

    ScopedHome home;
    std::shared_ptr<Settings> settings;
    DiskCacheManager* manager = nullptr;
    std::string cache;
};
} // namespace

TEST_F(DiskCacheManagerTest, CachePathLiesUnderHome)
{
    EXPECT_EQ(cache, home.path() + "/Library/Caches/Media");
    struct stat st{};
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DiskCacheManagerTest, CleanupKeepsTheNewestEntriesWithinTheBudget)
{
    // Entries newest first: 300, 150, 100 and 10 MB, with a sidecar each.
    struct Case
    {
        const char* name;
        int inUse;            // index of an open entry, -1 for none
        uint64_t limitMB;
        std::vector<bool> kept;
        uint64_t keptMB;
    };
    const Case cases[] = {
        {"none in use", -1, 512, {true, true, false, true}, 460},
        {"100 MB entry open", 2, 512, {true, true, true, false}, 550},
        {"reset keeps only the open entry", 1, 0, {false, true, false, false}, 150},
        {"reset", -1, 0, {false, false, false, false}, 0},
    };
    const uint64_t sizes[] = {300, 150, 100, 10};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        for (unsigned i = 0; i < 4; ++i)
        {
            makeAgedFile(entry(i), sizes[i] * kMiB, 100 + 100 * static_cast<int>(i));
            writeSidecar(entry(i), {2, sizes[i] * kMiB, sizes[i] * kMiB, 0, 320});
        }
        std::unique_ptr<DiskCacheFile> open;
        if (c.inUse >= 0) open = std::make_unique<DiskCacheFile>(cacheKey(c.inUse), nullptr, 0);
        const int before = manager->getCleanups();
        const uint64_t keptKB = manager->cleanup(c.limitMB, true);
        EXPECT_EQ(keptKB, c.keptMB * 1024);
        for (unsigned i = 0; i < 4; ++i)
        {
            EXPECT_EQ(FileUtils::Exists(entry(i)), c.kept[i]) << "entry " << i;
            EXPECT_EQ(FileUtils::Exists(entry(i) + ".dat"), c.kept[i]) << "sidecar " << i;
        }
        const int deleted = static_cast<int>(std::count(c.kept.begin(), c.kept.end(), false));
        EXPECT_EQ(manager->getCleanups(), before + (deleted ? 1 : 0));
        EXPECT_TRUE(log.contains("deleted " + std::to_string(deleted) + " files in cache"));
        open.reset();
        for (unsigned i = 0; i < 4; ++i)
        {
            FileUtils::Remove(entry(i));
            FileUtils::Remove(entry(i) + ".dat");
        }
    }
}

TEST_F(DiskCacheManagerTest, CleanupCountsOnlyRemovalsThatSucceeded)
{
    // An immutable file cannot be removed, not even by root.
    makeAgedFile(entry(1), kMiB, 10);
    if (runCommand("chattr +i " + shellQuote(entry(1)) + " 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "no immutable files here";
    LogCapture log;
    const int before = manager->getCleanups();
    EXPECT_EQ(manager->cleanup(0, true), 1024u); // kept, since it is still there
    EXPECT_TRUE(FileUtils::Exists(entry(1)));
    EXPECT_TRUE(log.contains("deleted 0 files in cache, 1.0 MB remain"));
    EXPECT_EQ(manager->getCleanups(), before);

    makeAgedFile(entry(2), kMiB, 20);
    manager->cleanup(0, true);
    EXPECT_FALSE(FileUtils::Exists(entry(2)));
    EXPECT_EQ(manager->getCleanups(), before + 1);
    runCommand("chattr -i " + shellQuote(entry(1)));
}

TEST_F(DiskCacheManagerTest, SecondMaxSizeForcesACleanup)
{
    LogCapture log;
    manager->setCacheMaxSize(1024);
    manager->setCacheMaxSize(256);
    EXPECT_TRUE(log.contains("Cache: Cleaning up, free disk space"));
    // The clean-up runs on its own thread; it is over once it reports.
    EXPECT_TRUE(waitUntil([&] { return log.contains("Cache: Max size was 256 MB"); }));
    EXPECT_EQ(manager->getCacheMaxSize(), 256u);
    manager->setCacheMaxSize(512);
}

// The first limit a process sets is held at once too (a cache left larger
// by an earlier run is brought within it), so the calls run in a process of
// their own whose manager has had no size yet: each of eight concurrent
// first calls forces a clean-up.
TEST_F(DiskCacheManagerTest, ConcurrencyEveryMaxSizeForcesACleanup)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string home = this->home.path();
    EXPECT_EXIT(
        {
            constexpr int kCalls = 8;
            bool ok = false;
            {
                LogCapture log;
                std::vector<std::thread> callers;
                for (int i = 0; i < kCalls; ++i) callers.emplace_back([i] { vantic_set_cache_max_size(1000 + i); });
                for (auto& caller : callers) caller.join();
                ok = log.matching("Cache: Cleaning up, free disk space").size() == kCalls &&
                     manager->getCacheMaxSize() >= 1000 &&
                     waitUntil([&] { return log.matching("Cache: Max size was").size() >= kCalls; });
                if (!ok)
                    fprintf(stderr, "%zu clean-ups started\n", log.matching("Cache: Cleaning up, free disk space").size());
            }
            // The process ends here, without its fixture's clean-up.
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
            fflush(stderr);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DiskCacheManagerTest, NegativeMaxSizeMeansNoLimitBySize)
{
    for (unsigned i = 0; i < 3; ++i)
    {
        makeAgedFile(entry(i), kMiB, 100 + static_cast<int>(i));
        writeSidecar(entry(i), {2, kMiB, kMiB, 0, 320});
    }
    LogCapture log;
    vantic_set_cache_max_size(100); // the first call only stores
    vantic_set_cache_max_size(-1);
    EXPECT_EQ(manager->getCacheMaxSize(), UINT64_MAX);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Cache: Max size was"); }));
    EXPECT_FALSE(log.contains("max cache size (0 MB)"));
    EXPECT_TRUE(log.contains("deleted 0 files in cache"));
    // A limit whose bytes do not fit 64 bits keeps everything too.
    EXPECT_EQ(manager->cleanup(uint64_t{1} << 44, true), 3 * 1024u);
    for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(FileUtils::Exists(entry(i))) << i;
}

// The cache on a file system of a known size, so the free figure is exact.
class DiskCacheScheduleTest : public DiskCacheManagerTest,
                              public ::testing::WithParamInterface<std::tuple<const char*, uint64_t, int64_t>>
{
};

TEST_P(DiskCacheScheduleTest, UnforcedCleanupRunsOnlyWhenShortOfSpace)
{
    const auto [name, reserveMB, expectedFree] = GetParam();
    ScopedTmpfs disk("1500m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    setenv("HOME", disk.path().c_str(), 1);
    // 1500 MB less the 200 MB reserve; a fresh manager is not due for 600 s.
    ASSERT_NEAR(static_cast<double>(manager->getCacheFreeSize()), 1300.0, 1.0);
    LogCapture log;
    manager->asyncCleanup(false, reserveMB);
    const auto lines = log.matching("Cache: Cleaning up, free disk space");
    if (expectedFree >= 1024)
    {
        EXPECT_TRUE(lines.empty());
    }
    else
    {
        ASSERT_EQ(lines.size(), 1u);
        // The limit is the smaller of the maximum (512) and cache plus free, never below 0.
        const int64_t limit = std::max<int64_t>(0, std::min<int64_t>(512, expectedFree));
        EXPECT_NEAR(static_cast<double>(std::stoll(lines[0].message.substr(lines[0].message.find('(') + 1))),
                    static_cast<double>(expectedFree), 1.0);
        EXPECT_NE(lines[0].message.find("max cache size (" + std::to_string(limit) + " MB)"), std::string::npos)
            << lines[0].message;
        EXPECT_TRUE(waitUntil([&] { return log.contains("Cache: Max size was"); }));
    }
    setenv("HOME", home.path().c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Reserve, DiskCacheScheduleTest,
                         ::testing::Values(std::make_tuple("plenty", uint64_t{0}, int64_t{1300}),
                                           std::make_tuple("just enough", uint64_t{270}, int64_t{1030}),
                                           std::make_tuple("short", uint64_t{400}, int64_t{900}),
                                           std::make_tuple("negative", uint64_t{3300}, int64_t{-2000})),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param);
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(DiskCacheManagerTest, FreeSizeKeepsAReserve)
{
    ScopedTmpfs disk("150m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    setenv("HOME", disk.path().c_str(), 1);
    EXPECT_EQ(manager->getCacheFreeSize(), 0u);
    setenv("HOME", home.path().c_str(), 1);
}

TEST_F(DiskCacheManagerTest, TouchMakesAnEntryTheMostRecentlyUsed)
{
    for (bool touched : {false, true})
    {
        SCOPED_TRACE(touched ? "older entry touched" : "untouched");
        // 1.5 MB each, the first older; a budget of 2 MB keeps one.
        makeAgedFile(entry(1), 3 * kMiB / 2, 200);
        makeAgedFile(entry(2), 3 * kMiB / 2, 100);
        writeSidecar(entry(1), {2, 3 * kMiB / 2, 3 * kMiB / 2, 0, 320});
        writeSidecar(entry(2), {2, 3 * kMiB / 2, 3 * kMiB / 2, 0, 320});
        if (touched)
        {
            DiskCacheFile opened(cacheKey(1), std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
            ASSERT_TRUE(opened.isFullyCached());
            opened.touch();
        }
        manager->cleanup(2, true);
        EXPECT_EQ(FileUtils::Exists(entry(1)), touched);
        EXPECT_EQ(FileUtils::Exists(entry(2)), !touched);
        manager->resetCache();
    }
}

TEST_F(DiskCacheManagerTest, AdoptionFollowsThePolicyAndWritesTheSidecar)
{
    TempDir offline;
    const std::string key = cacheKey(0xab000001);
    // The key starts with "aa": the shard directory is media/aa.
    ASSERT_TRUE(FileUtils::CreateDirectories(offline.file("media/aa")));
    ASSERT_TRUE(FileUtils::CreateDirectories(offline.file("other")));
    writeFile(offline.file("media/aa/" + key), patternBytes(0, 123456));
    writeFile(offline.file("media/aa/" + key + "-media.json"), R"({"bitrate": 256})");
    writeFile(offline.file("other/" + key), "a different file");
    manager->setOfflinePaths({offline.path()});

    struct Case
    {
        PreferDownloadedMedia policy;
        NetworkType network;
        bool adopted;
    };
    const Case cases[] = {
        {PreferDownloadedMedia::Never, NetworkType::Cellular, false},
        {PreferDownloadedMedia::OnCellular, NetworkType::WiFi, false},
        {PreferDownloadedMedia::OnCellular, NetworkType::Cellular, true},
        {PreferDownloadedMedia::Always, NetworkType::WiFi, true},
    };
    const std::string target = cache + "/" + key;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.policy));
        settings->preferDownloadedMedia = c.policy;
        settings->networkType = c.network;
        uint64_t bitrate = 999;
        EXPECT_EQ(manager->assimilateOfflineMediaFile(key, target, bitrate), c.adopted);
        if (!c.adopted)
        {
            EXPECT_FALSE(FileUtils::Exists(target));
            continue;
        }
        EXPECT_EQ(bitrate, 256u);
        EXPECT_EQ(inode(target), inode(offline.file("media/aa/" + key)));
        Sidecar record{};
        ASSERT_TRUE(readSidecar(target, record));
        EXPECT_EQ(record.size, 123456u);
        EXPECT_EQ(record.totalSize, 123456u);
        EXPECT_EQ(record.bitrate, 256u);
        // An existing cache file is never replaced.
        EXPECT_FALSE(manager->assimilateOfflineMediaFile(key, target, bitrate));

        // The next open finds the entry complete and keeps the host's file whole.
        {
            DiskCacheFile opened(key, std::make_shared<MediaPart>("/x", 320, "flac", "flac", 0, 0, false), 0);
            EXPECT_TRUE(opened.isFullyCached());
        }
        EXPECT_EQ(readFile(offline.file("media/aa/" + key)), patternBytes(0, 123456));
        FileUtils::Remove(target);
        FileUtils::Remove(target + ".dat");
    }

    // Other subdirectories are searched when the shard has no file; keys
    // that are not 64 lower-case hex digits are never used as names.
    FileUtils::Remove(offline.file("media/aa/" + key));
    uint64_t bitrate = 0;
    EXPECT_TRUE(manager->assimilateOfflineMediaFile(key, target, bitrate));
    EXPECT_EQ(readFile(target), "a different file");
    writeFile(offline.file("other/../../escape"), "x");
    EXPECT_FALSE(manager->assimilateOfflineMediaFile("../../escape", cache + "/escape", bitrate));
    EXPECT_FALSE(manager->assimilateOfflineMediaFile(std::string(64, 'A'), cache + "/upper", bitrate));
}

TEST_F(DiskCacheManagerTest, AdoptionAcrossFileSystemsCopies)
{
    ScopedTmpfs other("4m");
    if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    const std::string key = cacheKey(0xabc);
    ASSERT_TRUE(FileUtils::CreateDirectories(other.path() + "/media/aa"));
    writeFile(other.path() + "/media/aa/" + key, patternBytes(0, 200000));
    manager->setOfflinePaths({other.path()});
    settings->preferDownloadedMedia = PreferDownloadedMedia::Always;
    {
        DiskCacheFile opened(key, std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
        EXPECT_TRUE(opened.isFullyCached());
        EXPECT_EQ(opened.size(), 200000u);
    }
    EXPECT_EQ(readFile(cache + "/" + key), patternBytes(0, 200000));
    // Nothing but the entry and its sidecar was left in the cache.
    EXPECT_EQ(FileUtils::ListDirectory(cache).size(), 2u);
    settings->preferDownloadedMedia = PreferDownloadedMedia::Never;
}

TEST_F(DiskCacheManagerTest, PromotionResults)
{
    TempDir offline;
    const std::string dest = offline.file("promoted");
    // Missing entry.
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(1), dest), R::Missing);
    // Unreadable sidecar: the entry opens empty.
    writeFile(entry(1), patternBytes(0, 1000));
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(1), dest), R::Missing);
    // Partial.
    writeFile(entry(2), patternBytes(0, 1000));
    writeSidecar(entry(2), {2, 1000, 5000, 0, 320});
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(2), dest), R::Partial);
    // Complete: linked into place.
    writeFile(entry(3), patternBytes(0, 5000));
    writeSidecar(entry(3), {2, 5000, 5000, 0, 320});
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(3), dest), R::Promoted);
    EXPECT_EQ(inode(dest), inode(entry(3)));
    // Already there with the right size; mismatched; a directory; no such directory.
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(3), dest), R::Promoted);
    writeFile(offline.file("short"), "abc");
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(3), offline.file("short")), R::Failed);
    EXPECT_EQ(readFile(offline.file("short")), "abc");
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(3), offline.path()), R::Failed);
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(3), offline.file("missing/file")), R::Failed);
    // Host keys that are not cache names.
    EXPECT_EQ(manager->promoteCachedMediaFile("../" + cacheKey(3), offline.file("x")), R::Missing);

    // A later reset of the cache entry leaves the promoted file alone.
    {
        DiskCacheFile opened(cacheKey(3), std::make_shared<MediaPart>("/x", 320, "flac", "flac"),
                             DiskCacheFlags::DisallowPartial);
        opened.reset();
        ASSERT_TRUE(opened.write("new", 3));
    }
    EXPECT_EQ(readFile(dest), patternBytes(0, 5000));
}

// Promotion only looks: whatever the sidecar says, the entry's file keeps
// every byte it had.
TEST_F(DiskCacheManagerTest, PromotionNeverCutsTheEntry)
{
    struct Case
    {
        const char* name;
        const char* sidecar; // "" for none
        R result;
    };
    const Sidecar oldVersion{1, 1000, 1000, 0, 320};
    const Sidecar partial{2, 500, 2000, 0, 320};
    const Case cases[] = {
        {"no sidecar", "", R::Missing},
        {"old version", "old", R::Missing},
        {"partial", "partial", R::Partial},
    };
    TempDir offline;
    unsigned n = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(entry(++n), patternBytes(0, 1000));
        if (std::string(c.sidecar) == "old") writeSidecar(entry(n), oldVersion);
        if (std::string(c.sidecar) == "partial") writeSidecar(entry(n), partial);
        EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(n), offline.file(c.name)), c.result);
        EXPECT_EQ(readFile(entry(n)), patternBytes(0, 1000));
        EXPECT_FALSE(FileUtils::Exists(offline.file(c.name)));
    }
}

TEST_F(DiskCacheManagerTest, PromotionAcrossFileSystemsCopiesUnderATemporaryName)
{
    ScopedTmpfs other("4m");
    if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    writeFile(entry(7), patternBytes(0, 300000));
    writeSidecar(entry(7), {2, 300000, 300000, 0, 320});
    const std::string dest = other.path() + "/track";
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(7), dest), R::Promoted);
    EXPECT_EQ(readFile(dest), patternBytes(0, 300000));
    EXPECT_EQ(FileUtils::ListDirectory(other.path()).size(), 1u);

    // Too little room: the copy fails and leaves nothing under either name.
    ScopedTmpfs tiny("64k");
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ(manager->promoteCachedMediaFile(cacheKey(7), tiny.path() + "/track"), R::Failed);
    EXPECT_TRUE(FileUtils::ListDirectory(tiny.path()).empty());
}

TEST_F(DiskCacheManagerTest, HardLinkProbe)
{
    // No directories: true and not remembered.
    EXPECT_TRUE(manager->offlineFilesystemSupportsHardLinks());
    TempDir offline;
    manager->setOfflinePaths({offline.file("missing"), offline.path()});
    EXPECT_TRUE(manager->offlineFilesystemSupportsHardLinks());
    EXPECT_TRUE(FileUtils::ListDirectory(offline.path()).empty());
}

TEST_F(DiskCacheManagerTest, HardLinkProbeAnswerLastsUntilTheDirectoriesChange)
{
    TempDir offline;
    // A directory where the probe's link must go makes the link fail.
    const std::string blocker = offline.file(".vantic-link-probe-link");
    auto block = [&] {
        ASSERT_TRUE(FileUtils::CreateDirectories(blocker));
        writeFile(blocker + "/keep", "x");
    };
    auto unblock = [&] { runCommand("rm -rf " + shellQuote(blocker)); };
    block();
    manager->setOfflinePaths({offline.path()});
    EXPECT_FALSE(manager->offlineFilesystemSupportsHardLinks());
    unblock();
    EXPECT_FALSE(manager->offlineFilesystemSupportsHardLinks()); // remembered
    manager->setOfflinePaths({offline.path()});
    EXPECT_TRUE(manager->offlineFilesystemSupportsHardLinks());
    block();
    EXPECT_TRUE(manager->offlineFilesystemSupportsHardLinks()); // a probed yes is remembered as well
    unblock();
}

TEST_F(DiskCacheManagerTest, ConcurrencyCleanupNeverDeletesAnOpenEntry)
{
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::thread cleaner([&] {
        while (!stop) manager->cleanup(0, true);
    });
    std::vector<std::thread> openers;
    for (unsigned t = 0; t < 4; ++t)
    {
        openers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
            {
                DiskCacheFile opened(cacheKey(900 + t % 2), std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
                if (opened.isWritable()) opened.write(patternBytes(0, 1000).data(), 1000);
                if (!FileUtils::Exists(opened.path())) ++lost;
            }
        });
    }
    for (auto& thread : openers) thread.join();
    stop = true;
    cleaner.join();
    EXPECT_EQ(lost.load(), 0);
}

// The clean-up that writes start goes where the writes go: when HOME
// changes while it waits between rounds, its next round cleans the new
// cache folder. (It kept cleaning the folder it started in and then ended,
// leaving the new one over the limit with nothing to bring it back: a
// second run of the same test in one process failed every time.)
TEST_F(DiskCacheManagerTest, ConcurrencyTheCleanupFollowsTheCacheWhenHomeMoves)
{
    manager->setCacheMaxSize(1);
    const std::string chunk = patternBytes(0, 4096);
    auto writeEntries = [&](unsigned first, unsigned count) {
        for (unsigned n = first; n < first + count; ++n)
        {
            DiskCacheFile file(cacheKey(n), std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
            ASSERT_TRUE(file.isWritable());
            for (unsigned c = 0; c < 64; ++c) ASSERT_TRUE(file.write(chunk.data(), chunk.size()));
        }
    };
    auto folderBytes = [](const std::string& folder) {
        uint64_t total = 0;
        for (const auto& item : FileUtils::ListDirectory(folder)) total += FileUtils::GetInfo(folder + "/" + item.name).size;
        return total;
    };
    // 1.25 MB in the first home starts a clean-up...
    writeEntries(0, 5);
    ScopedHome moved;
    moved.keepSet();
    const std::string movedCache = DiskCacheManager::getCachePath();
    ASSERT_NE(movedCache, cache);
    // ...and 1.5 MB in the new one lands while it waits.
    writeEntries(10, 6);
    EXPECT_TRUE(waitUntil([&] { return folderBytes(movedCache) <= kMiB + 256 * 1024; }, std::chrono::seconds(60)))
        << folderBytes(movedCache) << " bytes in the moved cache";
}

// The host's calls: bad input changes nothing, results keep their codes.
TEST_F(DiskCacheManagerTest, HostExportsReachTheManager)
{
    TempDir offline;
    manager->setOfflinePaths({offline.path()});
    for (const char* bad : {static_cast<const char*>(nullptr), "not json", "{\"a\": 1}"})
        vantic_set_offline_media_paths(bad);
    EXPECT_EQ(manager->getOfflinePaths(), std::vector<std::string>{offline.path()});
    vantic_set_offline_media_paths(("[\"" + offline.path() + "\", 7]").c_str());
    EXPECT_EQ(manager->getOfflinePaths(), std::vector<std::string>{offline.path()});
    // A text is read up to its first NUL, as every system call would.
    vantic_set_offline_media_paths(("[\"" + offline.path() + "\\u0000/elsewhere\"]").c_str());
    EXPECT_EQ(manager->getOfflinePaths(), std::vector<std::string>{offline.path()});

    vantic_set_cache_max_size(-1);
    EXPECT_EQ(manager->getCacheMaxSize(), UINT64_MAX);
    vantic_set_cache_max_size(512);
    EXPECT_EQ(manager->getCacheMaxSize(), 512u);

    // Adoption of a host download, with its sidecar.
    settings->preferDownloadedMedia = PreferDownloadedMedia::Always;
    const std::string key = cacheKey(0xab000002);
    ASSERT_TRUE(FileUtils::CreateDirectories(offline.file("media/aa")));
    writeFile(offline.file("media/aa/" + key), patternBytes(0, 5000));
    EXPECT_EQ(vantic_assimilate_offline_media_file(key.c_str(), (cache + "/" + key).c_str()), 1);
    Sidecar record{};
    ASSERT_TRUE(readSidecar(cache + "/" + key, record));
    EXPECT_EQ(record.size, 5000u);
    EXPECT_EQ(record.totalSize, 5000u);
    EXPECT_EQ(vantic_assimilate_offline_media_file(key.c_str(), (cache + "/" + key).c_str()), 0);
    EXPECT_EQ(vantic_assimilate_offline_media_file("../../etc/passwd", (cache + "/x").c_str()), 0);
    EXPECT_EQ(vantic_assimilate_offline_media_file(nullptr, nullptr), 0);

    // Promotion codes: 1 promoted, 0 no entry (or a key that is no name), 2 partial.
    EXPECT_EQ(vantic_promote_cached_media_file(key.c_str(), offline.file("promoted").c_str()), 1);
    EXPECT_EQ(readFile(offline.file("promoted")), patternBytes(0, 5000));
    EXPECT_EQ(vantic_promote_cached_media_file(cacheKey(77).c_str(), offline.file("none").c_str()), 0);
    EXPECT_EQ(vantic_promote_cached_media_file("../x", offline.file("none").c_str()), 0);
    // Put in place whole: the clean-ups the size calls above started may
    // still run, and one that lists the entry while it is being written sees
    // an empty file, which it deletes (as it should, an engine's own entries
    // are locked while written).
    writeFile(offline.file("78"), patternBytes(0, 100));
    std::error_code moved;
    std::filesystem::rename(offline.file("78"), entry(78), moved);
    ASSERT_FALSE(moved) << moved.message();
    writeSidecar(entry(78), {2, 100, 200, 0, 320});
    EXPECT_EQ(vantic_promote_cached_media_file(cacheKey(78).c_str(), offline.file("partial").c_str()), 2);
    EXPECT_FALSE(FileUtils::Exists(offline.file("partial")));

    EXPECT_EQ(vantic_hard_link_file(offline.file("promoted").c_str(), offline.file("linked").c_str()), 1);
    EXPECT_EQ(inode(offline.file("linked")), inode(offline.file("promoted")));
    EXPECT_EQ(vantic_hard_link_file(offline.file("missing").c_str(), offline.file("linked2").c_str()), 0);
    EXPECT_EQ(vantic_offline_filesystem_supports_hardlinks(), 1);

    // Clearing removes entries not in use.
    vantic_clear_cache();
    EXPECT_FALSE(FileUtils::Exists(cache + "/" + key));
    EXPECT_FALSE(FileUtils::Exists(entry(78)));
    EXPECT_EQ(readFile(offline.file("media/aa/" + key)), patternBytes(0, 5000));
}

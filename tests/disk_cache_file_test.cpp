/*
 * Drives real cache entries in a temporary home and checks what is on disk: the data file and the
 * ".dat" sidecar that records how many of its bytes can be relied on. A test usually lays down a
 * file and sidecar by hand, opens a DiskCacheFile over them, writes or resets, then compares the
 * bytes with a pattern that depends on the absolute offset, so a gap or shifted write shows. Inner
 * blocks close an entry before its file is examined or opened again. Tests take their own key
 * numbers, because the DiskCacheManager behind the entries is one per process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/syscall.h>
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

using namespace test_support;

// Every data sync of the process is seen here: the size of the synced file,
// by inode. (Sanitizer runtimes bring their own fdatasync; the test that
// needs this one is skipped there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VANTIC_TEST_SEES_SYNCS 1
namespace
{
// The replaced fdatasync below can run on whichever thread syncs, so the map needs its own lock.
std::mutex g_syncMutex;
std::map<ino_t, off_t> g_syncedSize; // guarded by g_syncMutex
} // namespace

// Defined in the test program, this takes the place of the C library's function for calls that
// resolve to it at link or load time. The size is read before the real sync starts, so bytes
// appended meanwhile are not counted as synced.
extern "C" int fdatasync(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) == 0)
    {
        std::lock_guard<std::mutex> guard(g_syncMutex);
        g_syncedSize[st.st_ino] = st.st_size;
    }
    // The system call is made directly, since calling fdatasync by name here would call this
    // function again without end.
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
#endif

namespace
{
// The sidecar's on-disk layout: five 64-bit values in native byte order, 40 bytes with no padding.
// The helpers below copy it as raw memory, so the order and width of the fields must match what
// DiskCacheFile reads and writes.
struct Sidecar
{
    uint64_t version, size, totalSize, flags, bitrate;
};

// Returns false and leaves out untouched unless the file holds exactly 40 bytes. It does not judge
// the version or the values, which are left to the tests.
bool readSidecar(const std::string& path, Sidecar& out)
{
    const std::string data = readFile(path + ".dat");
    if (data.size() != sizeof(Sidecar)) return false;
    memcpy(&out, data.data(), sizeof(out));
    return true;
}

// Writes the record unchecked, so a test can claim more or fewer bytes than the data file holds.
void writeSidecar(const std::string& path, const Sidecar& record)
{
    writeFile(path + ".dat", std::string(reinterpret_cast<const char*>(&record), sizeof(record)));
}

// Only the values that influence reuse or location vary: the bitrate, whether the part is for
// immediate playback (false stands for pre-caching), and the endpoint.
std::shared_ptr<MediaPart> part(int bitrate, bool playingImmediately = true, const std::string& endpoint = "/x")
{
    return std::make_shared<MediaPart>(endpoint, bitrate, "flac", "flac", 44100, 2, playingImmediately);
}

// A count of 1 after a hard link was made shows that the cache entry has moved to an inode of its
// own. A failed stat gives 0, which cannot be mistaken for that.
nlink_t linkCount(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

class DiskCacheFileTest : public ::testing::Test
{
protected:
    // The manager outlives a single test, so settings and offline paths are replaced here to keep
    // one test's state out of the next.
    void SetUp() override
    {
        settings = std::make_shared<Settings>();
        DiskCacheManager::Get()->setSettings(settings);
        DiskCacheManager::Get()->setOfflinePaths({});
    }
    std::string entryPath(unsigned n) const { return home.cacheDir() + "/" + cacheKey(n); }

    ScopedHome home;
    std::shared_ptr<Settings> settings;
};
} // namespace

TEST_F(DiskCacheFileTest, FreshEntryWritesSidecarAtFirstWriteEveryMiBAndCompletion)
{
    LogCapture log;
    const std::string path = entryPath(1);
    {
        DiskCacheFile entry(cacheKey(1), part(320), 0);
        EXPECT_TRUE(log.contains("Cache: Failed to read metadata from disk or version mismatch."));
        EXPECT_TRUE(log.contains("Cache: There was an issue reading metadata, resetting file."));
        EXPECT_EQ(entry.size(), 0u);
        EXPECT_EQ(entry.path(), path);

        // Sidecar size recorded after each of five writes of 700000 bytes:
        // rewritten at 700000 (MiB 0), 1400000 (1), 2100000 (2), not at
        // 2800000 (still 2), and at 3500000 (3).
        const uint64_t expected[] = {700000, 1400000, 2100000, 2100000, 3500000};
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_TRUE(entry.write(patternBytes(700000ull * i, 700000).data(), 700000));
            Sidecar record{};
            ASSERT_TRUE(readSidecar(path, record));
            EXPECT_EQ(record.size, expected[i]) << "after write " << i + 1;
            EXPECT_EQ(record.version, 2u);
            EXPECT_EQ(record.bitrate, 320u);
            // The total stays 0, meaning unknown, until setTotalSize is called; the entry cannot
            // count as complete before that.
            EXPECT_EQ(record.totalSize, 0u);
        }
        // The write that completes the entry always updates the sidecar.
        entry.setTotalSize(3600000);
        // 3500000 and 3600000 both lie in MiB 3 (3145728 to 4194303), so the once-per-MiB rule
        // alone would leave the sidecar at 3500000. Only completion explains the update checked
        // below.
        ASSERT_TRUE(entry.write(patternBytes(3500000, 100000).data(), 100000));
        EXPECT_TRUE(entry.isFullyCached());
        Sidecar record{};
        ASSERT_TRUE(readSidecar(path, record));
        EXPECT_EQ(record.size, 3600000u);
        EXPECT_EQ(record.totalSize, 3600000u);

        // Reads at an offset, none past the end.
        char buffer[1000];
        ASSERT_EQ(entry.readAt(1234567, buffer, sizeof(buffer)), 1000);
        EXPECT_TRUE(matchesPattern(std::string(buffer, 1000), 1234567));
        EXPECT_EQ(entry.readAt(3600000, buffer, sizeof(buffer)), 0);
    }
    std::string where;
    EXPECT_TRUE(matchesPattern(readFile(path), 0, &where)) << where;
    // Reopened: complete and unchanged.
    DiskCacheFile again(cacheKey(1), part(320), 0);
    // The first entry was closed with its block, so this state comes from the sidecar and file,
    // not from a live object.
    EXPECT_TRUE(again.isFullyCached());
    EXPECT_EQ(again.size(), 3600000u);
}

TEST_F(DiskCacheFileTest, OpenTruncatesToWhatTheSidecarVouchesFor)
{
    const std::string path = entryPath(2);
    DiskCacheManager::getCachePath();
    // The file runs 600000 bytes past the 5000000 its sidecar records. That tail must go at open,
    // or the resumed download would be appended after bytes nobody vouched for.
    writeFile(path, patternBytes(0, 5600000));
    writeSidecar(path, {2, 5000000, 10000000, 0, 320});
    {
        DiskCacheFile entry(cacheKey(2), part(320), 0);
        EXPECT_EQ(entry.size(), 5000000u);
        EXPECT_EQ(entry.totalSize(), 10000000u);
        EXPECT_EQ(FileUtils::GetInfo(path).size, 5000000u);
        // The download resumes at the recorded size.
        ASSERT_TRUE(entry.write(patternBytes(5000000, 1000).data(), 1000));
    }
    std::string where;
    const std::string data = readFile(path);
    EXPECT_EQ(data.size(), 5001000u);
    EXPECT_TRUE(matchesPattern(data, 0, &where)) << where;

    // A file shorter than its record: the record is lowered to the file.
    writeSidecar(path, {2, 9000000, 10000000, 0, 320});
    DiskCacheFile entry(cacheKey(2), part(320), 0);
    // The record claims 9000000 bytes but the file has 5001000; the smaller number wins, so no
    // read or resume starts beyond real data.
    EXPECT_EQ(entry.size(), 5001000u);
}

TEST_F(DiskCacheFileTest, ReuseRuleByBitrateFlagsAndCompleteness)
{
    struct Case
    {
        const char* name;
        uint64_t recordedBitrate;
        // Decides the recorded total: 200000, equal to the bytes present, or 500000, which leaves
        // the entry partial.
        bool complete;
        // These flags go into the sidecar while the open itself passes 0, so a refusal of partial
        // data comes from what was recorded earlier.
        uint64_t flags;
        int partBitrate;
        bool playingImmediately;
        bool reused;
    };
    // A partial entry must match the bitrate exactly, since its remainder would come from another
    // encoding. A complete one is taken for playback at any quality shown here, but for
    // pre-caching it is weighed against the wanted bitrate: 128/320 is 40% and refused, 256/320 is
    // 80% and kept. These rows only place the limit between those two shares.
    const Case cases[] = {
        {"partial same bitrate", 320, false, 0, 320, true, true},
        {"partial other bitrate", 320, false, 0, 256, true, false},
        {"partial picky", 320, false, DiskCacheFlags::DisallowPartial, 320, true, false},
        {"complete picky", 320, true, DiskCacheFlags::DisallowPartial, 320, true, true},
        {"complete low for playback", 128, true, 0, 320, true, true},
        {"complete 40% for pre-cache", 128, true, 0, 320, false, false},
        {"complete 80% for pre-cache", 256, true, 0, 320, false, true},
        {"complete higher for pre-cache", 320, true, 0, 128, false, true},
    };
    unsigned n = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = entryPath(++n);
        DiskCacheManager::getCachePath();
        const uint64_t total = c.complete ? 200000 : 500000;
        writeFile(path, patternBytes(0, 200000));
        writeSidecar(path, {2, 200000, total, c.flags, c.recordedBitrate});
        DiskCacheFile entry(cacheKey(n), part(c.partBitrate, c.playingImmediately), 0);
        EXPECT_EQ(entry.size(), c.reused ? 200000u : 0u);
        // A refused entry is emptied on disk too, not just reported as empty, so new data starts
        // at offset 0.
        EXPECT_EQ(FileUtils::GetInfo(path).size, c.reused ? 200000u : 0u);
    }
}

TEST_F(DiskCacheFileTest, UnreadableSidecarsStartEmpty)
{
    const Sidecar oldVersion{1, 100, 100, 0, 320};
    // The first sidecar is one byte short of the 40-byte record. The second has the right length
    // and agrees with its 100-byte file, so only version 1 in place of 2 can disqualify it.
    const std::string bad[] = {std::string(39, '\x02'),
                               std::string(reinterpret_cast<const char*>(&oldVersion), sizeof(oldVersion))};
    unsigned n = 200;
    for (const auto& sidecar : bad)
    {
        const std::string path = entryPath(++n);
        DiskCacheManager::getCachePath();
        writeFile(path, patternBytes(0, 100));
        writeFile(path + ".dat", sidecar);
        // The bitrate and flags differ from those in the old record (320 and 0), so the checks
        // below show that a restarted entry takes them from this open.
        DiskCacheFile entry(cacheKey(n), part(256), DiskCacheFlags::DisallowPartial);
        EXPECT_EQ(entry.size(), 0u);
        EXPECT_EQ(entry.flags(), DiskCacheFlags::DisallowPartial);
        EXPECT_EQ(entry.bitrate(), 256u);
        EXPECT_EQ(FileUtils::GetInfo(path).size, 0u);
    }
}

TEST_F(DiskCacheFileTest, LocalFileIsReadOnlyAndNothingIsWrittenBesideIt)
{
    TempDir music;
    const std::string file = music.file("a.flac");
    writeFile(file, patternBytes(0, 300000));
    chmod(file.c_str(), 0444);
    {
        DiskCacheFile entry(cacheKey(300), part(900, true, "file://" + file), 0);
        EXPECT_EQ(entry.path(), file);
        EXPECT_TRUE(entry.isFullyCached());
        EXPECT_EQ(entry.size(), 300000u);
        EXPECT_FALSE(entry.isWritable());
        EXPECT_FALSE(entry.write("xyz", 3));
        // A reset empties an ordinary entry; on the user's own file it must do nothing, as the
        // byte comparison after the block confirms.
        entry.reset();
    }
    EXPECT_FALSE(FileUtils::Exists(file + ".dat"));
    EXPECT_EQ(readFile(file), patternBytes(0, 300000));
    EXPECT_EQ(FileUtils::ListDirectory(music.path()).size(), 1u);
}

TEST_F(DiskCacheFileTest, SecondOpenOfAKeyNeverCutsTheLiveWriter)
{
    const std::string path = entryPath(400);
    DiskCacheFile writer(cacheKey(400), part(320), 0);
    ASSERT_TRUE(writer.isWritable());
    // 1.5 MiB written: the sidecar says 1048576-ish bytes lag behind the file.
    ASSERT_TRUE(writer.write(patternBytes(0, 1048000).data(), 1048000));
    ASSERT_TRUE(writer.write(patternBytes(1048000, 600000).data(), 600000));
    // The writes end at 1048000, 1648000 and 1748000. The last stays within MiB 1, so the sidecar
    // remains at 1648000, 100000 bytes behind the file.
    ASSERT_TRUE(writer.write(patternBytes(1648000, 100000).data(), 100000));
    {
        // This open has two reasons to shorten the file: the lagging sidecar and a bitrate that
        // does not match a partial entry. It may act on neither while the writer lives.
        DiskCacheFile reader(cacheKey(400), part(256), 0);
        EXPECT_FALSE(reader.isWritable());
        EXPECT_FALSE(reader.write("abc", 3));
        EXPECT_EQ(FileUtils::GetInfo(path).size, 1748000u);
    }
    // The writer carries on at its own position; had the second open cut the file, the pattern
    // check below would find the damage.
    ASSERT_TRUE(writer.write(patternBytes(1748000, 252000).data(), 252000));
    std::string where;
    const std::string data = readFile(path);
    EXPECT_EQ(data.size(), 2000000u);
    EXPECT_TRUE(matchesPattern(data, 0, &where)) << where;
}

TEST_F(DiskCacheFileTest, SharedInodeIsNeverChangedInPlace)
{
    TempDir offline;
    const std::string path = entryPath(500);
    DiskCacheManager::getCachePath();
    const std::string download = offline.file("download");
    writeFile(download, patternBytes(0, 400000));
    // Both names now lead to one inode, so truncating or writing through the cache path would
    // alter the download as well.
    ASSERT_TRUE(FileUtils::HardLink(download, path));
    // The sidecar vouches for fewer bytes than the shared file holds.
    writeSidecar(path, {2, 100000, 400000, 0, 320});
    {
        DiskCacheFile entry(cacheKey(500), part(320), 0);
        EXPECT_EQ(entry.size(), 100000u);
        ASSERT_TRUE(entry.write(patternBytes(100000, 5000).data(), 5000));
        // Covers the other ways to change a file: after the cut at open and the append, a reset
        // and a fresh write must also stay on the private copy.
        entry.reset();
        ASSERT_TRUE(entry.write("x", 1));
    }
    EXPECT_EQ(readFile(download), patternBytes(0, 400000));
    EXPECT_EQ(linkCount(download), 1u);
    EXPECT_EQ(readFile(path), "x");
}

TEST_F(DiskCacheFileTest, WriteThatBreaksASharedLinkAppendsAtTheEnd)
{
    TempDir offline;
    const std::string path = entryPath(501);
    DiskCacheManager::getCachePath();
    const std::string download = offline.file("download");
    writeFile(download, patternBytes(0, 100000));
    ASSERT_TRUE(FileUtils::HardLink(download, path));
    // The file holds exactly what the sidecar vouches for: nothing to cut
    // at open, so the link is first broken by the write.
    writeSidecar(path, {2, 100000, 400000, 0, 320});
    {
        DiskCacheFile entry(cacheKey(501), part(320), 0);
        ASSERT_EQ(entry.size(), 100000u);
        ASSERT_TRUE(entry.write(patternBytes(100000, 5000).data(), 5000));
        // Reads go on across the join, from the private copy.
        std::string back(16, '\0');
        // Eight bytes come from before offset 100000, where the copied data ends, and eight from
        // the new write. A read handle still on the old inode would return only the first eight.
        ASSERT_EQ(entry.readAt(99992, back.data(), back.size()), 16);
        EXPECT_EQ(back, patternBytes(99992, 16));
    }
    EXPECT_EQ(readFile(download), patternBytes(0, 100000));
    EXPECT_EQ(linkCount(download), 1u);
    EXPECT_EQ(readFile(path), patternBytes(0, 105000));
}

TEST_F(DiskCacheFileTest, FullDiskStopsTheEntryAtWhatIsOnDisk)
{
    ScopedTmpfs disk("1m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    // The cache path follows HOME, so the entry opened below lands on the small disk.
    setenv("HOME", disk.path().c_str(), 1);
    const std::string path = disk.path() + "/Library/Caches/Media/" + cacheKey(600);
    // The full disk makes closing the entry start a clean-up; holding the name
    // keeps the entry there to be looked at.
    DiskCacheManager::Get()->lock(cacheKey(600));
    uint64_t written = 0;
    {
        DiskCacheFile entry(cacheKey(600), part(320), 0);
        // Forty writes of 100000 would complete the entry, but 1 MiB has room for ten at most, so
        // the loop must meet a failure.
        entry.setTotalSize(4000000);
        bool failed = false;
        for (int i = 0; i < 40 && !failed; ++i)
        {
            if (entry.write(patternBytes(written, 100000).data(), 100000))
                written += 100000;
            else
                failed = true;
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(entry.size(), written);
        EXPECT_FALSE(entry.isWritable());
        EXPECT_FALSE(entry.write("y", 1));
        // A write that runs out of space can leave part of its block behind. The file must end at
        // the last whole write, matching the entry's size.
        EXPECT_EQ(FileUtils::GetInfo(path).size, written);
    }
    setenv("HOME", home.path().c_str(), 1);
    std::string where;
    const std::string data = readFile(path);
    EXPECT_EQ(data.size(), written);
    EXPECT_TRUE(matchesPattern(data, 0, &where)) << where;
    Sidecar record{};
    ASSERT_TRUE(readSidecar(path, record));
    // The sidecar may lag behind the data but never run ahead of it, so a smaller value is
    // accepted here.
    EXPECT_LE(record.size, written);
    DiskCacheManager::Get()->unlock(cacheKey(600));
}

TEST_F(DiskCacheFileTest, SidecarNeverVouchesForUnsyncedData)
{
#ifndef VANTIC_TEST_SEES_SYNCS
    GTEST_SKIP() << "the sanitizer runtime owns fdatasync";
#else
    const std::string path = entryPath(700);
    DiskCacheFile entry(cacheKey(700), part(320), 0);
    entry.setTotalSize(3600000);
    struct stat st{};
    // The open has already created the file, and it has no second link, so this inode number stays
    // valid for the lookups below.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    uint64_t written = 0;
    while (written < 3600000)
    {
        ASSERT_TRUE(entry.write(patternBytes(written, 400000).data(), 400000));
        written += 400000;
        Sidecar record{};
        ASSERT_TRUE(readSidecar(path, record));
        std::lock_guard<std::mutex> guard(g_syncMutex);
        // An inode that was never synced reads as 0 from the map, so a sidecar that records bytes
        // before the first sync fails too. Nine writes reach the total, which covers both the
        // periodic updates and the completing one.
        EXPECT_GE(static_cast<uint64_t>(g_syncedSize[st.st_ino]), record.size) << "after " << written << " bytes";
    }
#endif
}

TEST_F(DiskCacheFileTest, WriterGoesToTheNextOpenThatWantsToWrite)
{
    const std::string key = cacheKey(800);
    DiskCacheManager::getCachePath();
    writeFile(entryPath(800), patternBytes(0, 3000));
    writeSidecar(entryPath(800), {2, 2000, 5000, 0, 320});
    {
        // A look claims nothing and leaves the file as it is, bytes beyond
        // the sidecar's count included.
        DiskCacheFile look(key, part(320), 0, DiskCacheFile::Access::ReadOnly);
        EXPECT_FALSE(look.isWritable());
        EXPECT_EQ(look.size(), 2000u);
        EXPECT_EQ(FileUtils::GetInfo(entryPath(800)).size, 3000u);
        // Held by pointer so that it can be closed in mid-block while the other entries on the
        // same key stay open.
        auto writer = std::make_unique<DiskCacheFile>(key, part(320), 0);
        EXPECT_TRUE(writer->isWritable());
        EXPECT_EQ(FileUtils::GetInfo(entryPath(800)).size, 2000u);
        DiskCacheFile meanwhile(key, part(320), 0);
        // The writer role belongs to one entry at a time. The earlier look did not take it, or the
        // open before this one would have been refused.
        EXPECT_FALSE(meanwhile.isWritable());
        writer.reset();
        // Released: the next open to write takes it over.
        DiskCacheFile next(key, part(320), 0);
        // The look and the refused entry are both still open, so neither of them holds up the
        // handover.
        EXPECT_TRUE(next.isWritable());
        EXPECT_TRUE(next.write(patternBytes(2000, 3000).data(), 3000));
        EXPECT_TRUE(next.isFullyCached());
    }
    EXPECT_EQ(readFile(entryPath(800)), patternBytes(0, 5000));
    // A look at a key with no file creates none.
    DiskCacheFile missing(cacheKey(801), part(320), 0, DiskCacheFile::Access::ReadOnly);
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_FALSE(FileUtils::Exists(entryPath(801)));
    EXPECT_FALSE(FileUtils::Exists(entryPath(801) + ".dat"));
}

// Breaking a shared link copies the file under a temporary name in the
// cache directory; clean-ups running meanwhile must leave the copy alone.
TEST_F(DiskCacheFileTest, ConcurrencyPrivateCopySurvivesCleanups)
{
    TempDir offline;
    DiskCacheManager* manager = DiskCacheManager::Get();
    std::atomic<bool> stop{false};
    // Cleans up without pause, so that some passes are likely to fall while a private copy is
    // being made; the 8000000-byte file makes that copying take longer.
    std::thread cleaner([&] {
        while (!stop) manager->cleanup(0, true);
    });
    constexpr size_t kSize = 8000000;
    const std::string download = offline.file("download");
    writeFile(download, patternBytes(0, kSize));
    for (unsigned i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const std::string key = cacheKey(900 + i);
        const std::string path = entryPath(900 + i);
        // The lock covers the entry's key, not the temporary name of the copy, so the copy's
        // survival does not follow from this call.
        manager->lock(key); // the entry itself stays while the test sets it up
        DiskCacheManager::getCachePath();
        ASSERT_TRUE(FileUtils::HardLink(download, path));
        // The sidecar vouches for less than the shared file holds: the open
        // cuts it, on a private copy.
        writeSidecar(path, {2, kSize - 1000, kSize + 1000, 0, 320});
        {
            DiskCacheFile entry(key, part(320), 0);
            EXPECT_TRUE(entry.isWritable());
            // The write starts at the recorded 7999000 bytes, replaces the 1000 that were cut and
            // adds 1000 more, ending at 8001000.
            EXPECT_TRUE(entry.write(patternBytes(kSize - 1000, 2000).data(), 2000));
        }
        std::string where;
        const std::string data = readFile(path);
        EXPECT_EQ(data.size(), kSize + 1000);
        EXPECT_TRUE(matchesPattern(data, 0, &where)) << where;
        // Released only after the checks, because from here on the cleaner may remove the entry.
        manager->unlock(key);
    }
    stop = true;
    // The cleaner uses locals of this test, so it has to finish before they go out of scope.
    cleaner.join();
    EXPECT_EQ(readFile(download), patternBytes(0, kSize));
}

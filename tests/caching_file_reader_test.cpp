// The caching reader against the fake media server on loopback: downloads,
// resumes, reads and seeks of every kind, recovery and the disk cache under
// it. Content is always compared with the server's offset-derived bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <random>
#include <thread>

#include "AudioFixtures.h"
#include "BassStream.h"
#include "CacheFixtures.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "Mp4AtomParser.h"
#include "NetworkConnection.h"
#include "ReaderFixtures.h"
#include "Settings.h"
#include "StallWatch.h"
#include "NetworkRequest.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
struct Sidecar
{
    uint64_t version, size, totalSize, flags, bitrate;
};

constexpr Sidecar kTranscodeSidecar{2, 500000, 1000000, 0, 128};

void writeEntry(const std::string& path, const std::string& data, const Sidecar& record)
{
    writeFile(path, data);
    writeFile(path + ".dat", std::string(reinterpret_cast<const char*>(&record), sizeof(record)));
}

std::vector<LoggedRequest> requestsFor(const FakeMediaServer& server, const std::string& method)
{
    std::vector<LoggedRequest> out;
    for (const auto& request : server.requests())
        if (request.method == method) out.push_back(request);
    return out;
}

class CachingFileReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    }

    std::vector<std::shared_ptr<NetworkConnection>> connections() const
    {
        return {std::make_shared<NetworkConnection>(server.url(0), true, false)};
    }

    std::shared_ptr<CachingFileReader> makeReader(const std::string& key, const std::string& endpoint,
                                                  int bitrate = 320, const std::string& container = "flac",
                                                  int flags = 0)
    {
        auto part = std::make_shared<MediaPart>(endpoint, bitrate, container, container, 44100, 2, true);
        return std::make_shared<CachingFileReader>(nullptr, key, part, connections(), flags);
    }

    std::string entryPath(unsigned n) const { return home.cacheDir() + "/" + cacheKey(n); }

    ScopedHome home;
    FakeMediaServer server;
};
} // namespace

TEST(CachingFileReaderSizing, RamBufferFollowsBitrateAndContainer)
{
    struct Case
    {
        int bitrate;
        const char* container;
        size_t expected;
    };
    const Case cases[] = {
        {0, "flac", 2097152}, {320, "flac", 2097152},  {2000, "flac", 2560000},
        {20000, "flac", 16777216}, {0, "mp4", 16777216}, {320, "mp4", 16777216},
    };
    for (const auto& c : cases)
    {
        auto part = std::make_shared<MediaPart>("/x", c.bitrate, c.container, c.container);
        EXPECT_EQ(CachingFileReader::ComputeSizeOfBuffer(part), c.expected) << c.bitrate << " " << c.container;
    }
}

TEST(CachingFileReaderSizing, BufferingTargetForInitialAndUnderflow)
{
    ScopedHome home;
    struct Case
    {
        const char* name;
        int bitrate;
        const char* endpoint;
        size_t initial;
        size_t underflow;
    };
    const Case cases[] = {
        {"320 kbps", 320, "/x", 262144, 409600},
        {"transcode 128 kbps", 128, "/audio/:/transcode/universal/start?x=1", 81920, 163840},
        {"no bitrate", 0, "/x", 262144, 262144},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto part = std::make_shared<MediaPart>(c.endpoint, c.bitrate, "flac", "flac");
        // No connection: nothing arrives, so a read underflows and waits.
        auto reader = std::make_shared<CachingFileReader>(nullptr, std::string(), part,
                                                          std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
        EXPECT_TRUE(log.contains("(read buffer offset: 0, size: " + std::to_string(c.initial) + ")"));
        EXPECT_TRUE(reader->isBuffering());
        reader->open(0);
        // Leave the buffering state, then underflow.
        reader->handleBufferingOffset(0, true);
        EXPECT_FALSE(reader->isBuffering());
        std::thread closer([&] {
            waitUntil([&] { return reader->isBuffering(); }, 5s);
            reader->close();
        });
        char byte;
        EXPECT_EQ(reader->read(1, &byte), -1);
        closer.join();
        EXPECT_TRUE(log.contains("Cache: READ underflowed at 0 bytes"));
        EXPECT_TRUE(log.contains("(read buffer offset: 0, size: " + std::to_string(c.underflow) + ")"));
        EXPECT_TRUE(log.contains("Cache: READ returning EOF."));
    }
}

TEST(CachingFileReaderQueue, BufferingChangesReachObserversInOrder)
{
    ScopedHome home;
    struct Tagged : CachingFileReaderObserver
    {
        Tagged(int id_, std::vector<int>& order_, std::mutex& mutex_) : id(id_), order(order_), mutex(mutex_) {}
        void onBuffering(bool) override
        {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(id);
        }
        void onCachingComplete(const std::string&) override {}
        int id;
        std::vector<int>& order;
        std::mutex& mutex;
    };
    std::mutex mutex;
    std::vector<int> order;
    auto part = std::make_shared<MediaPart>("/x", 320, "flac", "flac");
    auto first = std::make_shared<CachingFileReader>(nullptr, "", part, std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
    auto second = std::make_shared<CachingFileReader>(nullptr, "", part, std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
    first->setObserver(std::make_shared<Tagged>(1, order, mutex), "");
    second->setObserver(std::make_shared<Tagged>(2, order, mutex), "");
    // A seek while buffering re-arms the state and tells the observer.
    first->seek(0);
    second->seek(0);
    first->seek(0);
    second->seek(0);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size() == 4;
    }));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

TEST_F(CachingFileReaderTest, DownloadsToDiskThenPlaysAgainFromDisk)
{
    auto observer = std::make_shared<RecordingObserver>();
    {
        auto reader = makeReader(cacheKey(1), "/bytes/3000000");
        reader->setObserver(observer, "first");
        reader->open(0);
        EXPECT_EQ(reader->length(), 3000000u);
        const ReadResult result = readToEnd(*reader);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.last, 0);
        std::string where;
        EXPECT_EQ(result.data.size(), 3000000u);
        EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
        EXPECT_TRUE(waitUntil([&] { return observer->completed.load() == 1; }));
        EXPECT_TRUE(reader->isFullyCached());
        EXPECT_EQ(reader->path(), entryPath(1));
        reader->close();
        EXPECT_EQ(reader->read(10, nullptr), -1);
    }
    EXPECT_EQ(observer->completedKeys(), std::vector<std::string>{"first"});
    EXPECT_TRUE(waitUntil([&] {
        auto events = observer->bufferingEvents();
        return !events.empty() && !events.back();
    }));
    // Delivered on the queue's own thread, never on the one that changed the state.
    for (const auto& name : observer->bufferingThreads()) EXPECT_EQ(name, "Buffering Queue");
    EXPECT_EQ(readFile(entryPath(1)), patternBytes(0, 3000000));

    // The complete entry: no request, completion told by setObserver. A
    // reader draining it faster than the buffering thread refills never
    // underflows: the bytes are on disk.
    server.reset();
    LogCapture log;
    auto again = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(1), "/bytes/3000000");
    reader->setObserver(again, "second");
    EXPECT_EQ(again->completed.load(), 1);
    reader->open(0);
    const ReadResult result = readToEnd(*reader, 100000);
    EXPECT_EQ(result.data, patternBytes(0, 3000000));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(log.contains("READ underflowed"));
    reader.reset();
    EXPECT_EQ(again->completed.load(), 1);
}

// The body of a small resource comes 150 ms after its headers, while a read
// waits for it: the read is answered as the last network step takes the
// bytes, not after the idle step (100 ms) that follows the end of the
// download. The best of three entries counts: a loaded machine may delay
// any one of them, the idle step delays them all.
TEST_F(CachingFileReaderTest, AReadWaitingForTheLastBytesGetsThemAsTheyArrive)
{
    constexpr auto kBodyDelay = std::chrono::milliseconds(150);
    auto best = std::chrono::steady_clock::duration::max();
    for (int entry = 7; entry < 10; ++entry)
    {
        auto reader = makeReader(cacheKey(entry), "/_b/stallbody=150/bytes/50000");
        const auto started = std::chrono::steady_clock::now();
        reader->open(0);
        std::string bytes(50000, '\0');
        size_t got = 0;
        while (got < bytes.size())
        {
            const long n = reader->read(bytes.size() - got, bytes.data() + got);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        best = std::min(best, std::chrono::steady_clock::now() - started - kBodyDelay);
        EXPECT_EQ(bytes, patternBytes(0, 50000));
        reader->close();
    }
    EXPECT_LT(best, std::chrono::milliseconds(75))
        << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms after the body was sent";
}

TEST_F(CachingFileReaderTest, ResumesAPartialEntryWithARange)
{
    struct Case
    {
        const char* name;
        const char* endpoint;
    };
    const Case cases[] = {
        {"server with ranges", "/bytes/10000000"},
        {"server that ignores ranges", "/_b/norange/bytes/10000000"},
    };
    unsigned n = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.reset();
        LogCapture log;
        DiskCacheManager::getCachePath();
        writeEntry(entryPath(++n), patternBytes(0, 3000000), {2, 3000000, 10000000, 0, 320});
        auto reader = makeReader(cacheKey(n), c.endpoint);
        reader->open(0);
        const ReadResult result = readToEnd(*reader, 262144);
        ASSERT_FALSE(result.timedOut);
        std::string where;
        EXPECT_EQ(result.data.size(), 10000000u);
        EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
        EXPECT_TRUE(log.contains(
            "Cache: Adjusted offset to 3000000 to compensate for disk cache, we're still missing 7000000 bytes."));
        const auto gets = requestsFor(server, "GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].headers.at("range"), "bytes=3000000-");
        EXPECT_EQ(gets[0].headers.at("x-orvo-indeterminate-ranges"), "1");
        EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
        reader.reset();
        EXPECT_TRUE(matchesPattern(readFile(entryPath(n)), 0, &where)) << where;
    }
}

TEST_F(CachingFileReaderTest, LengthOfABodyWithoutSizeIsLearnedAtTheEnd)
{
    auto reader = makeReader(cacheKey(20), "/_b/nolength,throttle=400000/bytes/600000");
    reader->open(0);
    EXPECT_EQ(reader->length(), INDETERMINATE_LENGTH_PLACEHOLDER);
    const ReadResult result = readToEnd(*reader);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.last, 0);
    EXPECT_EQ(result.data, patternBytes(0, 600000));
    EXPECT_EQ(reader->length(), 600000u);
    EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
    reader.reset();
    Sidecar record{};
    const std::string sidecar = readFile(entryPath(20) + ".dat");
    ASSERT_EQ(sidecar.size(), sizeof(record));
    memcpy(&record, sidecar.data(), sizeof(record));
    EXPECT_EQ(record.size, 600000u);
    EXPECT_EQ(record.totalSize, 600000u);
}

TEST_F(CachingFileReaderTest, FollowsARedirectAndGivesUpOnALoop)
{
    {
        LogCapture log;
        auto reader = makeReader(cacheKey(30), "/_b/redirect=once/bytes/400000");
        reader->open(0);
        const ReadResult result = readToEnd(*reader);
        EXPECT_EQ(result.data, patternBytes(0, 400000));
        // The last request asks the redirect target to confirm the length.
        EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
        const auto gets = requestsFor(server, "GET");
        ASSERT_EQ(gets.size(), 3u);
        EXPECT_EQ(gets[1].path, "/bytes/400000");
        EXPECT_EQ(gets[2].path, "/bytes/400000");
        EXPECT_EQ(gets[2].headers.at("range"), "bytes=400000-");
        EXPECT_TRUE(log.contains("Cache: Network request got redirected to " + server.url(0) + "/bytes/400000."));
        EXPECT_EQ(reader->url(), server.url(0) + "/bytes/400000");
    }
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(31), "/_b/redirect=loop/bytes/400000");
    reader->setObserver(observer, "");
    reader->open(0);
    EXPECT_TRUE(waitUntil([&] { return observer->errored.load() == 1; }, 20s));
}

TEST_F(CachingFileReaderTest, RecoversFromDroppedConnectionsThroughConnectionTests)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(40), "/_b/drop=400000/bytes/1000000");
    reader->setObserver(observer, "");
    reader->open(0);
    const ReadResult result = readToEnd(*reader, 65536, 60s);
    ASSERT_FALSE(result.timedOut);
    std::string where;
    EXPECT_EQ(result.data.size(), 1000000u);
    EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
    EXPECT_EQ(observer->errored.load(), 0);
    EXPECT_FALSE(requestsFor(server, "HEAD").empty());
    std::vector<std::string> ranges;
    for (const auto& get : requestsFor(server, "GET"))
        ranges.push_back(get.headers.count("range") ? get.headers.at("range") : "");
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=400000-", "bytes=800000-"}));
    EXPECT_TRUE(log.contains("Cache: Kicking off recovered network session (" + server.url(0) + ") at offset 400000"));
    EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
}

TEST_F(CachingFileReaderTest, HttpErrorsAtTheStartAreFatal)
{
    const char* endpoints[] = {"/_b/status=404/bytes/1000", "/_b/status=500/bytes/1000"};
    unsigned n = 50;
    for (const char* endpoint : endpoints)
    {
        SCOPED_TRACE(endpoint);
        server.reset();
        LogCapture log;
        auto observer = std::make_shared<RecordingObserver>();
        auto reader = makeReader(cacheKey(++n), endpoint);
        reader->setObserver(observer, "");
        reader->open(0);
        EXPECT_TRUE(waitUntil([&] { return observer->errored.load() == 1; }));
        EXPECT_TRUE(log.contains("Cache: Network error is considered fatal (retry: 0)."));
        EXPECT_TRUE(requestsFor(server, "HEAD").empty());
        // Nothing will come: the length is not that of the error page, and
        // a read fails without waiting for the owner to close the reader.
        EXPECT_TRUE(reader->hasGivenUp());
        EXPECT_EQ(reader->length(), 0u);
        const ReadResult result = readToEnd(*reader, 4096, 10s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.last, -1);
        EXPECT_TRUE(log.contains("Cache: READ failing at 0 bytes, nothing more will arrive."));
        // No entry without bytes is left behind.
        reader.reset();
        EXPECT_FALSE(FileUtils::Exists(entryPath(n)));
        EXPECT_FALSE(FileUtils::Exists(entryPath(n) + ".dat"));
    }
}

// A process killed right after it opened an entry leaves an empty file and
// an empty sidecar: the next clean-up removes them, whatever the limit.
TEST_F(CachingFileReaderTest, EmptyEntriesLeftByAKillAreCleanedUp)
{
    DiskCacheManager::getCachePath();
    writeFile(entryPath(58), "");
    writeFile(entryPath(58) + ".dat", "");
    writeEntry(entryPath(59), patternBytes(0, 1000), {2, 1000, 1000, 0, 320});
    DiskCacheManager::Get()->cleanup(512, true);
    EXPECT_FALSE(FileUtils::Exists(entryPath(58)));
    EXPECT_FALSE(FileUtils::Exists(entryPath(58) + ".dat"));
    EXPECT_TRUE(FileUtils::Exists(entryPath(59)));
}

// A download stopped before its first block was taken (it is held until
// 64 KiB have arrived) keeps what had arrived: the next one resumes after
// it with a range instead of fetching it again.
TEST_F(CachingFileReaderTest, AStoppedDownloadResumesFromWhatItHad)
{
    {
        auto reader = makeReader(cacheKey(57), "/_b/throttle=10000/bytes/300000");
        reader->open(0);
        ASSERT_TRUE(waitUntil([&] { return reader->cachedLength() >= 8000; }));
        reader->close();
    }
    const std::string kept = readFile(entryPath(57));
    ASSERT_GE(kept.size(), 8000u);
    ASSERT_LT(kept.size(), 65536u);
    std::string where;
    EXPECT_TRUE(matchesPattern(kept, 0, &where)) << where;

    server.reset();
    auto reader = makeReader(cacheKey(57), "/bytes/300000");
    reader->open(0);
    const ReadResult result = readToEnd(*reader);
    EXPECT_EQ(result.data, patternBytes(0, 300000));
    const auto gets = requestsFor(server, "GET");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].headers.at("range"), "bytes=" + std::to_string(kept.size()) + "-");
}

// The limit is held while tracks are downloaded one after the other: the
// clean-up follows the bytes written, not the hour.
TEST_F(CachingFileReaderTest, CacheLimitIsHeldOverManyTracks)
{
    constexpr uint64_t kTrack = 300000;
    constexpr uint64_t kLimit = 1048576;
    auto* manager = DiskCacheManager::Get();
    const uint64_t oldLimit = manager->getCacheMaxSize();
    manager->setCacheMaxSize(1);
    auto cacheBytes = [&] {
        uint64_t total = 0;
        for (const auto& item : FileUtils::ListDirectory(home.cacheDir()))
            total += FileUtils::GetInfo(home.cacheDir() + "/" + item.name).size;
        return total;
    };
    for (unsigned track = 0; track < 50; ++track)
    {
        SCOPED_TRACE(track);
        {
            auto reader = makeReader(cacheKey(300 + track), "/bytes/" + std::to_string(kTrack + track));
            reader->open(0);
            const ReadResult result = readToEnd(*reader, 65536);
            ASSERT_EQ(result.data.size(), kTrack + track);
            ASSERT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
        }
        EXPECT_TRUE(waitUntil([&] { return cacheBytes() <= kLimit + kTrack + track; }))
            << cacheBytes() << " bytes in the cache";
    }
    // The newest entry stays.
    EXPECT_TRUE(FileUtils::Exists(entryPath(349)));
    manager->setCacheMaxSize(oldLimit);
}

// A server that drips a byte a second, or never sends its headers, used to
// hold the item in buffering for minutes (each low-speed abort after 30 s
// was followed by a recovery, ten times). A download that gains under
// 64 KiB in 45 s is given up: the item is reported errored within that
// bound (time is the behaviour here; the margin is for a loaded machine).
struct StallCase
{
    const char* name;
    const char* behaviours;
};

class CachingFileReaderStall : public CachingFileReaderTest, public ::testing::WithParamInterface<StallCase>
{
};

TEST_P(CachingFileReaderStall, ADownloadThatMakesNoProgressIsGivenUpWithinTheBound)
{
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(420), std::string("/_b/") + GetParam().behaviours + "/bytes/1000000");
    reader->setObserver(observer, "");
    const auto started = std::chrono::steady_clock::now();
    reader->open(0);
    ASSERT_TRUE(waitUntil([&] { return observer->errored.load() == 1; }, 75s));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(took.count(), 44);
    EXPECT_LE(took.count(), 65);
    EXPECT_TRUE(reader->hasGivenUp());
}

INSTANTIATE_TEST_SUITE_P(Servers, CachingFileReaderStall,
                         ::testing::Values(StallCase{"Drip", "throttle=1"},
                                           StallCase{"HeadersNeverSent", "stall=200000"}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A hostile server, a broken proxy or a login portal answers the first
// request; the next ones are answered well. Whatever the first play gets,
// every entry that says it is complete is the served file, byte for byte,
// and the second play (in the same cache home) is whole.
struct HostileCase
{
    const char* name;
    const char* behaviours; // the fake server's, "once" making them the first GET's only
    uint64_t partial;       // a correct partial entry of this many bytes is there first (0: none)
};

class CachingFileReaderHostile : public CachingFileReaderTest, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(CachingFileReaderHostile, EveryCompleteEntryIsTheServedFileAndTheSecondPlayIsWhole)
{
    constexpr uint64_t kSize = 600000;
    const HostileCase& c = GetParam();
    // On a failure, what the reader said.
    struct LogOnFailure
    {
        ~LogOnFailure()
        {
            if (!::testing::Test::HasFailure()) return;
            for (const auto& line : log.lines())
                if (line.message.find("ocking") == std::string::npos) fprintf(stderr, "%s\n", line.message.c_str());
        }
        LogCapture log;
    } logOnFailure;
    const std::string key = cacheKey(400);
    const std::string path = entryPath(400);
    DiskCacheManager::getCachePath();
    if (c.partial != 0) writeEntry(path, patternBytes(0, c.partial), {2, c.partial, kSize, 0, 320});
    const std::string endpoint = std::string("/_b/") + c.behaviours + "/bytes/" + std::to_string(kSize);

    auto checkEntry = [&] {
        const std::string sidecar = readFile(path + ".dat");
        if (sidecar.size() != sizeof(Sidecar)) return;
        Sidecar record{};
        memcpy(&record, sidecar.data(), sizeof(record));
        const std::string onDisk = readFile(path);
        std::string where;
        // What the sidecar vouches for is the served file's start.
        EXPECT_TRUE(matchesPattern(onDisk.substr(0, std::min<uint64_t>(record.size, onDisk.size())), 0, &where))
            << where;
        const bool complete = record.totalSize != 0 && record.size == record.totalSize &&
                              (record.flags & DiskCacheFlags::LengthUnconfirmed) == 0;
        if (complete) EXPECT_EQ(onDisk, patternBytes(0, kSize));
    };

    for (int play = 0; play < 2; ++play)
    {
        SCOPED_TRACE(play == 0 ? "first play" : "second play");
        auto reader = makeReader(key, endpoint);
        reader->open(0);
        const ReadResult result = readToEnd(*reader, 65536, 60s);
        ASSERT_FALSE(result.timedOut);
        std::string where;
        EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
        if (play == 1) EXPECT_EQ(result.data.size(), kSize);
        // The download settles: complete, or given up.
        EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached() || reader->hasGivenUp(); }, 30s));
        reader.reset();
        checkEntry();
    }
    EXPECT_TRUE(matchesPattern(readFile(path), 0));
    EXPECT_EQ(readFile(path).size(), kSize);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CachingFileReaderHostile,
    ::testing::Values(HostileCase{"RangeAnsweredFromByte0", "rangebody0,once", 200000},
                      HostileCase{"RangeWithAWrongStart", "rangeshift=1000,once", 200000},
                      HostileCase{"RangeWithAWrongTotal", "rangetotal=700000,once", 200000},
                      HostileCase{"RangeWithASmallerTotal", "rangetotal=400000,once", 200000},
                      HostileCase{"LoginPageOnce", "page,once", 0},
                      HostileCase{"LoginPageOnAResume", "page,once", 200000},
                      HostileCase{"ShortContentLengthOnce", "short=250000,once", 0},
                      HostileCase{"StallBeforeHeaders", "stall=1500,once", 0},
                      HostileCase{"StallMidBody", "midstall=1500,once", 0},
                      HostileCase{"Drip", "throttle=150000,once", 0}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(CachingFileReaderTest, RefusedTranscodeRecoversTenTimesThenGivesUp)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    // Every GET of the transcode is refused with 400; the connection test's HEAD passes.
    auto reader = makeReader(cacheKey(45), "/_b/getstatus=400/audio/:/transcode/universal/start?session=1", 128, "ogg");
    reader->setObserver(observer, "");
    reader->open(0);
    ASSERT_TRUE(waitUntil([&] { return observer->errored.load() == 1; }, 30s));
    EXPECT_TRUE(log.contains("Cache: Network error (400) occurred (retry: 9)"));
    EXPECT_TRUE(log.contains("Cache: Network error is considered fatal (retry: 10)."));
    const auto gets = requestsFor(server, "GET");
    ASSERT_EQ(gets.size(), 11u);
    EXPECT_EQ(requestsFor(server, "HEAD").size(), 10u);
    // A refused transcode is retried after the short pause (100 ms), not
    // the second other errors wait.
    for (size_t i = 1; i < gets.size(); ++i) EXPECT_GE(gets[i].time - gets[i - 1].time, 0.1) << i;
    EXPECT_LT(gets.back().time - gets.front().time, 8.0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(observer->errored.load(), 1);
    EXPECT_EQ(requestsFor(server, "GET").size(), 11u);
}

TEST_F(CachingFileReaderTest, EverySeekPath)
{
    LogCapture log;
    // Slow enough that the caching front moves little while a step looks at it.
    auto reader = makeReader(cacheKey(60), "/_b/throttle=500000/bytes/8000000");
    reader->open(0);
    char buffer[4096];
    auto readAt = [&](size_t offset, size_t count) {
        ReadResult result = readToEnd(*reader, count, 20s, count);
        EXPECT_FALSE(result.timedOut);
        std::string where;
        EXPECT_EQ(result.data.size(), count);
        EXPECT_TRUE(matchesPattern(result.data, offset, &where)) << where;
    };

    // The ring and its back buffer.
    readAt(0, 300000);
    ASSERT_TRUE(reader->seek(100000));
    EXPECT_TRUE(log.contains("Cache: Yay, seek was inside read buffer."));
    readAt(100000, 4096);

    // Far beyond the caching front: a second read head.
    log.clear();
    ASSERT_TRUE(reader->seek(6000000));
    EXPECT_TRUE(log.contains("Cache: Seek outside region, starting up second read head at offset 6000000."));
    readAt(6000000, 100000);
    bool farRange = false;
    for (const auto& get : requestsFor(server, "GET"))
        farRange = farRange || (get.headers.count("range") && get.headers.at("range") == "bytes=6000000-");
    EXPECT_TRUE(farRange);

    // Back into what is on disk: the disk refill serves it and the first
    // read from the reader's own ring closes the second head.
    log.clear();
    ASSERT_TRUE(reader->seek(150000));
    EXPECT_TRUE(log.contains("Cache: Using the disk cache"));
    readAt(150000, 200000);
    EXPECT_TRUE(log.contains("Cache: Closing second read head."));

    // Just past the caching front: wait for the download.
    log.clear();
    const size_t front = static_cast<size_t>(FileUtils::GetInfo(entryPath(60)).size);
    ASSERT_TRUE(reader->seek(front + 250000));
    EXPECT_TRUE(log.contains("Cache: Asked to seek just outside the region which is caching"));
    readAt(front + 250000, 4096);

    // The end of a known length.
    EXPECT_FALSE(reader->seek(8000000 - 100));
    EXPECT_FALSE(reader->seek(8000001));
    ASSERT_TRUE(reader->seek(8000000));
    EXPECT_EQ(reader->read(sizeof(buffer), buffer), 0);
}

TEST_F(CachingFileReaderTest, ConcurrencyTwoReadersOfOneKey)
{
    auto first = makeReader(cacheKey(70), "/_b/throttle=4000000/bytes/3000000");
    first->open(0);
    char byte;
    ASSERT_EQ(first->read(1, &byte), 1);
    auto second = makeReader(cacheKey(70), "/bytes/3000000");
    second->open(0);
    ReadResult secondResult;
    std::thread other([&] { secondResult = readToEnd(*second); });
    ReadResult firstResult = readToEnd(*first);
    other.join();
    std::string where;
    EXPECT_TRUE(matchesPattern(firstResult.data, 1, &where)) << where;
    EXPECT_EQ(firstResult.data.size(), 2999999u);
    EXPECT_EQ(secondResult.data, patternBytes(0, 3000000));
    EXPECT_TRUE(waitUntil([&] { return first->isFullyCached(); }));
    first.reset();
    second.reset();
    EXPECT_EQ(readFile(entryPath(70)), patternBytes(0, 3000000));
}

TEST_F(CachingFileReaderTest, ConcurrencyFastReadsAndSeeksOfACompleteEntry)
{
    // Both the reader and its buffering thread fill the ring from the entry
    // while reads of odd sizes and seeks of every kind go on.
    constexpr size_t kSize = 6000000;
    DiskCacheManager::getCachePath();
    writeEntry(entryPath(95), patternBytes(0, kSize), {2, kSize, kSize, 0, 320});
    auto reader = makeReader(cacheKey(95), "/bytes/6000000");
    reader->open(0);
    std::mt19937 random(7);
    std::string chunk(70000, '\0');
    size_t position = 0;
    bool ok = true;
    for (int step = 0; step < 400 && ok; ++step)
    {
        const unsigned what = random() % 8;
        if (what == 0)
            position -= std::min<size_t>(position, random() % 900000); // into the back buffer
        else if (what == 1)
            position = random() % kSize; // ahead in the ring, or on disk
        if (what <= 1) ok = reader->seek(position);
        const long n = reader->read(1 + random() % chunk.size(), chunk.data());
        ok = ok && n >= 0 && std::string(chunk.data(), static_cast<size_t>(n)) == patternBytes(position, n);
        position += static_cast<size_t>(std::max(0L, n));
    }
    EXPECT_TRUE(ok) << "at " << position;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CachingFileReaderTest, ConcurrencyCloseWakesABlockedRead)
{
    auto reader = makeReader(cacheKey(80), "/_b/stallbody=20000/bytes/100000");
    reader->open(0);
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        reader->close();
    });
    char buffer[1000];
    EXPECT_EQ(reader->read(sizeof(buffer), buffer), -1);
    closer.join();
    EXPECT_FALSE(reader->seek(10));
    reader.reset();
}

// A read and a length call that wait before the server's refusal arrives
// both return once the reader gives up, on their own threads.
TEST_F(CachingFileReaderTest, ConcurrencyGivingUpWakesABlockedReadAndLength)
{
    auto reader = makeReader(cacheKey(188), "/_b/stall=500,status=404/bytes/1000");
    reader->open(0);
    std::atomic<long> readResult{1};
    std::atomic<bool> lengthReturned{false};
    std::thread reading([&] {
        char buffer[4096];
        readResult = reader->read(sizeof(buffer), buffer);
    });
    std::thread measuring([&] {
        reader->length();
        lengthReturned = true;
    });
    const bool ended = waitUntil([&] { return readResult.load() != 1 && lengthReturned.load(); }, 20s);
    if (!ended) reader->close(); // lets the threads go, so the test can end
    reading.join();
    measuring.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(readResult.load(), -1);
    EXPECT_TRUE(reader->hasGivenUp());
    EXPECT_FALSE(reader->isAborted());
}

TEST_F(CachingFileReaderTest, SpeedLimitHoldsTheDownloadBack)
{
    auto reader = makeReader(cacheKey(90), "/bytes/8000000");
    reader->setSpeedLimit(1, true);
    reader->open(0);
    std::this_thread::sleep_for(3s);
    // At 1 Mbit/s about 125 kB arrive per second, after a first burst that
    // fills the socket buffers and the 1 MiB receive ring; unlimited,
    // loopback would have delivered all 8 MB long ago.
    EXPECT_LT(reader->cachedLength(), 4000000u);
    reader->setSpeedLimit(0, true);
    const ReadResult result = readToEnd(*reader, 262144);
    EXPECT_EQ(result.data, patternBytes(0, 8000000));
}

TEST_F(CachingFileReaderTest, NetworkUpgradeRestartsThroughAConnectionTest)
{
    LogCapture log;
    auto reader = makeReader(cacheKey(100), "/_b/throttle=1000000/bytes/2000000");
    reader->setNetworkType(NetworkType::Cellular);
    reader->open(0);
    char buffer[1000];
    ASSERT_EQ(reader->read(sizeof(buffer), buffer), 1000);
    reader->setNetworkType(NetworkType::WiFi);
    const ReadResult result = readToEnd(*reader, 65536, 30s);
    EXPECT_TRUE(matchesPattern(result.data, 1000));
    EXPECT_EQ(result.data.size(), 1999000u);
    EXPECT_TRUE(log.contains("Cache: Network connection upgrade (1 -> 2), so we'll restart caching."));
    EXPECT_TRUE(log.contains("Cache: Running connect test, as network connection was upgraded."));
    EXPECT_FALSE(requestsFor(server, "HEAD").empty());
}

TEST_F(CachingFileReaderTest, FullDiskFallsBackToStreaming)
{
    ScopedTmpfs disk("1m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
    setenv("HOME", disk.path().c_str(), 1);
    LogCapture log;
    // Closing an entry on a full disk starts a clean-up; holding the name
    // keeps the entry there to be looked at.
    DiskCacheManager::Get()->lock(cacheKey(110));
    {
        auto reader = makeReader(cacheKey(110), "/bytes/3000000");
        reader->open(0);
        const ReadResult result = readToEnd(*reader, 65536);
        ASSERT_FALSE(result.timedOut);
        std::string where;
        EXPECT_EQ(result.data.size(), 3000000u);
        EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
        EXPECT_TRUE(log.contains("Cache: Error writing to cache."));
    }
    const std::string onDisk = readFile(disk.path() + "/Library/Caches/Media/" + cacheKey(110));
    EXPECT_LT(onDisk.size(), 3000000u);
    EXPECT_TRUE(matchesPattern(onDisk, 0));
    DiskCacheManager::Get()->unlock(cacheKey(110));
    setenv("HOME", home.path().c_str(), 1);
}

TEST_F(CachingFileReaderTest, LengthOfACompleteEntryIsKnownAtOpen)
{
    DiskCacheManager::getCachePath();
    writeEntry(entryPath(130), patternBytes(0, 200000), {2, 200000, 200000, 0, 320});
    LogCapture log;
    auto reader = makeReader(cacheKey(130), "/bytes/200000");
    reader->open(0);
    // Known before the buffering thread has run: a decoder reading to the
    // end gets 0 there at once, without underflowing.
    EXPECT_TRUE(reader->hasLength());
    const ReadResult result = readToEnd(*reader, 300000);
    EXPECT_EQ(result.data, patternBytes(0, 200000));
    EXPECT_EQ(result.last, 0);
    EXPECT_FALSE(log.contains("READ underflowed"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CachingFileReaderTest, TranscodeAtAnOffsetNeverUsesTheEntry)
{
    // A partial entry of the transcode from the start lies on disk.
    DiskCacheManager::getCachePath();
    writeEntry(entryPath(131), patternBytes(0, 500000), kTranscodeSidecar);
    LogCapture log;
    auto reader = makeReader(cacheKey(131), "/bytes/36709/audio/:/transcode/universal/start?session=1", 128, "ogg");
    reader->setTranscodeOffset(5000);
    reader->open(0);
    EXPECT_EQ(reader->length(), 36709u);
    const ReadResult result = readToEnd(*reader);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.last, 0);
    EXPECT_EQ(result.data, patternBytes(0, 36709));
    EXPECT_TRUE(log.contains("Cache: We're not going to write to disk here, because the source stream is transcoded "
                             "at an offset of 5000 ms."));
    const auto gets = requestsFor(server, "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, "session=1&offset=5.00");
    EXPECT_EQ(gets[0].headers.count("range"), 0u);
    reader.reset();
    EXPECT_EQ(readFile(entryPath(131)), patternBytes(0, 500000));
    EXPECT_EQ(readFile(entryPath(131) + ".dat"),
              std::string(reinterpret_cast<const char*>(&kTranscodeSidecar), sizeof(kTranscodeSidecar)));
}

// A reader that may not write its entry (the disk is full, or another
// reader holds the key's writer) serves what is on disk and streams the
// rest, also after a seek back into the disk data restarts its thread.
struct NoWriterCase
{
    const char* name;
    bool fullDisk;
};

class CachingFileReaderNoWriter : public CachingFileReaderTest, public ::testing::WithParamInterface<NoWriterCase>
{
};

TEST_P(CachingFileReaderNoWriter, SeekBackWithoutTheWriterServesDiskThenNetwork)
{
    const NoWriterCase& c = GetParam();
    constexpr unsigned n = 141;
    const std::string key = cacheKey(n);
    std::unique_ptr<ScopedTmpfs> disk;
    if (c.fullDisk)
    {
        disk = std::make_unique<ScopedTmpfs>("2m");
        if (!disk->ok()) GTEST_SKIP() << "cannot mount a 2 MB tmpfs for the full disk (needs root)";
        setenv("HOME", disk->path().c_str(), 1);
    }
    DiskCacheManager::Get()->lock(key); // closing on a full disk starts a clean-up
    std::unique_ptr<DiskCacheFile> holder;
    if (!c.fullDisk)
    {
        DiskCacheManager::getCachePath();
        writeEntry(entryPath(n), patternBytes(0, 3000000), {2, 3000000, 6000000, 0, 320});
        holder = std::make_unique<DiskCacheFile>(key, std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
        ASSERT_TRUE(holder->isWritable());
    }
    auto reader = makeReader(key, "/bytes/6000000");
    reader->open(0);
    const ReadResult head = readToEnd(*reader, 65536, 30s, 4500000);
    ASSERT_FALSE(head.timedOut);
    std::string where;
    EXPECT_TRUE(matchesPattern(head.data, 0, &where)) << where;
    ASSERT_TRUE(reader->seek(500000));
    const ReadResult rest = readToEnd(*reader, 65536, 30s);
    ASSERT_FALSE(rest.timedOut);
    EXPECT_EQ(rest.last, 0);
    EXPECT_EQ(rest.data.size(), 5500000u);
    EXPECT_TRUE(matchesPattern(rest.data, 500000, &where)) << where;
    reader.reset();
    holder.reset();
    DiskCacheManager::Get()->unlock(key);
    setenv("HOME", home.path().c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, CachingFileReaderNoWriter,
                         ::testing::Values(NoWriterCase{"FullDisk", true}, NoWriterCase{"WriterHeldElsewhere", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seek near the start restarts a thread that is not caching (here: the
// disk is full); a picky entry starts again from nothing, another resumes
// at its end.
TEST_F(CachingFileReaderTest, SeekRestartEmptiesOnlyAPickyEntry)
{
    struct Case
    {
        const char* name;
        int flags;
        bool emptied;
    };
    const Case cases[] = {{"partial allowed", 0, false},
                          {"picky", static_cast<int>(DiskCacheFlags::DisallowPartial), true}};
    unsigned n = 200;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedTmpfs disk("128k");
        if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
        setenv("HOME", disk.path().c_str(), 1);
        const std::string key = cacheKey(++n);
        DiskCacheManager::Get()->lock(key);
        LogCapture log;
        auto reader = makeReader(key, "/bytes/2000000", 320, "flac", c.flags);
        reader->open(0);
        // Past the back buffer's reach of the start.
        const ReadResult head = readToEnd(*reader, 65536, 30s, 1500000);
        ASSERT_EQ(head.data.size(), 1500000u);
        ASSERT_TRUE(log.contains("Cache: Error writing to cache."));
        const uint64_t onDisk = FileUtils::GetInfo(disk.path() + "/Library/Caches/Media/" + key).size;
        ASSERT_LT(onDisk, 200000u);
        log.clear();
        ASSERT_TRUE(reader->seek(200000));
        EXPECT_TRUE(log.contains("Cache: Asked to seek near the start, snapping to actual start."));
        // The new thread says where it starts.
        ASSERT_TRUE(waitUntil([&] { return log.contains("Cache: Kicking off buffering thread at offset"); }));
        EXPECT_EQ(log.contains("Cache: Kicking off buffering thread at offset 0, disk cache has 0 / 0."), c.emptied);
        const ReadResult rest = readToEnd(*reader, 65536, 30s);
        ASSERT_FALSE(rest.timedOut);
        std::string where;
        EXPECT_EQ(rest.data.size(), 1800000u);
        EXPECT_TRUE(matchesPattern(rest.data, 200000, &where)) << where;
        reader.reset();
        DiskCacheManager::Get()->unlock(key);
        setenv("HOME", home.path().c_str(), 1);
    }
}

TEST_F(CachingFileReaderTest, OnlyAnEntryCompleteOnDiskIsReportedCached)
{
    const std::string key = cacheKey(150);
    // The key's writer is held by an entry that writes nothing.
    auto holder = std::make_unique<DiskCacheFile>(key, std::make_shared<MediaPart>("/x", 320, "flac", "flac"), 0);
    auto streamed = std::make_shared<RecordingObserver>();
    {
        // Slow enough that the buffering ends while the download streams.
        auto reader = makeReader(key, "/_b/throttle=2000000/bytes/1000000");
        reader->setObserver(streamed, "k");
        reader->open(0);
        EXPECT_EQ(readToEnd(*reader).data, patternBytes(0, 1000000));
        EXPECT_FALSE(reader->isFullyCached());
    }
    EXPECT_EQ(streamed->completed.load(), 0);
    EXPECT_EQ(FileUtils::GetInfo(entryPath(150)).size, 0u);
    // Released: the next reader writes the entry and reports it.
    holder.reset();
    auto cached = std::make_shared<RecordingObserver>();
    auto reader = makeReader(key, "/bytes/1000000");
    reader->setObserver(cached, "k");
    reader->open(0);
    EXPECT_EQ(readToEnd(*reader).data, patternBytes(0, 1000000));
    EXPECT_TRUE(waitUntil([&] { return cached->completed.load() == 1; }));
    reader.reset();
    EXPECT_EQ(readFile(entryPath(150)), patternBytes(0, 1000000));
}

// Each observer hears of the completion once; one set after it (a stream
// taking over a pre-cache) hears of it too, though the one before it did.
TEST_F(CachingFileReaderTest, ANewObserverHearsOfACompletionItsPredecessorHeard)
{
    auto first = std::make_shared<RecordingObserver>();
    auto second = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(151), "/bytes/100000");
    reader->setObserver(first, "k");
    reader->open(0);
    ASSERT_TRUE(waitUntil([&] { return first->completed.load() == 1; }));
    reader->setObserver(second, "k2");
    EXPECT_EQ(second->completed.load(), 1);
    EXPECT_EQ(second->completedKeys(), std::vector<std::string>{"k2"});
    EXPECT_EQ(first->completed.load(), 1);
    reader->close();
}

TEST_F(CachingFileReaderTest, UpgradeInTheCompletingStepKeepsTheDownloadComplete)
{
    // When the buffering ends (on the buffering thread, mid-download) the
    // observer waits for the rest of the body to arrive, then reports a
    // better network: the next step sees both the end and the upgrade.
    struct Upgrading : RecordingObserver
    {
        bool onBufferingEnabled() override
        {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            if (std::string(name) == "Buffering Threa" && !upgraded.exchange(true))
            {
                std::this_thread::sleep_for(1000ms); // the server sends the rest meanwhile
                reader->setNetworkType(NetworkType::WiFi);
            }
            return true;
        }
        CachingFileReader* reader = nullptr;
        std::atomic<bool> upgraded{false};
    };
    auto observer = std::make_shared<Upgrading>();
    auto reader = makeReader(cacheKey(160), "/_b/throttle=2000000/bytes/300000");
    observer->reader = reader.get();
    reader->setNetworkType(NetworkType::Cellular);
    reader->setObserver(observer, "k");
    reader->open(0);
    ASSERT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
    ASSERT_TRUE(observer->upgraded.load());
    // No recovery follows (it would test the connection after a second).
    EXPECT_FALSE(waitUntil([&] { return !requestsFor(server, "HEAD").empty(); }, 3s));
    // The download, and the range after its end that confirms the length.
    EXPECT_EQ(requestsFor(server, "GET").size(), 2u);
    EXPECT_EQ(observer->errored.load(), 0);
    EXPECT_EQ(readToEnd(*reader).data, patternBytes(0, 300000));
}

TEST_F(CachingFileReaderTest, PartialAnswerFromTheWrongOffsetIsNotAppended)
{
    DiskCacheManager::getCachePath();
    writeEntry(entryPath(170), patternBytes(0, 3000000), {2, 3000000, 10000000, 0, 320});
    // The server answers the range with a 206 from byte 0.
    auto reader = makeReader(cacheKey(170), "/_b/rangefrom0/bytes/10000000");
    reader->open(0);
    const ReadResult result = readToEnd(*reader, 262144, 60s);
    ASSERT_FALSE(result.timedOut);
    std::string where;
    EXPECT_EQ(result.data.size(), 10000000u);
    EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
    EXPECT_EQ(reader->length(), 10000000u);
    EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
    reader.reset();
    const std::string onDisk = readFile(entryPath(170));
    EXPECT_EQ(onDisk.size(), 10000000u);
    EXPECT_TRUE(matchesPattern(onDisk, 0, &where)) << where;
}

TEST(ContentRangeParsing, FirstByteOfAPartialAnswer)
{
    struct Case
    {
        const char* line;
        bool parsed;
        uint64_t first;
    };
    const Case cases[] = {
        {"Content-Range: bytes 100-199/200\r\n", true, 100},
        {"content-range:BYTES   7-8/*\r\n", true, 7},
        {"Content-Range: bytes7-8/9\r\n", false, 0},
        {"Content-Range: bytes */200\r\n", false, 0},
        {"Content-Range: bytes -5/10\r\n", false, 0},
        {"Content-Range: bytes 5\r\n", false, 0},
        {"Content-Range: bytes 99999999999999999999999-1/2\r\n", false, 0},
        {"Content-Length: 100\r\n", false, 0},
        {"Content-Range", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        uint64_t first = 0;
        EXPECT_EQ(NetworkRequest::ParseContentRangeFirst(c.line, strlen(c.line), first), c.parsed);
        if (c.parsed)
        {
            EXPECT_EQ(first, c.first);
        }
    }
}

TEST(ContentRangeParsing, LengthOfTheResource)
{
    struct Case
    {
        const char* line;
        bool parsed;
        uint64_t complete;
    };
    const Case cases[] = {
        {"Content-Range: bytes */300000\r\n", true, 300000},
        {"content-range:BYTES   100-199/200 \r\n", true, 200},
        {"Content-Range: bytes 7-8/*\r\n", false, 0},
        {"Content-Range: bytes */\r\n", false, 0},
        {"Content-Range: bytes */12x\r\n", false, 0},
        {"Content-Range: bytes 5-/10\r\n", false, 0},
        {"Content-Range: bytes */99999999999999999999999\r\n", false, 0},
        {"Content-Length: 100\r\n", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        uint64_t complete = 0;
        EXPECT_EQ(NetworkRequest::ParseContentRangeComplete(c.line, strlen(c.line), complete), c.parsed);
        if (c.parsed)
        {
            EXPECT_EQ(complete, c.complete);
        }
    }
}

TEST(ContentRangeParsing, WholeRangeOfAPartialAnswer)
{
    struct Case
    {
        const char* line;
        bool parsed;
        uint64_t first, last;
        int64_t complete;
    };
    const Case cases[] = {
        {"Content-Range: bytes 2116817-5292043/5292044\r\n", true, 2116817, 5292043, 5292044},
        {"content-range:BYTES\t0-0/1", true, 0, 0, 1},
        {"Content-Range: bytes 7-8/*\r\n", true, 7, 8, -1},
        {"Content-Range: bytes 9-8/20\r\n", false, 0, 0, 0},
        {"Content-Range: bytes */300000\r\n", false, 0, 0, 0},
        {"Content-Range: bytes 5-/10\r\n", false, 0, 0, 0},
        {"Content-Range: bytes 5-9/10 x\r\n", false, 0, 0, 0},
        {"Content-Range: bytes 0-1/99999999999999999999\r\n", false, 0, 0, 0},
        {"Content-Range: bytes 0-1/9223372036854775808\r\n", false, 0, 0, 0},
        {"Content-Length: 100\r\n", false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        NetworkRequest::ContentRange range;
        EXPECT_EQ(NetworkRequest::ParseContentRange(c.line, strlen(c.line), range), c.parsed);
        if (c.parsed)
        {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
            EXPECT_EQ(range.complete, c.complete);
        }
    }
}

TEST(ContentTypeOfMedia, PagesAreTextAndHtml)
{
    for (const char* page : {"text/html", "text/html; charset=utf-8", " TEXT/plain ", "application/xhtml+xml;q=1"})
        EXPECT_TRUE(NetworkRequest::IsPageType(page)) << page;
    for (const char* media : {"audio/mpeg", "application/octet-stream", "audio/ogg; codecs=opus", "", "texts/x",
                              "video/mp4"})
        EXPECT_FALSE(NetworkRequest::IsPageType(media)) << media;
}

// The watch of a stalled download, on a clock of the test's own: a drip
// under the minimum is a stall once the bound has passed; time held back on
// purpose does not count.
TEST(StallWatchTest, DripAndSilenceStallHoldingBackDoesNot)
{
    using namespace std::chrono;
    const auto t0 = StallWatch::Clock::time_point{} + hours(1);
    StallWatch watch(seconds(45), 65536);
    EXPECT_FALSE(watch.stalled(t0));
    watch.progress(0, t0);
    for (int s = 1; s < 45; ++s)
    {
        watch.progress(static_cast<uint64_t>(s), t0 + seconds(s)); // a byte a second
        EXPECT_FALSE(watch.stalled(t0 + seconds(s))) << s;
    }
    EXPECT_TRUE(watch.stalled(t0 + seconds(45)));

    // Enough bytes start the window again.
    watch.progress(65536 + 100, t0 + seconds(46));
    EXPECT_FALSE(watch.stalled(t0 + seconds(90)));
    EXPECT_TRUE(watch.stalled(t0 + seconds(91)));

    // Held back for a long time, then going on: the window starts anew.
    watch.hold();
    EXPECT_FALSE(watch.stalled(t0 + seconds(500)));
    watch.progress(65636, t0 + seconds(500));
    EXPECT_FALSE(watch.stalled(t0 + seconds(544)));
    EXPECT_TRUE(watch.stalled(t0 + seconds(545)));
}

// The body breaks off and the connection test's HEAD is refused (as a
// server without HEAD answers): the reader gives up, its observer hears it
// and leaves the buffering state, and reads run into the end of what came.
TEST_F(CachingFileReaderTest, ConnectionTestThatFindsNothingEndsTheReads)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(180), "/_b/drop=100000,headstatus=501/bytes/1000000");
    reader->setObserver(observer, "");
    reader->open(0);
    // Past what arrives: the read waits in the buffering state until the
    // reader gives up.
    const ReadResult result = readToEnd(*reader, 50000, 30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.last, -1);
    EXPECT_EQ(result.data, patternBytes(0, 100000));
    EXPECT_TRUE(log.contains("Cache: The connection test failed, so we're marking the stream as errored."));
    EXPECT_FALSE(requestsFor(server, "HEAD").empty());
    EXPECT_EQ(observer->errored.load(), 1);
    EXPECT_FALSE(reader->isBuffering());
    EXPECT_TRUE(waitUntil([&] {
        const auto events = observer->bufferingEvents();
        return !events.empty() && events.back() == false;
    }));
    // What arrived is still served after a seek back.
    ASSERT_TRUE(reader->seek(0));
    const ReadResult again = readToEnd(*reader, 50000, 10s);
    EXPECT_EQ(again.data, patternBytes(0, 100000));
    EXPECT_EQ(again.last, -1);
}

// An ended request's bytes are taken before a recovery replaces it, also
// those of a first block still short of 64 KiB (a server dripping a few
// bytes and breaking off): each recovery asks for the rest with a range.
TEST_F(CachingFileReaderTest, RecoveryResumesAfterWhatTheEndedRequestGave)
{
    auto reader = makeReader(cacheKey(185), "/_b/throttle=300,drop=30/bytes/1000000");
    reader->open(0);
    ASSERT_TRUE(waitUntil([&] { return requestsFor(server, "GET").size() >= 3; }, 20s));
    std::vector<std::string> ranges;
    for (const auto& get : requestsFor(server, "GET"))
        ranges.push_back(get.headers.count("range") ? get.headers.at("range") : "");
    ranges.resize(3);
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=30-", "bytes=60-"}));
    EXPECT_GE(reader->cachedLength(), 60u);
    reader->close();
    reader.reset();
    std::string where;
    const std::string onDisk = readFile(entryPath(185));
    EXPECT_GE(onDisk.size(), 60u);
    EXPECT_TRUE(matchesPattern(onDisk, 0, &where)) << where;
}

// The first answer announces more than it sends: the resumed request is
// answered 416 with the real length, which the reader takes; the entry is
// complete at that length.
TEST_F(CachingFileReaderTest, OverlongContentLengthEndsAtTheLengthOf416)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(186), "/_b/overlength=5000/bytes/300000");
    reader->setObserver(observer, "");
    reader->open(0);
    const ReadResult result = readToEnd(*reader, 65536, 30s);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.last, 0);
    EXPECT_EQ(result.data, patternBytes(0, 300000));
    EXPECT_EQ(reader->length(), 300000u);
    EXPECT_TRUE(waitUntil([&] { return observer->completed.load() == 1; }));
    EXPECT_EQ(observer->errored.load(), 0);
    EXPECT_TRUE(reader->isFullyCached());
    EXPECT_FALSE(reader->hasGivenUp());
    const auto gets = requestsFor(server, "GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].headers.at("range"), "bytes=300000-");
    reader.reset();
    EXPECT_EQ(readFile(entryPath(186)).size(), 300000u);
    const std::string sidecar = readFile(entryPath(186) + ".dat");
    ASSERT_EQ(sidecar.size(), sizeof(Sidecar));
    Sidecar record{};
    memcpy(&record, sidecar.data(), sizeof(record));
    EXPECT_EQ(record.size, 300000u);
    EXPECT_EQ(record.totalSize, 300000u);
}

// A body without a size that never ends: the entry holds the placeholder
// length and no more, what follows is streamed, and the observer learns
// that no complete entry comes of it.
TEST_F(CachingFileReaderTest, EndlessBodyWithoutSizeIsCachedUpToThePlaceholderOnly)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader(cacheKey(187), "/_b/endless/bytes/1000");
    reader->setObserver(observer, "");
    reader->open(0);
    constexpr size_t kPast = 3 * 1048576;
    const ReadResult result = readToEnd(*reader, 262144, 120s, INDETERMINATE_LENGTH_PLACEHOLDER + kPast);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.data.size(), INDETERMINATE_LENGTH_PLACEHOLDER + kPast);
    std::string where;
    EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
    EXPECT_TRUE(log.contains("Cache: A response without a size passed 104857600 bytes"));
    EXPECT_EQ(observer->errored.load(), 1);
    EXPECT_EQ(observer->completed.load(), 0);
    EXPECT_EQ(FileUtils::GetInfo(entryPath(187)).size, INDETERMINATE_LENGTH_PLACEHOLDER);
    reader.reset();
    EXPECT_EQ(FileUtils::GetInfo(entryPath(187)).size, INDETERMINATE_LENGTH_PLACEHOLDER);
}

TEST_F(CachingFileReaderTest, RestartWithAnObserverThatWantsNoBuffering)
{
    LogCapture log;
    auto observer = std::make_shared<RecordingObserver>();
    observer->enabled = false; // as the pre-cacher answers
    auto reader = makeReader(cacheKey(190), "/_b/throttle=2000000/bytes/600000");
    reader->setObserver(observer, "");
    // A seek while buffering (the reader starts so) re-arms the state: the
    // observer is asked and says no.
    ASSERT_TRUE(reader->seek(0));
    EXPECT_TRUE(log.contains("Cache: No buffering callback, won't go into buffering state."));
    reader->open(0);
    ReadResult head = readToEnd(*reader, 65536, 30s, 100000);
    EXPECT_EQ(head.data, patternBytes(0, 100000));
    reader->restart();
    EXPECT_EQ(reader->tell(), 0u);
    const ReadResult all = readToEnd(*reader, 65536, 30s);
    EXPECT_EQ(all.data, patternBytes(0, 600000));
    // Nothing was queued for it either.
    EXPECT_FALSE(waitUntil([&] { return !observer->bufferingEvents().empty(); }, 300ms));
}

namespace
{
void putAtom(std::string& file, size_t at, uint32_t size, const char* type)
{
    file[at] = static_cast<char>(size >> 24);
    file[at + 1] = static_cast<char>(size >> 16);
    file[at + 2] = static_cast<char>(size >> 8);
    file[at + 3] = static_cast<char>(size);
    memcpy(&file[at + 4], type, 4);
}

// ftyp (24 bytes), moov holding mvhd up to `udtaAt` and then a udta of
// udtaSize, then mdat to the end; the other bytes are the offset pattern.
std::string makeMovie(size_t total, size_t udtaAt, uint32_t udtaSize)
{
    std::string file = patternBytes(0, total);
    putAtom(file, 0, 24, "ftyp");
    const uint32_t moovSize = static_cast<uint32_t>(udtaAt + udtaSize - 24);
    putAtom(file, 24, moovSize, "moov");
    putAtom(file, 32, static_cast<uint32_t>(udtaAt - 32), "mvhd");
    putAtom(file, udtaAt, udtaSize, "udta");
    putAtom(file, 24 + moovSize, static_cast<uint32_t>(total - 24 - moovSize), "mdat");
    return file;
}
} // namespace

TEST(Mp4AtomParserTest, LargeUserDataBecomesFreeSpace)
{
    constexpr uint32_t kUnpatched = 0;
    struct Case
    {
        const char* name;
        uint32_t udtaSize;    // as made: the moov ends with the udta
        uint32_t claimedUdta; // the udta's size field patched to this
        uint32_t claimedMoov; // the moov's size field patched to this
        size_t block;
        uint64_t resourceLength; // 0: unknown
        size_t skipped;
        bool renamed;
    };
    const Case cases[] = {
        {"beyond the block", 300000, kUnpatched, kUnpatched, 65536, 400000, 300000 - (65536 - 5000), true},
        {"small", 60000, kUnpatched, kUnpatched, 65536, 400000, 0, false},
        {"inside the block", 70000, kUnpatched, kUnpatched, 100000, 400000, 0, true},
        // A claim is bounded by the moov that holds the atom...
        {"claims more than its moov", 300000, 100u << 20, kUnpatched, 65536, 400000, 305000 - 65536, true},
        {"claims 4 GiB", 300000, 0xFFFFFFFFu, kUnpatched, 65536, 400000, 305000 - 65536, true},
        {"a small atom claiming more than its moov", 60000, 100u << 20, kUnpatched, 65536, 400000, 0, false},
        // ... and by the resource.
        {"moov and udta claim past the resource", 300000, 0xFFFFFFFFu, 0xFFFFFFF0u, 65536, 400000, 400000 - 65536,
         true},
        {"claims past a short resource", 300000, 100u << 20, 0xFFFFFFF0u, 49000, 49000, 0, false},
        // Without a length nothing beyond the block is skipped.
        {"length unknown", 300000, kUnpatched, kUnpatched, 65536, 0, 0, false},
        {"length unknown, inside the block", 70000, kUnpatched, kUnpatched, 100000, 0, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string file = makeMovie(400000, 5000, c.udtaSize);
        if (c.claimedUdta != kUnpatched) putAtom(file, 5000, c.claimedUdta, "udta");
        if (c.claimedMoov != kUnpatched) putAtom(file, 24, c.claimedMoov, "moov");
        std::string block = file.substr(0, c.block);
        Mp4AtomParser parser(block.data(), block.size());
        EXPECT_EQ(parser.changeUserDataToFreeSpace(c.resourceLength), c.skipped);
        EXPECT_EQ(block.substr(5004, 4), c.renamed ? "free" : "udta");
        // Nothing else of the block changes.
        block.replace(5004, 4, "udta");
        EXPECT_EQ(block, file.substr(0, c.block));
    }
    // A child that claims more than its moov holds is not looked into
    // beyond the moov, and a size field below the header ends the walk.
    std::string file = makeMovie(400000, 5000, 300000);
    putAtom(file, 24, 5000 - 24, "moov"); // the udta now lies outside the moov
    Mp4AtomParser outside(file.data(), 65536);
    EXPECT_EQ(outside.changeUserDataToFreeSpace(400000), 0u);
    std::string broken(100, '\0');
    Mp4AtomParser empty(broken.data(), broken.size());
    EXPECT_TRUE(empty.atoms().empty());
}

TEST(CachingFileReaderMp4, SkipsLargeUserDataOnlyForMp4)
{
    ScopedHome home;
    TempDir root;
    const std::string movie = makeMovie(700000, 5000, 300000);
    writeFile(root.file("movie"), movie);
    FakeMediaServer server(root.path());
    ASSERT_TRUE(server.ok());
    DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    const char* containers[] = {"mp4", "flac"};
    unsigned n = 120;
    for (const char* container : containers)
    {
        SCOPED_TRACE(container);
        server.reset();
        auto part = std::make_shared<MediaPart>("/_b/throttle=400000/movie", 320, container, "aac", 44100, 2, true);
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, cacheKey(++n), part,
            std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)},
            0);
        reader->open(0);
        const ReadResult result = readToEnd(*reader, 65536, 30s);
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.data.size(), movie.size());
        EXPECT_TRUE(waitUntil([&] { return reader->isFullyCached(); }));
        const std::string onDisk = readFile(home.cacheDir() + "/" + cacheKey(n));
        EXPECT_EQ(onDisk, result.data);
        const auto gets = requestsFor(server, "GET");
        if (std::string(container) == "flac")
        {
            EXPECT_EQ(result.data, movie);
            // The download, and the range after its end that confirms the length.
            ASSERT_EQ(gets.size(), 2u);
            EXPECT_EQ(gets[1].headers.at("range"), "bytes=" + std::to_string(movie.size()) + "-");
            continue;
        }
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_EQ(gets[1].headers.at("range"), "bytes=305000-");
        // Before the atom, after it, and the atom: its type renamed, its
        // downloaded head kept, the rest zeros.
        EXPECT_EQ(result.data.substr(0, 5004), movie.substr(0, 5004));
        EXPECT_EQ(result.data.substr(5004, 4), "free");
        EXPECT_EQ(result.data.substr(305000), movie.substr(305000));
        size_t zerosFrom = 305000;
        while (zerosFrom > 5008 && result.data[zerosFrom - 1] == '\0') --zerosFrom;
        EXPECT_GE(zerosFrom, 65536u);
        EXPECT_LT(zerosFrom, 305000u);
        EXPECT_EQ(result.data.substr(5008, zerosFrom - 5008), movie.substr(5008, zerosFrom - 5008));
    }
}

namespace
{
uint32_t atomSize(const std::string& file, size_t at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(file.data() + at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Where the moov's udta starts and the moov ends, found by walking the
// file's atoms; 0 when there is none.
std::pair<size_t, size_t> userDataOf(const std::string& file)
{
    for (size_t at = 0; at + 8 <= file.size() && atomSize(file, at) >= 8; at += atomSize(file, at))
    {
        if (file.compare(at + 4, 4, "moov") != 0) continue;
        const size_t end = at + atomSize(file, at);
        for (size_t child = at + 8; child + 8 <= end && atomSize(file, child) >= 8; child += atomSize(file, child))
            if (file.compare(child + 4, 4, "udta") == 0) return {child, end};
    }
    return {0, 0};
}

struct Mp4Case
{
    const char* name;
    uint32_t claimedUdta; // the udta's size field patched to this; 0 leaves it
};

// A real AAC track in MP4 with its cover art in a large user-data atom at the
// end of the moov (ffmpeg writes it there), its size field patched the way
// a broken tagger leaves it, played through the fake media server.
class CachingFileReaderMp4File : public ::testing::TestWithParam<Mp4Case>
{
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        const std::string wav = dir->file("tone.wav"), cover = dir->file("cover.png"), m4a = dir->file("track.m4a");
        ok = runCommand("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 6 sine 440 2>/dev/null").exitCode == 0 &&
             // Random bytes as pixels: an image no encoder can shrink, the
             // same size on every machine (a generated noise pattern came
             // out a fifth of the size on some).
             runCommand("ffmpeg -v error -f rawvideo -pixel_format rgb24 -video_size 300x300 -i /dev/urandom "
                        "-frames:v 1 " + cover).exitCode == 0 &&
             runCommand("ffmpeg -v error -i " + wav + " -i " + cover +
                        " -map 0:a -map 1:v -c:a aac -b:a 128k -c:v copy -disposition:v attached_pic "
                        "-movflags +faststart " + m4a).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static TempDir* dir;
    static bool ok;
};

TempDir* CachingFileReaderMp4File::dir = nullptr;
bool CachingFileReaderMp4File::ok = false;
} // namespace

// The skip reaches no further than the moov that holds the atom: the whole
// track is decoded, as from the file itself, and the cache file is exactly
// the file's size with the atom's type renamed and its skipped tail zeros.
TEST_P(CachingFileReaderMp4File, ClaimedUserDataSizeIsBoundedAndTheWholeTrackPlays)
{
    ASSERT_TRUE(ok) << "could not make the MP4 file";
    ScopedHome home;
    DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    const Mp4Case& c = GetParam();
    std::string file = readFile(dir->file("track.m4a"));
    const auto [udta, moovEnd] = userDataOf(file);
    ASSERT_NE(udta, 0u);
    ASSERT_GT(moovEnd - udta, 65536u * 4 / 3) << "the cover art is too small to be skipped";
    ASSERT_GT(file.size(), moovEnd);
    if (c.claimedUdta != 0) putAtom(file, udta, c.claimedUdta, "udta");
    const std::string name = std::string(c.name) + ".m4a";
    writeFile(dir->file(name), file);

    const auto decodeAll = [](const std::shared_ptr<CachingFileReader>& reader) {
        BassStream decoder(reader, 0);
        const HSTREAM channel = decoder.open(0, 0);
        EXPECT_NE(channel, 0u);
        std::vector<float> samples = channel ? pullAll(channel) : std::vector<float>();
        decoder.close();
        if (channel) BASS_StreamFree(channel);
        reader->close();
        return samples;
    };
    auto localPart = std::make_shared<MediaPart>("file://" + dir->file(name), 128, "mp4", "aac", 44100, 2, true);
    const std::vector<float> expected = decodeAll(std::make_shared<CachingFileReader>(
        nullptr, cacheKey(300), localPart, std::vector<std::shared_ptr<NetworkConnection>>{}, 0));
    ASSERT_GT(expected.size(), 44100u * 2 * 5);

    FakeMediaServer server(dir->path());
    ASSERT_TRUE(server.ok());
    // Slow enough that the first block taken ends inside the atom.
    auto part = std::make_shared<MediaPart>("/_b/throttle=400000/" + name, 128, "mp4", "aac", 44100, 2, true);
    auto reader = std::make_shared<CachingFileReader>(
        nullptr, cacheKey(301), part,
        std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)},
        0);
    const std::vector<float> got = decodeAll(reader);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(firstDifference(got, expected), "");

    auto cached = std::make_shared<CachingFileReader>(
        nullptr, cacheKey(301), part,
        std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)},
        0);
    EXPECT_TRUE(cached->isFullyCached());
    const std::string onDisk = readFile(home.cacheDir() + "/" + cacheKey(301));
    ASSERT_EQ(onDisk.size(), file.size());
    EXPECT_EQ(onDisk.substr(0, udta + 4), file.substr(0, udta + 4));
    EXPECT_EQ(onDisk.substr(udta + 4, 4), "free");
    EXPECT_EQ(onDisk.substr(moovEnd), file.substr(moovEnd));
    const auto gets = requestsFor(server, "GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].headers.at("range"), "bytes=" + std::to_string(moovEnd) + "-");
}

INSTANTIATE_TEST_SUITE_P(UserData, CachingFileReaderMp4File,
                         ::testing::Values(Mp4Case{"AsWritten", 0}, Mp4Case{"Claims100MiB", 100u << 20},
                                           Mp4Case{"Claims4GiB", 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace
{
// The reader against a real static server (nginx) over TLS: a download, a
// resume with a range and a redirect, checked byte for byte.
class CachingFileReaderNginx : public ::testing::Test
{
protected:
    void SetUp() override
    {
        writeFile(root.file("part.bin"), patternBytes(0, kSize));
        nginx = std::make_unique<NginxServer>(root.path());
        ASSERT_TRUE(nginx->ok());
        NetworkRequest::SetCertPath(nginx->caPath());
        DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    }
    void TearDown() override { NetworkRequest::SetCertPath(""); }

    std::shared_ptr<CachingFileReader> makeReader(unsigned key, const std::string& endpoint)
    {
        auto part = std::make_shared<MediaPart>(endpoint, 320, "flac", "flac", 44100, 2, true);
        std::vector<std::shared_ptr<NetworkConnection>> connections{
            std::make_shared<NetworkConnection>(nginx->httpsUrl(), true, false)};
        return std::make_shared<CachingFileReader>(nullptr, cacheKey(key), part, connections, 0);
    }
    std::string entryPath(unsigned n) const { return home.cacheDir() + "/" + cacheKey(n); }

    static constexpr size_t kSize = 3000000;
    ScopedHome home;
    TempDir root;
    std::unique_ptr<NginxServer> nginx;
};
} // namespace

TEST_F(CachingFileReaderNginx, DownloadsResumesAndFollowsARedirect)
{
    struct Case
    {
        const char* name;
        unsigned key;
        size_t onDisk; // bytes of a partial entry before the reader opens
        bool redirect;
    };
    const Case cases[] = {
        {"fresh download", 1, 0, false},
        {"resume with a range", 2, 1048576, false},
        {"redirect", 3, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.onDisk != 0)
        {
            DiskCacheManager::getCachePath();
            // A partial entry whose sidecar vouches for its bytes.
            const uint64_t sidecar[5] = {2, c.onDisk, kSize, 0, 320};
            writeFile(entryPath(c.key), patternBytes(0, c.onDisk));
            writeFile(entryPath(c.key) + ".dat", std::string(reinterpret_cast<const char*>(sidecar), sizeof(sidecar)));
        }
        const std::string endpoint =
            c.redirect ? "/_redirect?to=" + nginx->httpsUrl() + "/part.bin" : std::string("/part.bin");
        LogCapture log;
        auto observer = std::make_shared<RecordingObserver>();
        auto reader = makeReader(c.key, endpoint);
        reader->setObserver(observer, "k");
        reader->open(0);
        const ReadResult result = readToEnd(*reader, 65536, 60s);
        ASSERT_FALSE(result.timedOut);
        std::string where;
        EXPECT_EQ(result.data.size(), kSize);
        EXPECT_TRUE(matchesPattern(result.data, 0, &where)) << where;
        EXPECT_TRUE(waitUntil([&] { return observer->completed.load() == 1; }));
        EXPECT_EQ(observer->errored.load(), 0);
        if (c.onDisk != 0)
        {
            EXPECT_TRUE(log.contains("Cache: Adjusted offset to " + std::to_string(c.onDisk) + " to compensate"));
        }
        if (c.redirect)
        {
            EXPECT_TRUE(log.contains("Cache: Network request got redirected to " + nginx->httpsUrl() + "/part.bin"));
        }
        reader.reset();
        EXPECT_EQ(readFile(entryPath(c.key)), patternBytes(0, kSize));
    }
}

// A redirect to a target the engine does not follow (another protocol, or
// from https down to http) is a fatal error of the reader: nothing of the
// target is read or cached.
TEST_F(CachingFileReaderNginx, RefusedRedirectTargetsAreFatal)
{
    writeFile(root.file("plain.bin"), "must not be cached");
    struct Case
    {
        const char* name;
        unsigned key;
        std::string target;
    };
    const Case cases[] = {
        {"file", 11, "file://" + root.file("plain.bin")},
        {"downgrade", 12, nginx->httpUrl() + "/plain.bin"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto observer = std::make_shared<RecordingObserver>();
        auto reader = makeReader(c.key, "/_redirect?to=" + c.target);
        reader->setObserver(observer, "k");
        reader->open(0);
        EXPECT_TRUE(waitUntil([&] { return observer->errored.load() == 1; }, 20s));
        EXPECT_TRUE(log.contains("Cache: Refusing the redirect to " + c.target));
        EXPECT_FALSE(log.contains("Cache: Network request got redirected"));
        EXPECT_EQ(observer->completed.load(), 0);
        // A decoder that opens the reader learns that nothing comes.
        EXPECT_EQ(reader->length(), 0u);
        const ReadResult result = readToEnd(*reader, 4096, 10s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.last, -1);
        reader.reset();
        EXPECT_EQ(readFile(entryPath(c.key)).find("must not"), std::string::npos);
    }
}

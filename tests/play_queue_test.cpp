// The play queue against the fake media server: the window it fetches
// around the current item, what it pre-caches from it and in which order,
// what stops and resumes that, what it never fetches, the answers it drops,
// the pre-cache a stream takes over and what the completion reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "CacheFixtures.h"
#include "CachingAudioStream.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "ItemFixtures.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "MediaServerFixture.h"
#include "NetworkConnection.h"
#include "PlayQueue.h"
#include "PlayQueueFixtures.h"
#include "Settings.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
struct NormalizeCase
{
    const char* name;
    std::string text;
    std::string expected;
};

class NormalizeIdentifierTest : public ::testing::TestWithParam<NormalizeCase>
{
};

TEST_P(NormalizeIdentifierTest, KeepsWhatFollowsTheLastSlash)
{
    EXPECT_EQ(PlayQueue::NormalizeIdentifier(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, NormalizeIdentifierTest,
                         ::testing::Values(NormalizeCase{"ThreeLevels", "a/b/c", "c"},
                                           NormalizeCase{"NoSlash", "server", "server"},
                                           NormalizeCase{"EndsInASlash", "a/b/", ""},
                                           NormalizeCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kSource = "server://fake-server/com.vantic.library";
constexpr const char* kQueuePath = "/playQueues/7";

using Entry = WindowEntry;

std::string windowJson(const std::vector<Entry>& entries)
{
    return playQueueWindowJson(entries);
}

std::string uuidOf(const std::string& ratingKey, const std::string& source = kSource)
{
    return MediaItem::ComputeMediaUuid(source, ratingKey);
}

// The cache-complete reports, kept apart from the fixture: a completion
// thread may report after the test has ended.
struct Reports
{
    std::mutex mutex; // guards list
    std::vector<std::pair<std::string, std::string>> list;

    std::vector<std::pair<std::string, std::string>> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

class PlayQueueTest : public MediaServerFixture
{
protected:
    void SetUp() override
    {
        MediaServerFixture::SetUp();
        DiskCacheManager::Get()->setSettings(m_settings);
        writeFile(root().file("slow.bin"), std::string(400000, 'x'));
        m_settings->networkType = NetworkType::WiFi;
        m_settings->cachingLimitWiFi = 2;
        m_settings->playerInfo->clientIdentifier("cid");
        m_settings->playerInfo->product("vantic-test");
        m_settings->playerInfo->version("v21");
        m_queue->setCacheCompleteCallback([reports = m_reports](const std::string& uuid, const std::string& path) {
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->list.emplace_back(uuid, path);
        });
    }

    void TearDown() override
    {
        // Pending refreshes then find no queue, and nothing downloads on.
        m_queue->clear();
    }

    // An item of the fake server that arrives slowly.
    std::shared_ptr<MediaItem> slowItem(const std::string& identifier)
    {
        return makeItem(identifier, "/_b/throttle=50000/slow.bin",
                        {std::make_shared<NetworkConnection>(server->url(0), true, false)}, "mp3", "mp3", 44100, 2, 320);
    }

    std::shared_ptr<MediaSource> source(const std::string& token,
                                        std::vector<std::shared_ptr<NetworkConnection>> connections = {}) const
    {
        if (connections.empty()) connections = {std::make_shared<NetworkConnection>(server->url(0), true, false)};
        return std::make_shared<MediaSource>(kSource, token, "1", connections);
    }

    // The queue at the path, the current item of the player's source, and a
    // refresh.
    void start(const std::string& current, const std::string& path = kQueuePath)
    {
        m_queue->set(source("queue-token"), path);
        m_queue->setCurrentItem(current, source("item-token"));
        m_queue->asyncRefresh();
    }

    // The range a finished download asks for from its end, so the server
    // confirms the length, fetches no media: the requests below leave it out.
    std::vector<LoggedRequest> mediaAndQueueRequests() const
    {
        std::vector<LoggedRequest> found;
        for (const LoggedRequest& r : server->requests())
            if (!r.pastEnd) found.push_back(r);
        return found;
    }

    std::vector<LoggedRequest> requestsFor(const std::string& path) const
    {
        std::vector<LoggedRequest> found;
        for (const LoggedRequest& r : mediaAndQueueRequests())
            if (r.path == path) found.push_back(r);
        return found;
    }

    std::vector<std::string> pathsRequested() const
    {
        std::vector<std::string> paths;
        for (const LoggedRequest& r : mediaAndQueueRequests()) paths.push_back(r.method + " " + r.path);
        return paths;
    }

    bool waitForLog(const LogCapture& log, const std::string& text, size_t times = 1,
                    std::chrono::milliseconds bound = 30s) const
    {
        return waitUntil([&] { return log.matching(text).size() >= times; }, bound);
    }

    ScopedHome m_home;
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    std::shared_ptr<PlayQueue> m_queue = std::make_shared<PlayQueue>(m_settings);
    std::shared_ptr<Reports> m_reports = std::make_shared<Reports>();
    RecordingStreamHandler m_handler;
};

// ---- The window and what is pre-cached from it ---------------------------------

struct WindowCase
{
    const char* name;
    int limit;
    const char* window;
    std::vector<std::string> downloads; // in order
};

class PlayQueueWindow : public PlayQueueTest, public ::testing::WithParamInterface<WindowCase>
{
};

// Window A-E, current B: one fetch of the window around B, then the items
// two and more after B, one at a time, up to the limit; C (right after B)
// is the player's to fetch.
TEST_P(PlayQueueWindow, FetchesTheWindowThenPreCachesFromTheSecondItemAfterTheCurrent)
{
    const WindowCase& c = GetParam();
    LogCapture log;
    m_settings->cachingLimitWiFi = c.limit;
    server->setPlayQueue(windowJson({{"1", "/bytes/100000"},
                                     {"2", "/bytes/200000"},
                                     {"3", "/bytes/300000"},
                                     {"4", "/bytes/400000"},
                                     {"5", "/bytes/500000"}}));
    start("2");
    const std::string done = "PQCache: We have " + std::to_string(c.downloads.size()) + " items successfully";
    ASSERT_TRUE(waitForLog(log, done));

    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].query, std::string("window=") + c.window +
                                    "&center=2&X-Orvo-Client-Identifier=cid&X-Orvo-Device=&X-Orvo-Device-Name="
                                    "&X-Orvo-Platform=&X-Orvo-Platform-Version=&X-Orvo-Product=vantic-test"
                                    "&X-Orvo-Token=queue-token&X-Orvo-Version=v21");
    EXPECT_EQ(fetches[0].headers.at("accept"), "application/json");
    EXPECT_EQ(fetches[0].headers.at("user-agent"), "VANTIC/2.1");

    std::vector<std::string> parts;
    for (const LoggedRequest& r : mediaAndQueueRequests())
    {
        if (r.path == kQueuePath) continue;
        parts.push_back(r.path);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.query.rfind("download=1&X-Orvo-Client-Identifier=cid&", 0), 0u) << r.query;
        EXPECT_NE(r.query.find("&X-Orvo-Token=item-token&"), std::string::npos) << r.query;
    }
    EXPECT_EQ(parts, c.downloads);

    // Each reported complete with its file, which holds the whole part.
    const auto reports = m_reports->copy();
    ASSERT_EQ(reports.size(), c.downloads.size());
    for (size_t i = 0; i < reports.size(); ++i)
    {
        const std::string id = std::to_string(4 + i);
        EXPECT_EQ(reports[i].first, uuidOf(id));
        const std::string data = readFile(reports[i].second);
        EXPECT_EQ(data.size(), std::stoul(id) * 100000);
        EXPECT_TRUE(matchesPattern(data, 0)) << id;
        std::string path;
        EXPECT_TRUE(m_queue->resolveCachedItemPath(uuidOf(id), path));
        EXPECT_EQ(path, reports[i].second);
    }
    std::string path;
    EXPECT_FALSE(m_queue->resolveCachedItemPath(uuidOf("3"), path));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PlayQueueWindow,
    ::testing::Values(WindowCase{"Two", 2, "3", {"/bytes/400000", "/bytes/500000"}},
                      WindowCase{"One", 1, "2", {"/bytes/400000"}}, WindowCase{"None", 0, "1", {}},
                      WindowCase{"Negative", -4, "1", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Refresh requests within a second make one fetch, by the last of them.
TEST_F(PlayQueueTest, RefreshesWithinASecondMakeOneFetch)
{
    LogCapture log;
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}}));
    for (int i = 0; i < 3; ++i)
    {
        m_queue->set(source("queue-token-" + std::to_string(i)), kQueuePath);
        m_queue->asyncRefresh();
    }
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 1 items"));
    ASSERT_TRUE(waitForLog(log, "PQCache: Ignoring refresh as a newer one came in.", 2));
    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_NE(fetches[0].query.find("X-Orvo-Token=queue-token-2"), std::string::npos);
}

// The centre is URL-encoded, and a path that has a query already goes on
// with "&".
TEST_F(PlayQueueTest, TheCentreIsEncodedAndJoinsAPathsOwnQuery)
{
    LogCapture log;
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}}));
    m_queue->set(source("queue-token"), "/playQueues/7?own=1");
    m_queue->setCurrentItem("a b&c=d/e", source("item-token"));
    m_queue->asyncRefresh();
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 1 items"));
    const auto fetches = requestsFor("/playQueues/7");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].query.rfind("own=1&window=3&center=a%20b%26c%3Dd%2Fe&X-Orvo-", 0), 0u) << fetches[0].query;
}

// A slow answer that arrives after the answer of a later refresh does not
// replace the newer window.
TEST_F(PlayQueueTest, AnAnswerOlderThanTheAppliedOneIsDropped)
{
    LogCapture log;
    const std::string path = "/_b/stallfirst=6000/playQueues/8";
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}}));
    start("1", path);
    ASSERT_TRUE(waitUntil([&] { return requestsFor(path).size() == 1; }, 20s));
    // The first answer is taken; the second request gets the newer window.
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}, {"7", "/bytes/1000"}, {"8", "/bytes/1000"}}));
    m_queue->asyncRefresh();
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 3 items"));
    ASSERT_TRUE(waitForLog(log, "PQCache: Dropping the answer of an older refresh (1, now at 2)."));
    EXPECT_TRUE(log.matching("PQCache: Parsed 2 items").empty());
    std::vector<std::string> ids;
    for (const auto& item : m_queue->items()) ids.push_back(item->identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "7", "8"}));
}

// Cellular stops a running pre-cache; Wi-Fi starts it again where the disk
// entry ends, with a range request.
TEST_F(PlayQueueTest, CellularStopsThePreCacheAndWiFiResumesItWithARange)
{
    LogCapture log;
    m_settings->cachingLimitWiFi = 1;
    const std::string slow = "/_b/throttle=300000/bytes/3000000";
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", slow}}));
    start("1");
    ASSERT_TRUE(waitUntil([&] { return m_queue->precacheReader() != nullptr; }, 20s));
    const std::string file = m_queue->precacheReader()->path();
    // Past the first MiB, which the sidecar then vouches for.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 1300000; },
                          30s));
    std::string cachedPath;
    EXPECT_FALSE(m_queue->resolveCachedItemPath(uuidOf("3"), cachedPath)) << "the uuid being pre-cached";

    m_settings->networkType = NetworkType::Cellular;
    m_queue->onNetworkSwitch();
    EXPECT_TRUE(log.contains("PQCache: Stopping a caching operation."));
    EXPECT_FALSE(m_queue->precacheReader());
    ASSERT_EQ(requestsFor(slow).size(), 1u);

    uint64_t vouched = 0;
    {
        const std::string sidecar = readFile(file + ".dat");
        ASSERT_EQ(sidecar.size(), 40u);
        memcpy(&vouched, sidecar.data() + 8, sizeof(vouched));
    }
    ASSERT_GE(vouched, 1048576u);

    m_settings->networkType = NetworkType::WiFi;
    m_queue->onNetworkSwitch();
    ASSERT_TRUE(waitUntil([&] { return m_reports->copy().size() == 1; }, 60s));
    const auto requests = requestsFor(slow);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("range"), 0u);
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=" + std::to_string(vouched) + "-");
    const std::string data = readFile(m_reports->copy()[0].second);
    EXPECT_EQ(data.size(), 3000000u);
    EXPECT_TRUE(matchesPattern(data, 0));
}

// ---- What is never fetched -----------------------------------------------------------

// An item of another server whose URI ends like the known one's gets no
// token of it; a full URL (even to the server's own address) and a local
// file are neither fetched nor looked up, and nothing is written beside the
// local file. The walk goes on past them.
TEST_F(PlayQueueTest, OnlyPartsOnTheServerOfAKnownSourceArePreCached)
{
    LogCapture log;
    m_settings->cachingLimitWiFi = 4;
    TempDir local;
    const std::string localFile = local.file("own.mp3");
    writeFile(localFile, patternBytes(0, 5000));
    const std::string absolute = server->url(1) + "/bytes/4000";
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"},
                                     {"2", "/bytes/1000"},
                                     {"3", "/bytes/3000", "server://elsewhere/com.vantic.library"},
                                     {"4", absolute},
                                     {"5", "file://" + localFile},
                                     {"6", "/bytes/6000"}}));
    start("1");
    ASSERT_TRUE(waitForLog(log, "PQCache: We have 1 items successfully precached after current."));

    EXPECT_EQ(pathsRequested(), (std::vector<std::string>{"GET /playQueues/7", "GET /bytes/6000"}));
    EXPECT_TRUE(log.contains("PQCache: Couldn't find source server://elsewhere/com.vantic.library, or already completed."));
    EXPECT_TRUE(log.contains("PQCache: Skipping 4, whose part is not on the server."));
    EXPECT_TRUE(log.contains("PQCache: Skipping 5, whose part is not on the server."));

    std::string path;
    EXPECT_FALSE(m_queue->resolveCachedItemPath(uuidOf("5"), path));
    EXPECT_FALSE(m_queue->resolveCachedItemPath(uuidOf("4"), path));
    EXPECT_TRUE(m_queue->resolveCachedItemPath(uuidOf("6"), path));
    EXPECT_EQ(std::vector<std::string>{}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(local.path()))
            if (entry.path().filename() != "own.mp3") names.push_back(entry.path().filename());
        return names;
    }());
    EXPECT_EQ(readFile(localFile), patternBytes(0, 5000));
    const std::vector<std::pair<std::string, std::string>> unfetched = {
        {"3", "server://elsewhere/com.vantic.library"}, {"4", kSource}, {"5", kSource}};
    for (const auto& [id, itemSource] : unfetched)
        EXPECT_FALSE(std::filesystem::exists(m_home.cacheDir() + "/" + uuidOf(id, itemSource))) << id;
}

// ---- Failing servers ---------------------------------------------------------------------

// A server that fails the queue leaves an empty mirror and nothing fetched.
TEST_F(PlayQueueTest, AFailingServerLeavesAnEmptyMirror)
{
    LogCapture log;
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/1000"}}));
    start("1", "/_b/status=500/playQueues/7");
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 0 items"));
    EXPECT_TRUE(log.contains("PQCache: Received no data."));
    EXPECT_EQ(pathsRequested(), std::vector<std::string>{"GET /_b/status=500/playQueues/7"});
    EXPECT_TRUE(m_queue->items().empty());
}

// With the first connection refused, the connection test finds the one that
// answers, and the window comes from there.
TEST_F(PlayQueueTest, TheConnectionTestFindsAConnectionThatAnswers)
{
    LogCapture log;
    server->setPlayQueue(windowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}}));
    const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    m_queue->set(source("queue-token", {std::make_shared<NetworkConnection>(refused, true, false),
                                        std::make_shared<NetworkConnection>(server->url(1), false, false)}),
                 kQueuePath);
    m_queue->setCurrentItem("1", source("item-token"));
    m_queue->asyncRefresh();
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 2 items", 1, 60s));
    EXPECT_TRUE(log.contains("Connection Tester: success for " + server->url(1) + "!"));
    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].method, "HEAD");
    EXPECT_EQ(fetches[1].method, "GET");
    EXPECT_EQ(fetches[1].address, "127.0.0.2");
}

// ---- Answers that are not a window ---------------------------------------------------------

struct AnswerCase
{
    const char* name;
    std::string body;
    const char* logLine;
};

class PlayQueueAnswer : public PlayQueueTest, public ::testing::WithParamInterface<AnswerCase>
{
};

// Each gives a clear log line and an empty mirror, and nothing is fetched.
TEST_P(PlayQueueAnswer, GivesALogLineAndNoItems)
{
    LogCapture log;
    const std::string name = std::string("answer-") + GetParam().name + ".json";
    writeFile(root().file(name), GetParam().body);
    start("1", "/" + name);
    ASSERT_TRUE(waitForLog(log, "PQCache: Parsed 0 items"));
    EXPECT_TRUE(log.contains(GetParam().logLine));
    EXPECT_EQ(pathsRequested(), std::vector<std::string>{"GET /" + name});
    EXPECT_TRUE(m_queue->items().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PlayQueueAnswer,
    ::testing::Values(
        AnswerCase{"NotJson", "<html>Bad Gateway</html>", "PQCache: Unable to parse play queue (24 bytes)."},
        AnswerCase{"TenMegabytesOfNoJson", std::string(10 * 1024 * 1024, 'x'),
                   "PQCache: Unable to parse play queue (10485760 bytes)."},
        AnswerCase{"DeepNesting", std::string(1000000, '['), "PQCache: Unable to parse play queue (1000000 bytes)."},
        AnswerCase{"ContainerNotAnObject", R"({"MediaContainer":"1,2,3"})",
                   "PQCache: The play queue has no \"MediaContainer\" object, so no items."}),
    [](const auto& info) { return std::string(info.param.name); });

// A ten-megabyte window is read whole, and the id 2^63 is an item id like
// any other.
TEST_F(PlayQueueTest, ATenMegabyteWindowAndAnIdOfTwoToThe63AreRead)
{
    LogCapture log;
    m_settings->cachingLimitWiFi = 1;
    std::string json = windowJson({{"9223372036854775808", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/3000"}});
    json.insert(1, R"("padding":")" + std::string(10 * 1024 * 1024, 'p') + R"(",)");
    writeFile(root().file("large.json"), json);
    start("9223372036854775808", "/large.json");
    ASSERT_TRUE(waitForLog(log, "PQCache: We have 1 items successfully precached after current."));
    EXPECT_TRUE(log.contains("PQCache: Parsed play queue from JSON (" + std::to_string(json.size()) + " bytes)."));
    EXPECT_TRUE(log.contains("PQCache: Found current item."));
    EXPECT_EQ(requestsFor("/bytes/3000").size(), 1u);
}

// ---- Completion ---------------------------------------------------------------------------

// A pre-cache that fails is not reported complete, not tried again, and the
// next item follows.
TEST_F(PlayQueueTest, AFailedPreCacheIsNotReportedAndTheNextFollows)
{
    LogCapture log;
    const std::string missing = "/_b/status=404/bytes/3000";
    server->setPlayQueue(
        windowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", missing}, {"4", "/bytes/4000"}}));
    start("1");
    ASSERT_TRUE(waitForLog(log, "PQCache: We have 2 items successfully precached after current."));
    const auto reports = m_reports->copy();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, uuidOf("4"));
    std::string path;
    EXPECT_FALSE(m_queue->resolveCachedItemPath(uuidOf("3"), path));
    // Another look starts nothing more.
    m_queue->setItemActive("x", true);
    m_queue->setItemActive("x", false);
    ASSERT_TRUE(waitForLog(log, "PQCache: We have 2 items successfully precached after current.", 2));
    size_t gets = 0;
    for (const auto& r : requestsFor(missing)) gets += r.method == "GET";
    EXPECT_EQ(gets, 1u);
}

// ---- The player's downloads and the hand-over ------------------------------------------

// The running pre-cache goes to a stream of its media uuid, once; a stream
// of another uuid gets nothing, and the pre-cache runs on.
TEST_F(PlayQueueTest, ARunningPreCacheIsHandedOverOnceToAStreamOfItsUuid)
{
    LogCapture log;
    const auto item = slowItem("p");
    m_queue->precache(item->source, item, item->parts.front());
    const std::shared_ptr<CachingFileReader> reader = m_queue->precacheReader();
    ASSERT_TRUE(reader);

    const auto other = std::make_shared<CachingAudioStream>(m_settings, &m_handler, slowItem("other-uuid"));
    EXPECT_EQ(m_queue->attachToStream(other, "another uuid"), nullptr);
    EXPECT_EQ(m_queue->precacheReader(), reader);

    const auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), reader);
    EXPECT_EQ(reader->stream(), stream);
    EXPECT_FALSE(m_queue->precacheReader());
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), nullptr);
    EXPECT_TRUE(log.contains("PQCache: Well hey, the in-progress pre-cache was called up for service."));
    reader->close();
}

// The player's own downloads come first: an active item stops the
// pre-cache; clearing the queue and switching the network stop it too.
TEST_F(PlayQueueTest, ThePlayersDownloadsAClearAndANetworkSwitchStopThePreCache)
{
    for (int way = 0; way < 3; ++way)
    {
        const auto item = slowItem("p" + std::to_string(way));
        m_queue->precache(item->source, item, item->parts.front());
        const std::shared_ptr<CachingFileReader> reader = m_queue->precacheReader();
        ASSERT_TRUE(reader);
        if (way == 0) m_queue->setItemActive("playing", true);
        if (way == 1) m_queue->clear();
        if (way == 2)
        {
            m_settings->networkType = NetworkType::Cellular;
            m_queue->onNetworkSwitch();
        }
        EXPECT_FALSE(m_queue->precacheReader()) << way;
        EXPECT_TRUE(reader->isAborted()) << way;
        m_queue->setItemActive("playing", false);
    }
    EXPECT_TRUE(m_queue->activeItems().empty());
}

// Activity is counted per identifier (the same item may be queued twice),
// and a stream counts once however often the end of its download is told.
TEST_F(PlayQueueTest, ActiveItemsCountPerIdentifierAndEachStreamOnce)
{
    m_queue->setItemActive("x", true);
    m_queue->setItemActive("x", true);
    m_queue->setItemActive("x", false);
    EXPECT_EQ(m_queue->activeItems(), (std::map<std::string, int>{{"x", 1}}));
    m_queue->setItemActive("x", false);
    EXPECT_TRUE(m_queue->activeItems().empty());

    const auto first = std::make_shared<CachingAudioStream>(m_settings, &m_handler, slowItem("y"));
    const auto second = std::make_shared<CachingAudioStream>(m_settings, &m_handler, slowItem("y"));
    m_queue->setStreamActive(first, true);
    m_queue->setStreamActive(second, true);
    m_queue->setStreamActive(first, false);
    m_queue->setStreamActive(first, false); // caching completed, then removed
    EXPECT_EQ(m_queue->activeItems(), (std::map<std::string, int>{{"y", 1}}));
    m_queue->setStreamActive(second, false);
    EXPECT_TRUE(m_queue->activeItems().empty());
}

// The count of downloads each activity line gives, kept as the activity
// changes, against the activity itself, through mixes of gains and losses
// (a loss of an identifier that is not active changes nothing).
struct ActivityCase
{
    const char* name;
    std::vector<std::pair<std::string, bool>> steps;
    std::map<std::string, int> active;
    int remaining;
};

class PlayQueueActivity : public PlayQueueTest, public ::testing::WithParamInterface<ActivityCase>
{
};

TEST_P(PlayQueueActivity, TheLoggedCountFollowsTheActiveItems)
{
    LogCapture log;
    for (const auto& [identifier, active] : GetParam().steps) m_queue->setItemActive(identifier, active);
    EXPECT_EQ(m_queue->activeItems(), GetParam().active);
    const auto lines = log.matching("PQCache: Set item ");
    ASSERT_EQ(lines.size(), GetParam().steps.size());
    const auto& [identifier, active] = GetParam().steps.back();
    EXPECT_EQ(lines.back().message, "PQCache: Set item " + identifier + " active to " + std::to_string(active ? 1 : 0) +
                                     ", " + std::to_string(GetParam().remaining) + " active remaining.");
    for (const auto& [id, count] : GetParam().active)
        for (int i = 0; i < count; ++i) m_queue->setItemActive(id, false);
    EXPECT_TRUE(m_queue->activeItems().empty());
    EXPECT_TRUE(log.contains("active to 0, 0 active remaining."));
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, PlayQueueActivity,
    ::testing::Values(ActivityCase{"OneIdentifierTwice", {{"x", true}, {"x", true}, {"x", false}}, {{"x", 1}}, 1},
                      ActivityCase{"LossOfAnUnknownOne", {{"x", true}, {"y", false}}, {{"x", 1}}, 1},
                      ActivityCase{"LostTwice", {{"x", true}, {"x", false}, {"x", false}, {"y", true}}, {{"y", 1}}, 1},
                      ActivityCase{"Interleaved",
                                   {{"a", true}, {"b", true}, {"a", true}, {"c", false}, {"b", false}, {"c", true},
                                    {"a", true}},
                                   {{"a", 3}, {"c", 1}},
                                   4}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream of the uuid being pre-cached keeps the pre-cache running for it
// to take over; the stream of another item stops it as before, and so does
// the first stream when it goes without taking it.
TEST_F(PlayQueueTest, AStreamOfThePreCachedUuidKeepsThePreCacheForItself)
{
    const auto item = slowItem("p");
    m_queue->precache(item->source, item, item->parts.front());
    const std::shared_ptr<CachingFileReader> reader = m_queue->precacheReader();
    const auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
    m_queue->setStreamActive(stream, true);
    EXPECT_EQ(m_queue->precacheReader(), reader);
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), reader);
    reader->close();

    const auto again = slowItem("q");
    m_queue->precache(again->source, again, again->parts.front());
    const auto keeper = std::make_shared<CachingAudioStream>(m_settings, &m_handler, again);
    const auto other = std::make_shared<CachingAudioStream>(m_settings, &m_handler, slowItem("r"));
    m_queue->setStreamActive(keeper, true);
    m_queue->setStreamActive(other, true);
    ASSERT_TRUE(m_queue->precacheReader());
    m_queue->setStreamActive(keeper, false);
    EXPECT_FALSE(m_queue->precacheReader()) << "the other stream still downloads";
    m_queue->setStreamActive(stream, false);
    m_queue->setStreamActive(other, false);
}

// A pre-cache that completed just before its hand-over still tells the
// stream that took it, whether or not the play queue heard of it first.
TEST_F(PlayQueueTest, AStreamTakingOverACompletedPreCacheHearsOfTheCompletion)
{
    const auto item = makeItem("c", "/bytes/20000", {std::make_shared<NetworkConnection>(server->url(0), true, false)},
                               "mp3", "mp3", 44100, 2, 320);
    const auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
    std::shared_ptr<CachingFileReader> handed;
    {
        // The completion thread waits for the lock meanwhile.
        LockGuard lock(m_queue->mutex());
        m_queue->precache(item->source, item, item->parts.front());
        const auto reader = m_queue->precacheReader();
        ASSERT_TRUE(waitUntil([&] { return reader->isFullyCached(); }, 20s));
        handed = m_queue->attachToStream(stream, item->uuid);
        ASSERT_EQ(handed, reader);
        handed->setObserver(stream, "");
    }
    EXPECT_TRUE(stream->isCachingCompleted());
    EXPECT_EQ(m_handler.completed(), std::vector<std::string>{"c"});
    handed->close();
}

// The completion of a pre-cache that was stopped before its report ran
// records its key alone: the pre-cache that runs by then goes on, and no
// path (certainly not the other's) is reported.
TEST_F(PlayQueueTest, ALateCompletionLeavesTheNextPreCacheAlone)
{
    const auto connections = std::vector<std::shared_ptr<NetworkConnection>>{
        std::make_shared<NetworkConnection>(server->url(0), true, false)};
    const auto quick = makeItem("quick", "/bytes/20000", connections, "mp3", "mp3", 44100, 2, 320);
    const auto slow = slowItem("slow");
    {
        LockGuard lock(m_queue->mutex());
        m_queue->precache(quick->source, quick, quick->parts.front());
        const auto reader = m_queue->precacheReader();
        ASSERT_TRUE(waitUntil([&] { return reader->isFullyCached(); }, 20s));
        m_queue->stopWorking();
        m_queue->precache(slow->source, slow, slow->parts.front());
    }
    const auto running = m_queue->precacheReader();
    ASSERT_TRUE(waitUntil([&] { return m_queue->completedItems().count(quick->uuid) == 1; }, 20s));
    EXPECT_EQ(m_queue->precacheReader(), running);
    EXPECT_FALSE(running->isAborted());
    EXPECT_TRUE(m_reports->copy().empty());
}

// A pre-cache whose download failed is not handed over: the stream makes a
// reader of its own.
TEST_F(PlayQueueTest, AFailedPreCacheIsNotHandedOver)
{
    LogCapture log;
    const auto item = makeItem("f", "/_b/status=404/bytes/20000",
                               {std::make_shared<NetworkConnection>(server->url(0), true, false)}, "mp3", "mp3", 44100,
                               2, 320);
    const auto stream = std::make_shared<CachingAudioStream>(m_settings, &m_handler, item);
    LockGuard lock(m_queue->mutex());
    m_queue->precache(item->source, item, item->parts.front());
    const auto reader = m_queue->precacheReader();
    ASSERT_TRUE(waitUntil([&] { return reader->hasGivenUp(); }, 20s));
    EXPECT_EQ(m_queue->attachToStream(stream, item->uuid), nullptr);
    EXPECT_FALSE(m_queue->precacheReader());
    EXPECT_TRUE(reader->isAborted());
    EXPECT_TRUE(log.contains("PQCache: The pre-cache called up for service had failed; it is not handed over."));
}

// The first current item after start is no change; a later different one is.
TEST_F(PlayQueueTest, TheCurrentItemAndTheSourcesItBrings)
{
    LogCapture log;
    auto source = std::make_shared<MediaSource>("server://host/abc", "token", "1",
                                                std::vector<std::shared_ptr<NetworkConnection>>{});
    m_queue->setCurrentItem("1", source);
    EXPECT_FALSE(log.contains("PQCache: Setting current item to"));
    m_queue->setCurrentItem("1", source);
    EXPECT_FALSE(log.contains("PQCache: Setting current item to"));
    m_queue->setCurrentItem("2", source);
    EXPECT_TRUE(log.contains("PQCache: Setting current item to 2."));
    EXPECT_EQ(m_queue->currentItem(), "2");

    // The same source and path again changes nothing.
    m_queue->set(source, "/playQueues/1");
    m_queue->set(source, "/playQueues/1");
    EXPECT_EQ(log.matching("PQCache: Setting play queue to").size(), 1u);
}
} // namespace

// The play-queue and network exports as a host drives them, through dlopen
// of the built library, against the fake media server on loopback: the
// window fetched around the playing item, what is pre-cached from it by
// network type and limit, the pre-cache the playing stream takes over, what
// is never fetched, and answers and arguments that are not what they should
// be. Each test runs in a process of its own, on the capture device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "EngineFixtures.h"
#include "MediaItem.h"
#include "PlayQueueFixtures.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr const char* kSource = "server://fake-server/com.vantic.library";
constexpr const char* kQueuePath = "/playQueues/7";
const std::vector<ChannelSignal> kCounter{ChannelSignal::counter(), ChannelSignal::counter()};

std::string uuidOf(const std::string& ratingKey, const std::string& source = kSource)
{
    return MediaItem::ComputeMediaUuid(source, ratingKey);
}

bool playing(const StateDoc& s, const std::string& identifier)
{
    return s.valid && s.identifier == identifier && s.state == "playing";
}

std::string doneLine(size_t items)
{
    return "PQCache: We have " + std::to_string(items) + " items successfully precached after current.";
}

class EnginePlayQueue : public EngineTest
{
protected:
    // The server (in the test's own process) and the engine on Wi-Fi with
    // the caching limit, before any play queue is set.
    void startWithServer(int wifiLimit)
    {
        server = std::make_unique<FakeMediaServer>(served.path());
        ASSERT_TRUE(server->ok());
        start();
        vantic.set_player_info(
            R"({"clientIdentifier":"cid","product":"vantic-test","version":"v21","platform":"Linux"})");
        vantic.on_network_changed(2);
        vantic.set_caching_limit_wifi(wifiLimit);
    }

    std::string connectionsJson(const std::string& url, bool local = true) const
    {
        return R"([{"uri":")" + url + R"(","local":)" + (local ? "true" : "false") + "}]";
    }

    // A queue item of the server's source whose part is on the server,
    // as a host writes it.
    std::string serverItemJson(const std::string& id, const std::string& part, const std::string& container,
                               const std::string& codec) const
    {
        return R"({"identifier":")" + id + R"(","source":")" + kSource +
               R"(","token":"item-token","sourceVersion":"1","ratingKey":")" + id + R"(","key":"/library/metadata/)" +
               id + R"(","connections":)" + connectionsJson(server->url(0)) + R"(,"parts":[{"endpoint":")" + part +
               R"(","container":")" + container + R"(","codec":")" + codec +
               R"(","sampleRate":48000,"channels":2,"bitrate":1411}]})";
    }

    // Item `id` of the server, a FLAC track of the seconds, queued and
    // played until it is current.
    void playServerTrack(const std::string& id, double seconds)
    {
        writeTrack(served, id + ".flac", kCounter, seconds, kDeviceRate);
        vantic.enqueue(serverItemJson(id, "/" + id + ".flac", "flac", "flac").c_str());
        ASSERT_TRUE(waitState([&](const StateDoc& s) { return s.identifier == id && s.state == "playing"; }))
            << stateText();
    }

    void setQueue(const std::string& path = kQueuePath, const std::string& token = "queue-token",
                  const char* connections = nullptr) const
    {
        const std::string list = connectionsJson(server->url(0));
        vantic.set_play_queue(kSource, "1", path.c_str(), token.c_str(), connections ? connections : list.c_str());
    }

    std::vector<LoggedRequest> requestsFor(const std::string& path) const
    {
        std::vector<LoggedRequest> found;
        for (const LoggedRequest& r : server->requests())
            if (r.path == path && !r.pastEnd) found.push_back(r);
        return found;
    }

    // Every request but those of the tracks the player plays itself (and
    // the ranges from a track's end that confirm its length).
    std::vector<std::string> requestedBesides(const std::vector<std::string>& playerPaths) const
    {
        std::vector<std::string> paths;
        for (const LoggedRequest& r : server->requests())
            if (!r.pastEnd && std::find(playerPaths.begin(), playerPaths.end(), r.path) == playerPaths.end())
                paths.push_back(r.method + " " + r.path);
        return paths;
    }

    bool waitLog(const std::string& text, std::chrono::milliseconds bound = 30s) const
    {
        return host.waitLog(text, bound).has_value();
    }

    TempDir served;
    std::unique_ptr<FakeMediaServer> server;
};

// ---- The window and what is pre-cached from it -----------------------------------

struct WindowRow
{
    const char* name;
    int limit;
    const char* window;
    std::vector<std::string> downloads; // in order
};

class EnginePlayQueueWindow : public EnginePlayQueue, public ::testing::WithParamInterface<WindowRow>
{
};

// Window A-E, B playing: one GET of the window around B with the client's
// keys in order, then the items two and more after B, one at a time, up to
// the limit, each downloaded whole into the disk cache.
TEST_P(EnginePlayQueueWindow, FetchesTheWindowThenPreCachesUpToTheLimit)
{
    ENGINE_TEST_HERE();
    const WindowRow& row = GetParam();
    startWithServer(row.limit);
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/100000"},
                                              {"2", "/bytes/200000"},
                                              {"3", "/bytes/300000"},
                                              {"4", "/bytes/400000"},
                                              {"5", "/bytes/500000"}}));
    playServerTrack("2", 20.0);
    setQueue();
    ASSERT_TRUE(waitLog(doneLine(row.downloads.size())));

    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].query, std::string("window=") + row.window +
                                    "&center=2&X-Orvo-Client-Identifier=cid&X-Orvo-Device=&X-Orvo-Device-Name="
                                    "&X-Orvo-Platform=Linux&X-Orvo-Platform-Version=&X-Orvo-Product=vantic-test"
                                    "&X-Orvo-Token=queue-token&X-Orvo-Version=v21");
    EXPECT_EQ(fetches[0].headers.at("accept"), "application/json");
    EXPECT_EQ(fetches[0].headers.at("user-agent"), "VANTIC/2.1");

    std::vector<std::string> downloads;
    for (const LoggedRequest& r : server->requests())
    {
        if (r.path == kQueuePath || r.path == "/2.flac" || r.pastEnd) continue;
        downloads.push_back(r.path);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.query.rfind("download=1&X-Orvo-Client-Identifier=cid&", 0), 0u) << r.query;
        EXPECT_NE(r.query.find("&X-Orvo-Token=item-token&"), std::string::npos) << r.query;
    }
    EXPECT_EQ(downloads, row.downloads);
    for (const std::string& path : row.downloads)
    {
        const std::string id = path.substr(std::strlen("/bytes/"), 1);
        const std::string data = readFile(home->cacheDir() + "/" + uuidOf(id));
        EXPECT_EQ(data.size(), std::stoul(id) * 100000) << id;
        EXPECT_TRUE(matchesPattern(data, 0)) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(home->cacheDir() + "/" + uuidOf("3")));
    EXPECT_TRUE(playing(stateNow(), "2")) << stateText();
}

INSTANTIATE_TEST_SUITE_P(Limits, EnginePlayQueueWindow,
                         ::testing::Values(WindowRow{"Two", 2, "3", {"/bytes/400000", "/bytes/500000"}},
                                           WindowRow{"None", 0, "1", {}}, WindowRow{"Negative", -3, "1", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three play-queue sets within a second make one fetch, with the last token.
TEST_F(EnginePlayQueue, SetsWithinASecondMakeOneFetch)
{
    ENGINE_TEST_HERE();
    startWithServer(2);
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}}));
    playServerTrack("1", 20.0);
    for (int i = 0; i < 3; ++i) setQueue(kQueuePath, "queue-token-" + std::to_string(i));
    ASSERT_TRUE(waitLog("PQCache: Parsed 1 items"));
    // Nothing fetches after the last refresh's second is out.
    ASSERT_TRUE(waitUntil([&] { return host.logsWith("PQCache: Ignoring refresh as a newer one came in.").size() >= 2; },
                          10s));
    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_NE(fetches[0].query.find("X-Orvo-Token=queue-token-2&"), std::string::npos) << fetches[0].query;
}

// Cellular stops the running pre-cache with its log line; Wi-Fi starts it
// again where the disk entry ends, with a range request, and it completes.
TEST_F(EnginePlayQueue, CellularStopsThePreCacheAndWiFiResumesItWithARange)
{
    ENGINE_TEST_HERE();
    startWithServer(1);
    const std::string slow = "/_b/throttle=300000/bytes/3000000";
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", slow}}));
    playServerTrack("1", 30.0);
    setQueue();
    const std::string file = home->cacheDir() + "/" + uuidOf("3");
    // Past the first MiB, which the sidecar then vouches for.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 1300000; },
                          30s));

    vantic.on_network_changed(1);
    ASSERT_TRUE(waitLog("PQCache: Stopping a caching operation."));
    uint64_t vouched = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string sidecar = readFile(file + ".dat");
            if (sidecar.size() != 40) return false;
            memcpy(&vouched, sidecar.data() + 8, sizeof(vouched));
            return vouched >= 1048576;
        },
        10s));
    EXPECT_EQ(requestsFor(slow).size(), 1u);

    vantic.on_network_changed(2);
    ASSERT_TRUE(waitLog(doneLine(1), 60s));
    const auto requests = requestsFor(slow);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("range"), 0u);
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=" + std::to_string(vouched) + "-");
    const std::string data = readFile(file);
    EXPECT_EQ(data.size(), 3000000u);
    EXPECT_TRUE(matchesPattern(data, 0));
}

// With 1 playing, 3 is pre-cached slowly; the host then queues 3, whose
// stream takes that download over: the server sees one download of 3, and
// 3 plays after 1.
TEST_F(EnginePlayQueue, TheStreamOfAPreCachedItemTakesItsDownloadOver)
{
    ENGINE_TEST_HERE();
    startWithServer(1);
    const std::string slow = "/_b/throttle=150000/3.wav";
    writeTrack(served, "3.wav", kCounter, 4.0, kDeviceRate);
    server->setPlayQueue(playQueueWindowJson(
        {{.id = "1", .part = "/1.flac", .container = "flac", .codec = "flac", .bitrate = 1411},
         {.id = "2", .part = "/2.flac", .container = "flac", .codec = "flac", .bitrate = 1411},
         {.id = "3", .part = slow, .container = "wav", .codec = "pcm", .bitrate = 1411}}));
    playServerTrack("1", 4.0);
    setQueue();
    ASSERT_TRUE(waitLog("PQCache: Pre-caching 3 (1 after next)."));

    vantic.enqueue(serverItemJson("3", slow, "wav", "pcm").c_str());
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "3" && s.state == "playing"; }, 60s))
        << stateText();
    EXPECT_TRUE(waitLog("PQCache: Well hey, the in-progress pre-cache was called up for service.", 1s));
    EXPECT_TRUE(capture->hearMore(1.0));
    size_t gets = 0;
    for (const LoggedRequest& r : requestsFor(slow)) gets += r.method == "GET";
    EXPECT_EQ(gets, 1u);
    EXPECT_TRUE(requestsFor("/2.flac").empty());
}

// ---- What is never fetched ------------------------------------------------------------

// An item of another server whose URI ends like the known one's, a full URL
// (even to the server itself) and a local file are neither fetched nor
// looked up, and nothing is written beside the local file; the walk goes on
// past them.
TEST_F(EnginePlayQueue, OnlyPartsOnTheServerOfTheKnownSourceArePreCached)
{
    ENGINE_TEST_HERE();
    startWithServer(4);
    TempDir local;
    const std::string localFile = local.file("own.mp3");
    writeFile(localFile, patternBytes(0, 5000));
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"},
                                              {"2", "/bytes/1000"},
                                              {"3", "/bytes/3000", "server://elsewhere/com.vantic.library"},
                                              {"4", server->url(1) + "/bytes/4000"},
                                              {"5", "file://" + localFile},
                                              {"6", "/bytes/6000"}}));
    playServerTrack("1", 20.0);
    setQueue();
    ASSERT_TRUE(waitLog(doneLine(1)));

    EXPECT_EQ(requestedBesides({"/1.flac"}), (std::vector<std::string>{"GET /playQueues/7", "GET /bytes/6000"}));
    EXPECT_TRUE(waitLog("PQCache: Skipping 4, whose part is not on the server.", 1s));
    EXPECT_TRUE(waitLog("PQCache: Skipping 5, whose part is not on the server.", 1s));
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(local.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"own.mp3"});
    EXPECT_EQ(readFile(localFile), patternBytes(0, 5000));
    for (const auto& [id, source] : std::vector<std::pair<std::string, std::string>>{
             {"3", "server://elsewhere/com.vantic.library"}, {"4", kSource}, {"5", kSource}})
        EXPECT_FALSE(std::filesystem::exists(home->cacheDir() + "/" + uuidOf(id, source))) << id;
}

// ---- Failing servers and arguments ---------------------------------------------------

// A server that fails the window leaves nothing fetched, and the player
// plays on.
TEST_F(EnginePlayQueue, AFailingServerFetchesNothingMore)
{
    ENGINE_TEST_HERE();
    startWithServer(2);
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/1000"}}));
    playServerTrack("1", 20.0);
    setQueue("/_b/status=500/playQueues/7");
    ASSERT_TRUE(waitLog("PQCache: Parsed 0 items"));
    EXPECT_TRUE(waitLog("PQCache: Received no data.", 1s));
    EXPECT_EQ(requestedBesides({"/1.flac"}), std::vector<std::string>{"GET /_b/status=500/playQueues/7"});
    EXPECT_TRUE(playing(stateNow(), "1")) << stateText();
}

// With the first connection refused, the connection test finds the one that
// answers, and the window and its pre-cache come from there.
TEST_F(EnginePlayQueue, TheConnectionTestFindsAConnectionThatAnswers)
{
    ENGINE_TEST_HERE();
    startWithServer(1);
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/3000"}}));
    playServerTrack("1", 20.0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const std::string list = R"([{"uri":")" + refused + R"(","local":true},{"uri":")" + server->url(1) + R"("}])";
    setQueue(kQueuePath, "queue-token", list.c_str());
    ASSERT_TRUE(waitLog("PQCache: Parsed 3 items", 60s));
    EXPECT_TRUE(waitLog("Connection Tester: success for " + server->url(1) + "!", 1s));
    const auto fetches = requestsFor(kQueuePath);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].method, "HEAD");
    EXPECT_EQ(fetches[1].method, "GET");
    EXPECT_EQ(fetches[1].address, "127.0.0.2");
}

// A connection list that is not a JSON array still sets the queue, with no
// connection to fetch it from; NULL texts count as empty.
TEST_F(EnginePlayQueue, AConnectionListThatIsNotAnArraySetsTheQueueWithoutConnections)
{
    ENGINE_TEST_HERE();
    startWithServer(2);
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/1000"}}));
    playServerTrack("1", 20.0);
    const char* lists[] = {R"({"uri":"x"})", R"([{"uri":)", "", nullptr};
    for (size_t i = 0; i < std::size(lists); ++i)
    {
        const char* list = lists[i];
        SCOPED_TRACE(list ? list : "NULL");
        const size_t before = host.logsWith("PQCache: Received no data.").size();
        const std::string path = std::string(kQueuePath) + "/" + std::to_string(i);
        vantic.set_play_queue(kSource, list ? "1" : nullptr, path.c_str(), list ? "queue-token" : nullptr, list);
        ASSERT_TRUE(waitUntil([&] { return host.logsWith("PQCache: Received no data.").size() > before; }, 20s));
        EXPECT_EQ(host.logsWith("PQCache: Requesting play queue with 2 items ahead (0 connections).").size(),
                  before + 1);
    }
    EXPECT_EQ(requestedBesides({"/1.flac"}), std::vector<std::string>{});
    EXPECT_TRUE(playing(stateNow(), "1")) << stateText();
}

// ---- Answers that are not a window ----------------------------------------------------

struct AnswerRow
{
    const char* name;
    std::string body;
    const char* logLine;
};

class EnginePlayQueueAnswer : public EnginePlayQueue, public ::testing::WithParamInterface<AnswerRow>
{
};

// Each gives its log line, nothing is fetched after it, and the player plays
// on.
TEST_P(EnginePlayQueueAnswer, GivesALogLineAndNothingElseChanges)
{
    ENGINE_TEST_HERE();
    startWithServer(2);
    const std::string name = std::string("answer-") + GetParam().name + ".json";
    writeFile(served.file(name), GetParam().body);
    playServerTrack("1", 20.0);
    setQueue("/" + name);
    ASSERT_TRUE(waitLog("PQCache: Parsed 0 items"));
    EXPECT_TRUE(waitLog(GetParam().logLine, 1s));
    EXPECT_EQ(requestedBesides({"/1.flac"}), std::vector<std::string>{"GET /" + name});
    EXPECT_TRUE(playing(stateNow(), "1")) << stateText();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, EnginePlayQueueAnswer,
    ::testing::Values(
        AnswerRow{"NotJson", "<html>Bad Gateway</html>", "PQCache: Unable to parse play queue (24 bytes)."},
        AnswerRow{"TenMegabytesOfNoJson", std::string(10 * 1024 * 1024, 'x'),
                  "PQCache: Unable to parse play queue (10485760 bytes)."},
        AnswerRow{"DeepNesting", std::string(1000000, '['), "PQCache: Unable to parse play queue (1000000 bytes)."},
        AnswerRow{"ContainerNotAnObject", R"({"MediaContainer":"1,2,3"})",
                  "PQCache: The play queue has no \"MediaContainer\" object, so no items."}),
    [](const auto& info) { return std::string(info.param.name); });

// A ten-megabyte window is read whole, and the id 2^63 names the playing
// item like any other.
TEST_F(EnginePlayQueue, ATenMegabyteWindowAndAnIdOfTwoToThe63AreRead)
{
    ENGINE_TEST_HERE();
    startWithServer(1);
    const std::string big = "9223372036854775808";
    std::string json = playQueueWindowJson({{big, "/bytes/1000"}, {"2", "/bytes/1000"}, {"3", "/bytes/3000"}});
    json.insert(1, R"("padding":")" + std::string(10 * 1024 * 1024, 'p') + R"(",)");
    writeFile(served.file("large.json"), json);
    playServerTrack(big, 20.0);
    setQueue("/large.json");
    ASSERT_TRUE(waitLog(doneLine(1)));
    EXPECT_TRUE(waitLog("PQCache: Found current item.", 1s));
    EXPECT_EQ(requestsFor("/bytes/3000").size(), 1u);
}

// A server that stalls its first answer past a newer refresh: the stalled
// answer, older, does not replace the newer window.
TEST_F(EnginePlayQueue, AStalledAnswerDoesNotReplaceANewerWindow)
{
    ENGINE_TEST_HERE();
    startWithServer(0);
    const std::string path = "/_b/stallfirst=6000/playQueues/8";
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"2", "/bytes/1000"}}));
    playServerTrack("1", 30.0);
    setQueue(path);
    ASSERT_TRUE(waitUntil([&] { return requestsFor(path).size() == 1; }, 20s));
    server->setPlayQueue(playQueueWindowJson({{"1", "/bytes/1000"}, {"7", "/bytes/1000"}, {"8", "/bytes/1000"}}));
    // A new limit refreshes the same queue.
    vantic.set_caching_limit_wifi(1);
    ASSERT_TRUE(waitLog("PQCache: Parsed 3 items"));
    ASSERT_TRUE(waitLog("PQCache: Dropping the answer of an older refresh"));
    EXPECT_TRUE(host.logsWith("PQCache: Parsed 2 items").empty());
    // The newer window's item after next is the one pre-cached.
    ASSERT_TRUE(waitLog(doneLine(1)));
    EXPECT_TRUE(std::filesystem::exists(home->cacheDir() + "/" + uuidOf("8")));
}

// ---- Host threads ---------------------------------------------------------------------

// Host threads set play queues, switch networks and change the caching
// limits for a bounded time while a queue plays on into its next item:
// nothing deadlocks, and the queue plays on.
TEST_F(EnginePlayQueue, ConcurrencyHostCallsWhileAQueuePlays)
{
    ENGINE_TEST_HERE();
    startWithServer(2);
    std::vector<WindowEntry> window{{"1", "/1.flac"}, {"2", "/2.flac"}};
    for (int i = 3; i < 7; ++i) window.push_back({std::to_string(i), "/_b/throttle=200000/bytes/2000000"});
    server->setPlayQueue(playQueueWindowJson(window));
    writeTrack(served, "2.flac", kCounter, 20.0, kDeviceRate);
    playServerTrack("1", 2.0);
    vantic.enqueue(serverItemJson("2", "/2.flac", "flac", "flac").c_str());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 30 && !stop; ++i)
        {
            setQueue("/playQueues/" + std::to_string(i % 3));
            std::this_thread::sleep_for(40ms);
        }
    });
    threads.emplace_back([&] {
        const int types[] = {2, 1, 3, -1};
        for (int i = 0; i < 60 && !stop; ++i)
        {
            vantic.on_network_changed(types[i % 4]);
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60 && !stop; ++i)
        {
            vantic.set_caching_limit_wifi(i % 4 - 1);
            vantic.set_caching_limit_cellular(i % 3);
            stateNow();
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& thread : threads) thread.join();
    vantic.on_network_changed(2);
    EXPECT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "2" && s.state == "playing"; }, 30s))
        << stateText();
    EXPECT_TRUE(capture->hearMore(0.5));
    vantic.stop();
    EXPECT_TRUE(waitState([](const StateDoc& s) { return s.state == "stopped"; }));
}
} // namespace

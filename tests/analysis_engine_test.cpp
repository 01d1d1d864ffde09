// Track analysis and caching notices as a host sees them: the built library
// loaded with dlopen, the host's uuid sets and callbacks given through its
// exports, and the injected ramps heard on the platform's WAV capture
// device. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cmath>
#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include "EngineFixtures.h"
#include "MediaItem.h"
#include "PlayQueueFixtures.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
using Signal = std::vector<ChannelSignal>;
constexpr int kRate = kDeviceRate;
// A track plugged into the mix anew ramps in over 5 ms: its frames after
// that carry their counter unscaled.
constexpr int64_t kRampFrames = kRate * 5 / 1000;

int64_t frames(double seconds)
{
    return static_cast<int64_t>(seconds * kRate + 0.5);
}

// The exports of this family, looked up in the library the fixture loaded.
struct AnalysisExports
{
    void (*set_analysis_callback)(vantic_analysis_cb, void*) = nullptr;
    void (*set_analysis_set)(const char*) = nullptr;
    void (*set_cache_complete_callback)(vantic_cache_complete_cb, void*) = nullptr;
    void (*set_cache_completion_set)(const char*) = nullptr;
    void (*inject_track_analysis)(const char*, const char*) = nullptr;

    bool load()
    {
        void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return false;
        auto get = [lib](const char* name, auto& fn) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return get("vantic_set_analysis_callback", set_analysis_callback) &&
               get("vantic_set_analysis_set", set_analysis_set) &&
               get("vantic_set_cache_complete_callback", set_cache_complete_callback) &&
               get("vantic_set_cache_completion_set", set_cache_completion_set) &&
               get("vantic_inject_track_analysis", inject_track_analysis);
    }
};

// What the host's two callbacks received, with the thread name of each call.
// One per process, never freed: the engine may call back until the end.
class Notices
{
public:
    struct Notice
    {
        std::string text;
        std::string thread;
    };

    static Notices& forProcess()
    {
        static Notices* instance = new Notices;
        return *instance;
    }
    static void OnAnalysis(const char* json, void* self) { static_cast<Notices*>(self)->add(true, json); }
    static void OnCached(const char* uuid, void* self) { static_cast<Notices*>(self)->add(false, uuid); }

    std::vector<Notice> analyses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_analyses;
    }
    std::vector<Notice> cached() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cached;
    }
    size_t analysesOf(const std::string& uuid) const
    {
        size_t count = 0;
        for (const Notice& n : analyses()) count += n.text.rfind("{\"uuid\":\"" + uuid + "\"", 0) == 0;
        return count;
    }
    size_t cachedOf(const std::string& uuid) const
    {
        size_t count = 0;
        for (const Notice& n : cached()) count += n.text == uuid;
        return count;
    }

private:
    void add(bool analysis, const char* text)
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(m_mutex);
        (analysis ? m_analyses : m_cached).push_back({text ? text : "", name});
    }

    mutable std::mutex m_mutex; // guards both lists
    std::vector<Notice> m_analyses, m_cached;
};

// The uuid a host gives for an item written by itemJson: no source text,
// the rating key made of the identifier and the endpoint.
std::string uuidOf(const std::string& identifier, const std::string& endpoint)
{
    const bool url = endpoint.find("://") != std::string::npos;
    return MediaItem::ComputeMediaUuid("", identifier + ":" + (url ? endpoint : "file://" + endpoint));
}

std::string setJson(const std::vector<std::string>& uuids)
{
    std::string json = "[";
    for (const std::string& uuid : uuids) json += (json.size() > 1 ? ",\"" : "\"") + uuid + "\"";
    return json + "]";
}

class HostAnalysis : public EngineTest
{
protected:
    static void SetUpTestSuite() { server = std::make_unique<FakeMediaServer>(root().path()); }
    static void TearDownTestSuite() { server.reset(); }
    static const TempDir& root()
    {
        static TempDir dir;
        return dir;
    }

    void SetUp() override
    {
        EngineTest::SetUp();
        if (!here() || HasFatalFailure()) return;
        ASSERT_TRUE(ax.load()) << "the library lacks an analysis export";
        ax.set_analysis_callback(&Notices::OnAnalysis, &notices);
        ax.set_cache_complete_callback(&Notices::OnCached, &notices);
    }

    void setSets(const std::vector<std::string>& uuids) const
    {
        const std::string json = setJson(uuids);
        ax.set_analysis_set(json.c_str());
        ax.set_cache_completion_set(json.c_str());
    }
    bool completedCaching(const std::string& identifier) const
    {
        return !host.logsWith("BASS: Stream " + identifier + " completed caching.").empty();
    }
    size_t analysesStarted(const std::string& uuid) const
    {
        return host.logsWith("Analyzer: Starting analysis of " + uuid + ".").size();
    }
    bool reach(const std::string& identifier, double at) const
    {
        return waitState([&](const StateDoc& s) { return s.identifier == identifier && s.time >= at; }, 60s);
    }

    // A track of `seconds` whose left channel holds a level that steps from
    // 0.25 to 0.5 at `stepAt`: a mark of where the next track should begin.
    std::string steppedTrack(const std::string& name, double seconds, double stepAt)
    {
        const std::string low = track(name + ".low.flac", {ChannelSignal::level(0.25), {}}, stepAt);
        const std::string high = track(name + ".high.flac", {ChannelSignal::level(0.5), {}}, seconds - stepAt);
        const std::string path = files.file(name + ".flac");
        EXPECT_EQ(runCommand("sox " + shellQuote(low) + " " + shellQuote(high) + " " + shellQuote(path)).exitCode, 0);
        return path;
    }

    static std::unique_ptr<FakeMediaServer> server;
    AnalysisExports ax;
    Notices& notices = Notices::forProcess();
};
std::unique_ptr<FakeMediaServer> HostAnalysis::server;

// The analysis JSON: its keys in order, the uuid, ramps of at most 15
// points of exactly "t" and "db", 128 finite seekprint values.
void expectAnalysisJson(const std::string& json, const std::string& uuid)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    ASSERT_TRUE(doc.IsObject()) << json;
    std::vector<std::string> keys;
    for (const auto& member : doc.GetObject()) keys.emplace_back(member.name.GetString());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "startRamp", "endRamp", "seekprint", "analysisVersion"}));
    EXPECT_EQ(std::string(doc["uuid"].GetString()), uuid);
    EXPECT_EQ(doc["analysisVersion"].GetInt(), 1);
    for (const char* name : {"startRamp", "endRamp"})
    {
        const rapidjson::Value& ramp = doc[name];
        ASSERT_TRUE(ramp.IsArray()) << name;
        EXPECT_GT(ramp.Size(), 0u) << name << " of a track with sound";
        EXPECT_LE(ramp.Size(), 15u) << name;
        for (const auto& point : ramp.GetArray())
        {
            ASSERT_EQ(point.MemberCount(), 2u) << json;
            EXPECT_EQ(std::string(point.MemberBegin()->name.GetString()), "t");
            EXPECT_EQ(std::string((point.MemberBegin() + 1)->name.GetString()), "db");
            EXPECT_TRUE(std::isfinite(point["t"].GetDouble()) && std::isfinite(point["db"].GetDouble())) << json;
        }
    }
    ASSERT_TRUE(doc["seekprint"].IsArray());
    EXPECT_EQ(doc["seekprint"].Size(), 128u);
    for (const auto& value : doc["seekprint"].GetArray()) EXPECT_TRUE(value.IsNumber() && std::isfinite(value.GetDouble()));
}
} // namespace

// ---- The host's sets ---------------------------------------------------------------

struct SetsRow
{
    const char* name;
    bool setsFirst; // the sets come before the tracks are cached, or after
};

class HostAnalysisSets : public HostAnalysis, public ::testing::WithParamInterface<SetsRow>
{
};

// A is in both sets (with a uuid of no track), B in neither until later:
// A is analysed and reported once, on the analyzer's thread and a worker;
// the same sets again (B added) report only B; A out and back in is
// reported once more.
TEST_P(HostAnalysisSets, EachCachedTrackInTheSetsIsReportedOnce)
{
    ENGINE_TEST_HERE();
    start();
    const std::string aPath = track("a.flac", {ChannelSignal::level(0.25), ChannelSignal::counter()}, 14.0);
    const std::string bPath = track("b.flac", {ChannelSignal::level(0.25), {}}, 3.0);
    const std::string a = uuidOf("A", aPath), b = uuidOf("B", bPath), unknown(64, 'f');
    if (GetParam().setsFirst) setSets({a, unknown});
    enqueue({.identifier = "A", .endpoint = aPath, .paused = true});
    enqueue({.identifier = "B", .endpoint = bPath, .paused = true});
    ASSERT_TRUE(waitUntil([&] { return completedCaching("A") && completedCaching("B"); }, 30s));
    if (!GetParam().setsFirst) setSets({a, unknown});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(a) == 1 && notices.cachedOf(a) == 1; }, 30s));

    const auto analyses = notices.analyses();
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(analyses[0].thread, "vantic-analyzer");
    expectAnalysisJson(analyses[0].text, a);
    ASSERT_EQ(notices.cached().size(), 1u);
    EXPECT_EQ(notices.cached()[0].text, a);

    // The same sets with B added: only B is new. The analyzer takes its
    // jobs in order, so a second analysis of A would come before B's.
    setSets({a, unknown, b});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(b) == 1 && notices.cachedOf(b) == 1; }, 30s));
    EXPECT_EQ(notices.analysesOf(a), 1u);
    EXPECT_EQ(notices.cachedOf(a), 1u);

    // Out and back in: once more, A only.
    setSets({b});
    setSets({a, unknown, b});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(a) == 2 && notices.cachedOf(a) == 2; }, 30s));
    EXPECT_EQ(notices.analysesOf(b), 1u);
    EXPECT_EQ(notices.cachedOf(b), 1u);
    // The log reaches the host on the logging thread, the result on the
    // analyzer's: the line may come after it.
    ASSERT_TRUE(waitUntil([&] { return analysesStarted(a) >= 2; }, 30s));
    EXPECT_EQ(analysesStarted(a), 2u);
    EXPECT_EQ(notices.analyses().size() + notices.cached().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(When, HostAnalysisSets,
                         ::testing::Values(SetsRow{"SetsFirst", true}, SetsRow{"SetsOnceCached", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long-form item is not analysed when its file is cached; it is when the
// host adds its uuid afterwards.
TEST_F(HostAnalysis, ALongFormItemIsAnalysedOnlyWhenItsUuidIsAdded)
{
    ENGINE_TEST_HERE();
    start();
    const std::string path = track("a.flac", {ChannelSignal::level(0.25), {}}, 3.0);
    const std::string a = uuidOf("A", path);
    setSets({a});
    enqueue({.identifier = "A", .endpoint = path, .paused = true, .longFormAudio = true});
    ASSERT_TRUE(host.waitLog("Analyzer: Skipping long-form item " + a + ".", 30s));
    EXPECT_EQ(analysesStarted(a), 0u);

    ax.set_analysis_set("[]");
    ax.set_analysis_set(setJson({a}).c_str());
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(a) == 1; }, 30s));
    // The log reaches the host on the logging thread, the result on the
    // analyzer's: the line may come after it.
    ASSERT_TRUE(waitUntil([&] { return analysesStarted(a) >= 1; }, 30s));
    EXPECT_EQ(analysesStarted(a), 1u);
}

// A track whose server never sends it is neither analysed nor reported,
// whether its uuid was in the sets first or comes after the failure. B, a
// local track paused before it (A opens ahead and fails), is the barrier:
// its uuid follows A's in each set, so a report of A would come before B's.
TEST_F(HostAnalysis, ATrackThatFailedIsNeitherAnalysedNorReported)
{
    ENGINE_TEST_HERE();
    ASSERT_TRUE(server && server->ok());
    start();
    writeTrack(root(), "a.flac", {ChannelSignal::level(0.25), {}}, 3.0, kRate);
    const std::string endpoint = server->url() + "/_b/status=404/a.flac";
    const std::string bPath = track("b.flac", {ChannelSignal::level(0.25), {}}, 2.0);
    const std::string a = uuidOf("A", endpoint), b = uuidOf("B", bPath);
    setSets({a, b});
    enqueue({.identifier = "B", .endpoint = bPath, .paused = true});
    enqueue({.identifier = "A", .endpoint = endpoint});
    ASSERT_TRUE(host.waitLog("BASS: Opening stream A failed.", 30s));
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(b) == 1 && notices.cachedOf(b) == 1; }, 30s));

    setSets({});
    setSets({a, b});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(b) == 2 && notices.cachedOf(b) == 2; }, 30s));
    EXPECT_FALSE(completedCaching("A"));
    EXPECT_EQ(analysesStarted(a), 0u);
    EXPECT_EQ(notices.analyses().size(), 2u);
    EXPECT_EQ(notices.cached().size(), 2u);
}

// ---- Pre-cached tracks of the play queue -------------------------------------------

// Window 1-5 with 2 playing and a limit of two: 4 and 5 are pre-cached.
// 4, in the sets first, is analysed and reported once its download is complete;
// 5, added once its file is cached, is analysed and reported at once; the
// same sets again report nothing more.
TEST_F(HostAnalysis, PreCachedTracksOfThePlayQueueAreAnalysedOnce)
{
    ENGINE_TEST_HERE();
    constexpr const char* kSource = "server://fake-server/com.vantic.library";
    TempDir served;
    FakeMediaServer queueServer(served.path());
    ASSERT_TRUE(queueServer.ok());
    start();
    vantic.set_player_info(R"({"clientIdentifier":"cid","product":"vantic-test","version":"v21","platform":"Linux"})");
    vantic.on_network_changed(2);
    vantic.set_caching_limit_wifi(2);
    const std::string connections = R"([{"uri":")" + queueServer.url(0) + R"(","local":true}])";
    std::vector<WindowEntry> window;
    for (const char* id : {"1", "2", "3", "4", "5"})
    {
        writeTrack(served, std::string(id) + ".flac", {ChannelSignal::level(0.25), ChannelSignal::counter()},
                   id == std::string("2") ? 20.0 : id == std::string("5") ? 14.0 : 3.0, kRate);
        window.push_back({.id = id, .part = "/" + std::string(id) + ".flac", .container = "flac", .codec = "flac"});
    }
    queueServer.setPlayQueue(playQueueWindowJson(window));
    const std::string u4 = MediaItem::ComputeMediaUuid(kSource, "4"), u5 = MediaItem::ComputeMediaUuid(kSource, "5");
    setSets({u4});

    vantic.enqueue((R"({"identifier":"2","source":")" + std::string(kSource) +
                    R"(","token":"item-token","ratingKey":"2","key":"/library/metadata/2","connections":)" +
                    connections +
                    R"(,"parts":[{"endpoint":"/2.flac","container":"flac","codec":"flac","sampleRate":48000,)"
                    R"("channels":2}]})")
                       .c_str());
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "2" && s.state == "playing"; }))
        << stateText();
    vantic.set_play_queue(kSource, "1", "/playQueues/7", "queue-token", connections.c_str());
    ASSERT_TRUE(host.waitLog("PQCache: We have 2 items successfully precached after current.", 60s));
    // The host asked to hear of 4's download: the pre-cache reports it.
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(u4) == 1 && notices.cachedOf(u4) == 1; }, 30s))
        << notices.analysesOf(u4) << " analyses, " << notices.cachedOf(u4) << " cached notices of 4";
    EXPECT_EQ(analysesStarted(u5), 0u);
    EXPECT_EQ(notices.cachedOf(u5), 0u);

    setSets({u4, u5});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(u5) == 1 && notices.cachedOf(u5) == 1; }, 30s));
    expectAnalysisJson(notices.analyses().back().text, u5);
    setSets({u4, u5});
    setSets({u4});
    setSets({u4, u5}); // 5 out and back in: once more
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(u5) == 2 && notices.cachedOf(u5) == 2; }, 30s));
    EXPECT_EQ(notices.analysesOf(u4), 1u);
    EXPECT_EQ(analysesStarted(u4), 1u);
    EXPECT_EQ(notices.analyses().size(), 3u);
    vantic.stop();
}

// ---- Injected ramps, heard --------------------------------------------------------

// Where B's first frame was heard: B's counter (on the right) run unscaled
// past its ramp-in, counted back to frame 0.
int64_t startOfB(const std::vector<float>& right)
{
    const int64_t pastRamp = firstWhere(right, 0, [](float v) { return counterFrame(v) == kRampFrames; });
    return pastRamp < 0 ? -1 : pastRamp - kRampFrames;
}

// A (12 s) ends with "-15 3.25", B starts with "-15 1.5": B would start
// 4.75 s before A's end. The injection moves it; A's level steps where the
// injected ramps put B's start.
struct MoveRow
{
    const char* name;
    const char* into;    // "A" (the current item) or "B" (the next)
    const char* json;    // the injected analysis
    bool bStillOpening;  // B's server holds its answer while the ramps are injected
    double overlap;      // what B overlaps A by afterwards, in seconds
};

class HostInjectMove : public HostAnalysis, public ::testing::WithParamInterface<MoveRow>
{
};

TEST_P(HostInjectMove, InjectedRampsMoveAPendingCrossfade)
{
    ENGINE_TEST_HERE();
    const MoveRow& row = GetParam();
    ASSERT_TRUE(server && server->ok());
    start();
    constexpr double kA = 12.0;
    const std::string aPath = steppedTrack("a", kA, kA - row.overlap);
    std::string bEndpoint;
    const Signal bSignal{{}, ChannelSignal::counter()};
    if (row.bStillOpening)
    {
        writeTrack(root(), "b.flac", bSignal, 6.0, kRate);
        bEndpoint = server->url() + "/_b/stall=2500/b.flac";
    }
    else
        bEndpoint = track("b.flac", bSignal, 6.0);
    enqueue({.identifier = "A", .endpoint = aPath, .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = bEndpoint, .startRamp = "-15 1.5"});
    ASSERT_TRUE(host.waitLog("BASS: Opening stream B.", 30s));
    if (row.bStillOpening)
    {
        ASSERT_TRUE(host.logsWith("BASS: We're overlapping stream B").empty()) << "B opened before the injection";
    }
    else
    {
        ASSERT_TRUE(host.waitLog("BASS: We're overlapping stream B", 30s));
    }
    ASSERT_LT(stateNow().time, 4.0) << "too late to move the crossfade";

    const std::string uuid = std::string(row.into) == "A" ? uuidOf("A", aPath) : uuidOf("B", bEndpoint);
    ax.inject_track_analysis(uuid.c_str(), row.json);
    EXPECT_TRUE(host.waitLog("Analyzer: Injecting ramps into in-flight item " + uuid + ".", 30s));
    ASSERT_TRUE(waitForEnd(60s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.7));

    const Capture heard = capture->heard();
    const int64_t step = firstWhere(heard.channel(0), 0, [](float v) { return v > 0.375f; });
    const int64_t bStart = startOfB(heard.channel(1));
    ASSERT_GE(step, 0) << "A's mark was never heard";
    ASSERT_GE(bStart, 0) << "B was never heard unscaled";
    EXPECT_NEAR(double(bStart), double(step), double(kPeriodFrames))
        << "B began " << double(bStart - step) / kRate << " s from where the injected ramps put it";
    EXPECT_TRUE(countsThrough(heard.channel(1), kRampFrames, frames(6.0) - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Injections, HostInjectMove,
    ::testing::Values(
        // A's end ramp reaches -16 dB at 1.0 s: 2.5 s in all.
        MoveRow{"IntoTheCurrent", "A", R"({"endRamp":[{"t":1.0,"db":-15}]})", false, 2.5},
        MoveRow{"IntoTheCurrentWhileTheNextOpens", "A", R"({"endRamp":[{"t":1.0,"db":-15}]})", true, 2.5},
        // B's start ramp at 0.5 s: 3.75 s in all.
        MoveRow{"IntoTheNext", "B", R"({"startRamp":[{"t":0.5,"db":-15}]})", false, 3.75},
        MoveRow{"IntoTheNextWhileItOpens", "B", R"({"startRamp":[{"t":0.5,"db":-15}]})", true, 3.75}),
    [](const auto& info) { return std::string(info.param.name); });

struct GaplessRow
{
    const char* name;
    const char* into; // "A" (its end ramp emptied) or "B" (its start ramp emptied)
    bool bStillOpening;
};

class HostInjectGapless : public HostAnalysis, public ::testing::WithParamInterface<GaplessRow>
{
};

// An injection that leaves A without an end ramp, or B without a start
// ramp, takes the crossfade away: B, counting on from A's last frame,
// follows A with every frame once and in order.
TEST_P(HostInjectGapless, AnEmptiedRampTurnsAPendingCrossfadeIntoAGaplessJoin)
{
    ENGINE_TEST_HERE();
    ASSERT_TRUE(server && server->ok());
    start();
    constexpr double kA = 8.0, kB = 3.0;
    const int64_t aFrames = frames(kA);
    const std::string aPath = track("a.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, kA);
    const Signal bSignal{ChannelSignal::counter(aFrames), ChannelSignal::counter(aFrames)};
    std::string bEndpoint;
    if (GetParam().bStillOpening)
    {
        writeTrack(root(), "b.flac", bSignal, kB, kRate);
        bEndpoint = server->url() + "/_b/stall=2500/b.flac";
    }
    else
        bEndpoint = track("b.flac", bSignal, kB);
    enqueue({.identifier = "A", .endpoint = aPath, .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = bEndpoint, .startRamp = "-15 1.5"});
    ASSERT_TRUE(host.waitLog("BASS: Opening stream B.", 30s));
    if (!GetParam().bStillOpening)
    {
        ASSERT_TRUE(host.waitLog("BASS: We're overlapping stream B", 30s));
    }
    ASSERT_LT(stateNow().time, 2.0) << "too late to change the join";

    const bool intoA = std::string(GetParam().into) == "A";
    const std::string uuid = intoA ? uuidOf("A", aPath) : uuidOf("B", bEndpoint);
    ax.inject_track_analysis(uuid.c_str(), intoA ? R"({"startRamp":[{"t":0.5,"db":-15}]})"
                                                 : R"({"endRamp":[{"t":0.5,"db":-15}]})");
    ASSERT_TRUE(waitForEnd(60s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.7));

    EXPECT_TRUE(countsThrough(capture->heard().channel(0), 0, aFrames + frames(kB) - 1));
    EXPECT_FALSE(host.logsWith("BASS: We're gaplessly connecting the two streams A -> B.").empty());
}

INSTANTIATE_TEST_SUITE_P(Injections, HostInjectGapless,
                         ::testing::Values(GaplessRow{"OnceTheNextIsOpen", "A", false},
                                           GaplessRow{"WhileTheNextOpens", "A", true},
                                           GaplessRow{"TheNextsStartRampEmptied", "B", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once B is heard beside A, an injection leaves the crossfade as it sounds:
// B goes on from where it began, every frame once and in order.
TEST_F(HostAnalysis, AnInjectionLeavesACrossfadeAlreadyHeard)
{
    ENGINE_TEST_HERE();
    start();
    constexpr double kA = 12.0, kOverlap = 4.75;
    const std::string aPath = steppedTrack("a", kA, kA - kOverlap);
    const std::string bPath = track("b.flac", {{}, ChannelSignal::counter()}, 6.0);
    enqueue({.identifier = "A", .endpoint = aPath, .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = bPath, .startRamp = "-15 1.5"});
    ASSERT_TRUE(reach("A", kA - kOverlap + 0.5)) << stateText();
    ASSERT_EQ(stateNow().identifier, "A") << "too late: B took over";
    ax.inject_track_analysis(uuidOf("A", aPath).c_str(), R"({"startRamp":[{"t":0.5,"db":-15}]})");
    ax.inject_track_analysis(uuidOf("B", bPath).c_str(), R"({"startRamp":[{"t":0.1,"db":-15}]})");
    // (The log reaches the host on the logging thread.)
    EXPECT_TRUE(waitUntil(
        [&] { return host.logsWith("Analyzer: The join into B has begun; it stays as it is.").size() >= 2; }, 30s));
    EXPECT_EQ(host.logsWith("Analyzer: The join into B has begun; it stays as it is.").size(), 2u);
    ASSERT_TRUE(waitForEnd(60s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.7));

    const Capture heard = capture->heard();
    const int64_t step = firstWhere(heard.channel(0), 0, [](float v) { return v > 0.375f; });
    const int64_t bStart = startOfB(heard.channel(1));
    ASSERT_GE(step, 0);
    ASSERT_GE(bStart, 0);
    // Where it was planned: within the two periods the output hands over
    // at a time (a join planned again would move it by the ramps' seconds).
    EXPECT_NEAR(double(bStart), double(step), double(2 * kPeriodFrames));
    // Without a pause: B's last frame is heard as far from its first as it
    // lies in the file.
    const int64_t bLast = frames(6.0) - 1;
    const int64_t lastAt = firstWhere(heard.channel(1), size_t(bStart), [&](float v) { return counterFrame(v) == bLast; });
    EXPECT_EQ(lastAt - bStart, bLast) << "B paused or skipped mid-crossfade";
    EXPECT_TRUE(countsThrough(heard.channel(1), kRampFrames, bLast));
}

// ---- Bad input ----------------------------------------------------------------------

// Texts that are not what the exports take are each logged and change
// nothing: the crossfade is heard where the queued ramps put it, the sets
// stay as they were (A, analysed once, is not analysed again), and a set of
// 100,000 uuids is taken whole.
TEST_F(HostAnalysis, BadInputIsLoggedAndChangesNothing)
{
    ENGINE_TEST_HERE();
    start();
    constexpr double kA = 12.0;
    const std::string aPath = steppedTrack("a", kA, kA - 4.75);
    const std::string bPath = track("b.flac", {{}, ChannelSignal::counter()}, 6.0);
    const std::string a = uuidOf("A", aPath), b = uuidOf("B", bPath);
    ax.set_analysis_set(setJson({a}).c_str());
    enqueue({.identifier = "A", .endpoint = aPath, .endRamp = "-15 3.25"});
    enqueue({.identifier = "B", .endpoint = bPath, .startRamp = "-15 1.5"});
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(a) == 1; }, 30s));
    ASSERT_TRUE(host.waitLog("BASS: We're overlapping stream B", 30s));

    struct Bad
    {
        std::string text;
        const char* logged;
    };
    const char* kMalformed = "Analyzer: injectTrackAnalysis got malformed JSON for ";
    const char* kOutOfRange = "Analyzer: injectTrackAnalysis got ramp values out of range for ";
    const std::vector<Bad> injections = {
        {R"({"endRamp":[{"t":NaN,"db":0}]})", kMalformed},
        {"not json", kMalformed},
        {"[]", kMalformed},
        {std::string(100000, '['), kMalformed},
        {R"({"endRamp":[{"t":1e300,"db":0}],"startRamp":[]})", kOutOfRange},
        {R"({"endRamp":[{"t":1,"db":-1e39}]})", kOutOfRange},
    };
    for (const Bad& bad : injections)
    {
        SCOPED_TRACE(bad.text.substr(0, 60));
        const size_t before = host.logsWith(bad.logged + a + ".").size();
        ax.inject_track_analysis(a.c_str(), bad.text.c_str());
        // (The log reaches the host on the logging thread.)
        EXPECT_TRUE(waitUntil([&] { return host.logsWith(bad.logged + a + ".").size() > before; }, 30s));
        EXPECT_EQ(host.logsWith(bad.logged + a + ".").size(), before + 1);
    }
    ax.inject_track_analysis(nullptr, R"({"endRamp":[]})");
    ax.inject_track_analysis(a.c_str(), nullptr);

    for (const char* text : {"not json", "{\"a\":1}", "\"", "", static_cast<const char*>(nullptr)})
    {
        SCOPED_TRACE(text ? text : "NULL");
        // Malformed host JSON changes nothing and is not logged.
        const size_t before = host.logsWith("JSON").size();
        ax.set_analysis_set(text);
        ax.set_cache_completion_set(text);
        EXPECT_EQ(host.logsWith("JSON").size(), before);
    }
    ASSERT_LT(stateNow().time, kA - 4.75 - 1.0) << "too slow to come before the crossfade";

    // 100,000 uuids with A and B last: A stays in the set (no second
    // analysis), B is new and analysed and reported.
    std::string many = "[";
    for (int i = 0; i < 100000; ++i) many += "\"" + std::string(56, 'e') + fmt::format("{:08x}", i) + "\",";
    const std::string large = many + "\"" + a + "\",\"" + b + "\"]";
    ax.set_analysis_set(large.c_str());
    ax.set_cache_completion_set(large.c_str());
    ASSERT_TRUE(waitUntil([&] { return notices.analysesOf(b) == 1 && notices.cachedOf(b) == 1; }, 30s));
    EXPECT_EQ(notices.analysesOf(a), 1u);

    ASSERT_TRUE(waitForEnd(60s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.7));
    const Capture heard = capture->heard();
    const int64_t step = firstWhere(heard.channel(0), 0, [](float v) { return v > 0.375f; });
    const int64_t bStart = startOfB(heard.channel(1));
    ASSERT_GE(step, 0);
    ASSERT_GE(bStart, 0);
    EXPECT_NEAR(double(bStart), double(step), double(kPeriodFrames))
        << "B began " << double(bStart - step) / kRate << " s from where the queued ramps put it";
}

// The player's analysis and cache-completion bridge, driven on the real
// player: the host's uuid sets decide which fully cached tracks are analysed
// and which downloads are reported, each once; injected ramps reshape the
// crossfade heard on the capture device.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioPlayer.h"
#include "ItemFixtures.h"
#include "LogCapture.h"
#include "LoudnessAnalyzer.h"
#include "MediaItem.h"
#include "PlayerFixtures.h"
#include "Utils.h"
#include "vantic.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
// What the host's two callbacks received, with the thread of each call.
class Reports
{
public:
    struct Report
    {
        std::string text;
        std::string thread;
        std::thread::id id;
    };

    static void OnAnalysis(void* self, const std::string& json) { static_cast<Reports*>(self)->add(true, json); }
    static void OnCached(void* self, const std::string& uuid) { static_cast<Reports*>(self)->add(false, uuid); }

    std::vector<Report> analyses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_analyses;
    }
    std::vector<Report> cached() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cached;
    }
    size_t analysesOf(const std::string& uuid) const
    {
        size_t count = 0;
        for (const Report& r : analyses()) count += r.text.find("{\"uuid\":\"" + uuid + "\"") == 0;
        return count;
    }
    size_t cachedOf(const std::string& uuid) const
    {
        size_t count = 0;
        for (const Report& r : cached()) count += r.text == uuid;
        return count;
    }

private:
    void add(bool analysis, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (analysis ? m_analyses : m_cached).push_back({text, Utils::GetThreadName(), std::this_thread::get_id()});
    }

    mutable std::mutex m_mutex; // guards both lists
    std::vector<Report> m_analyses, m_cached;
};

class PlayerAnalysis : public PlayerTest
{
protected:
    void SetUp() override
    {
        PlayerTest::SetUp();
        if (!m_player) return;
        m_player->setAnalysisCompleteCallback(Reports::OnAnalysis, &reports);
        m_player->setCacheCompleteCallback(Reports::OnCached, &reports);
    }

    bool completedCaching(const std::string& identifier) const
    {
        return log.contains("BASS: Stream " + identifier + " completed caching.");
    }
    size_t analysesStarted(const std::shared_ptr<MediaItem>& item) const
    {
        return log.matching("Analyzer: Starting analysis of " + item->uuid + ".").size();
    }

    // Outlives the test: the player, and a report it is making, live on.
    // Kept where the leak checker sees it once the player is handed another
    // context.
    static Reports& lastingReports()
    {
        static auto* kept = new std::vector<std::unique_ptr<Reports>>;
        return *kept->emplace_back(std::make_unique<Reports>());
    }
    Reports& reports = lastingReports();
    LogCapture log;
};

// The analysis JSON of a track: its keys in order, ramps of at most 15
// points of exactly "t" and "db", 128 seekprint values, and the very values
// the analyzer measures on the file.
void expectAnalysisJson(const std::string& json, const std::string& uuid, const std::string& path)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    ASSERT_TRUE(doc.IsObject());
    std::vector<std::string> keys;
    for (const auto& member : doc.GetObject()) keys.emplace_back(member.name.GetString());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "startRamp", "endRamp", "seekprint", "analysisVersion"}));
    EXPECT_EQ(std::string(doc["uuid"].GetString()), uuid);
    EXPECT_EQ(doc["analysisVersion"].GetInt(), 1);

    const AnalysisResult expected = LoudnessAnalyzer().analyzeFile(path, std::atomic<bool>(false));
    ASSERT_TRUE(expected.valid);
    auto expectRamp = [&](const char* name, const std::vector<RampPoint>& points) {
        const rapidjson::Value& ramp = doc[name];
        ASSERT_TRUE(ramp.IsArray());
        ASSERT_LE(ramp.Size(), 15u);
        ASSERT_EQ(ramp.Size(), points.size()) << name;
        for (rapidjson::SizeType i = 0; i < ramp.Size(); ++i)
        {
            ASSERT_EQ(ramp[i].MemberCount(), 2u);
            EXPECT_EQ(std::string(ramp[i].MemberBegin()->name.GetString()), "t");
            EXPECT_EQ(static_cast<float>(ramp[i]["t"].GetDouble()), points[i].t) << name << " " << i;
            EXPECT_EQ(static_cast<float>(ramp[i]["db"].GetDouble()), points[i].db) << name << " " << i;
        }
    };
    expectRamp("startRamp", expected.startRamp);
    expectRamp("endRamp", expected.endRamp);
    const rapidjson::Value& seekprint = doc["seekprint"];
    ASSERT_EQ(seekprint.Size(), 128u);
    for (rapidjson::SizeType i = 0; i < seekprint.Size(); ++i)
        EXPECT_EQ(static_cast<float>(seekprint[i].GetDouble()), expected.seekprint[i]) << i;
}

// ---- The host's sets ---------------------------------------------------------------

struct SetsCase
{
    const char* name;
    bool setsFirst; // the sets come before the track is cached, or after
};

class PlayerAnalysisSets : public PlayerAnalysis, public ::testing::WithParamInterface<SetsCase>
{
};

// A is in both sets, B in neither (until the end): A is analysed and
// reported once, from the analyzer's thread and a worker; the same sets
// again report nothing more; a uuid that leaves a set and comes back is
// analysed and reported again.
TEST_P(PlayerAnalysisSets, CachedTracksInTheHostsSetsAreAnalysedAndReportedOnce)
{
    const auto a = track({.identifier = "a", .seconds = 14.0, .otherLevel = 0.25});
    const auto b = track({.identifier = "b", .seconds = 3.0});
    ASSERT_TRUE(a && b);
    const std::string unknown(64, 'f');
    const std::vector<std::string> sets = {a->uuid, unknown};
    if (GetParam().setsFirst)
    {
        m_player->setAnalysisSet(sets);
        m_player->setCacheCompletionSet(sets);
    }
    m_player->enqueue(a, true);
    m_player->enqueue(b, true);
    // Both are local files, complete as soon as they open (B opens ahead
    // once A is complete).
    ASSERT_TRUE(waitUntil([&] { return completedCaching("a") && completedCaching("b"); }, 30s));
    if (!GetParam().setsFirst)
    {
        m_player->setAnalysisSet(sets);
        m_player->setCacheCompletionSet(sets);
    }
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 1 && reports.cachedOf(a->uuid) == 1; }, 30s));

    const auto analyses = reports.analyses();
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(analyses[0].thread, "vantic-analyzer");
    expectAnalysisJson(analyses[0].text, a->uuid, a->parts[0]->endpoint.substr(7));
    ASSERT_EQ(reports.cached().size(), 1u);
    EXPECT_NE(reports.cached()[0].id, std::this_thread::get_id()) << "reported on the host's thread";

    // The same sets again, with B added: only B is new. The analyzer takes
    // jobs in order, so once B's result is there a second one of A would be
    // too.
    const std::vector<std::string> withB = {a->uuid, unknown, b->uuid};
    m_player->setAnalysisSet(withB);
    m_player->setCacheCompletionSet(withB);
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(b->uuid) == 1; }, 30s));
    drainPool();
    EXPECT_EQ(reports.analysesOf(a->uuid), 1u);
    EXPECT_EQ(reports.cachedOf(a->uuid), 1u);
    EXPECT_EQ(reports.cachedOf(b->uuid), 1u);
    EXPECT_EQ(analysesStarted(a), 1u);

    // Out and back in: once more each.
    m_player->setAnalysisSet({b->uuid});
    m_player->setCacheCompletionSet({b->uuid});
    m_player->setAnalysisSet(withB);
    m_player->setCacheCompletionSet(withB);
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 2 && reports.cachedOf(a->uuid) == 2; }, 30s));
    drainPool();
    EXPECT_EQ(reports.analysesOf(b->uuid), 1u);
    EXPECT_EQ(reports.cachedOf(b->uuid), 1u);
    EXPECT_EQ(reports.analyses().size() + reports.cached().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(When, PlayerAnalysisSets,
                         ::testing::Values(SetsCase{"SetsFirst", true}, SetsCase{"SetsOnceCached", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A uuid that leaves the analysis set while its analysis waits behind a long
// one is dropped from the analyzer's queue: it never starts. A, put back
// after its first report, queues behind whatever is left, so its second
// report comes only after B would have started.
TEST_F(PlayerAnalysis, AUuidThatLeavesTheSetBeforeItsTurnIsNeverAnalysed)
{
    const auto a = track({.identifier = "a", .seconds = 120.0});
    const auto b = track({.identifier = "b", .seconds = 3.0});
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, true);
    m_player->enqueue(b, true);
    ASSERT_TRUE(waitUntil([&] { return completedCaching("a") && completedCaching("b"); }, 30s));

    m_player->setAnalysisSet({a->uuid, b->uuid});
    m_player->setAnalysisSet({a->uuid});
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 1; }, 60s));
    m_player->setAnalysisSet({});
    m_player->setAnalysisSet({a->uuid});
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 2; }, 60s));
    EXPECT_EQ(analysesStarted(b), 0u) << "B left the set before its turn";
    EXPECT_EQ(reports.analysesOf(b->uuid), 0u);
}

// A long-form item of the queue is not analysed when its file is cached,
// only when the host adds its uuid to the set.
TEST_F(PlayerAnalysis, ALongFormItemIsAnalysedOnlyWhenItsUuidIsAdded)
{
    const auto a = track({.identifier = "a", .seconds = 3.0, .longForm = true});
    ASSERT_TRUE(a);
    m_player->setAnalysisSet({a->uuid});
    m_player->enqueue(a, true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Analyzer: Skipping long-form item " + a->uuid + "."); }, 30s));
    drainPool();
    EXPECT_EQ(analysesStarted(a), 0u);

    m_player->setAnalysisSet({});
    m_player->setAnalysisSet({a->uuid});
    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 1; }, 30s));
}

// A stream still downloading its file is asked, not the play queue: the
// uuid added meanwhile is analysed and reported only once the download is
// complete, once.
TEST_F(PlayerAnalysis, AStreamStillDownloadingIsAnalysedAndReportedWhenItsFileIsComplete)
{
    // Uncompressed, so that the throttle holds the download back (about 4 s).
    const auto a = serverTrack({.identifier = "a", .seconds = 6.0, .format = "wav"}, "/_b/throttle=400000");
    ASSERT_TRUE(a);
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().buffered > 0; }, 30s));
    ASSERT_FALSE(completedCaching("a")) << "the download was quicker than the test";
    m_player->setAnalysisSet({a->uuid});
    m_player->setCacheCompletionSet({a->uuid});
    drainPool();
    EXPECT_EQ(analysesStarted(a), 0u);
    EXPECT_EQ(reports.cachedOf(a->uuid), 0u);

    ASSERT_TRUE(waitUntil([&] { return reports.analysesOf(a->uuid) == 1 && reports.cachedOf(a->uuid) == 1; }, 60s));
    EXPECT_TRUE(completedCaching("a"));
    drainPool();
    EXPECT_EQ(analysesStarted(a), 1u);
    EXPECT_EQ(reports.cachedOf(a->uuid), 1u);
}

// A stream whose file never arrives is neither analysed nor reported.
TEST_F(PlayerAnalysis, AStreamThatFailedIsNeitherAnalysedNorReported)
{
    const auto a = serverTrack({.identifier = "a", .seconds = 2.0}, "/_b/status=404");
    ASSERT_TRUE(a);
    m_player->setAnalysisSet({a->uuid});
    m_player->setCacheCompletionSet({a->uuid});
    m_player->enqueue(a, false);
    ASSERT_TRUE(waitForState("error", 30s));
    drainPool();
    m_player->setAnalysisSet({});
    m_player->setCacheCompletionSet({});
    m_player->setAnalysisSet({a->uuid});
    m_player->setCacheCompletionSet({a->uuid});
    drainPool();
    EXPECT_FALSE(completedCaching("a"));
    EXPECT_EQ(analysesStarted(a), 0u);
    EXPECT_TRUE(reports.analyses().empty());
    EXPECT_TRUE(reports.cached().empty());
}

// ---- Injected ramps ------------------------------------------------------------------

// Where B (heard on the right) began, in frames of A (heard on the left).
int64_t whereBBegan(const Capture& capture)
{
    const std::vector<float> left = capture.channel(0), right = capture.channel(1);
    constexpr int64_t kRampIn = PlayerTest::kRate * 5 / 1000; // past what a fade-in scales
    const int64_t at = firstWhere(right, 0, [](float v) { return counterFrame(v) >= kRampIn; });
    if (at < 0) return -1;
    const int64_t aFrame = counterFrame(left[static_cast<size_t>(at)]);
    if (aFrame < 0) return -1;
    return aFrame - counterFrame(right[static_cast<size_t>(at)]);
}

struct MoveCase
{
    const char* name;
    const char* into;         // "a" (the current item) or "b" (the next)
    std::string json;         // the injected analysis
    bool bStillOpening;       // B's server holds its answer while A is injected
    int overlapMs;            // what B overlaps A by afterwards
};

class PlayerInjectMove : public PlayerAnalysis, public ::testing::WithParamInterface<MoveCase>
{
};

// A's end ramp (3.25 s) and B's start ramp (1.5 s) overlap by 4.75 s. An
// injection into A or B, B opened or still opening, moves where B starts.
TEST_P(PlayerInjectMove, InjectedRampsMoveAPendingCrossfade)
{
    const MoveCase& c = GetParam();
    constexpr double kA = 12.0;
    const auto a = track({.identifier = "a", .seconds = kA, .endRamp = "-15 3.25"});
    const TrackRecipe bRecipe{.identifier = "b", .seconds = 6.0, .counterOnRight = true, .startRamp = "-15 1.5"};
    const auto b = c.bStillOpening ? serverTrack(bRecipe, "/_b/stall=2000") : track(bRecipe);
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_EQ(b->overlapDuration.load(), 4750);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Opening stream b."); }, 30s));
    if (c.bStillOpening)
        ASSERT_FALSE(log.contains("BASS: We're overlapping stream b")) << "B opened before the injection";
    else
        ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: We're overlapping stream b"); }, 30s));
    ASSERT_LT(snapshot().position, 3.0);

    m_player->injectTrackAnalysis((std::string(c.into) == "a" ? a : b)->uuid, c.json);
    EXPECT_TRUE(log.contains("Analyzer: Injecting ramps into in-flight item "));
    EXPECT_EQ(b->overlapDuration.load(), c.overlapMs);
    ASSERT_TRUE(waitUntil([&] { return snapshot().identifier == "b"; }, 60s));
    ASSERT_TRUE(hearMore(kDeviceAhead + 0.5));
    m_player->stop();

    const int64_t began = whereBBegan(captured());
    ASSERT_GE(began, 0) << "B was not heard beside A";
    EXPECT_NEAR(static_cast<double>(began), (kA - c.overlapMs / 1000.0) * kRate, kRate * kPeriodMs / 1000)
        << "B began at A's frame " << began;
}

INSTANTIATE_TEST_SUITE_P(
    Injections, PlayerInjectMove,
    ::testing::Values(
        // A's end ramp reaches -16 dB at once: 1.0 s, so 2.5 s in all.
        MoveCase{"IntoTheCurrent", "a", R"({"endRamp":[{"t":1.0,"db":-15}]})", false, 2500},
        MoveCase{"IntoTheCurrentWhileTheNextOpens", "a", R"({"endRamp":[{"t":1.0,"db":-15}]})", true, 2500},
        // B's start ramp at 0.5 s: 3.75 s in all.
        MoveCase{"IntoTheNext", "b", R"({"startRamp":[{"t":0.5,"db":-15}]})", false, 3750},
        MoveCase{"IntoTheNextWhileItOpens", "b", R"({"startRamp":[{"t":0.5,"db":-15}]})", true, 3750}),
    [](const auto& info) { return std::string(info.param.name); });

struct GaplessCase
{
    const char* name;
    bool bStillOpening;
};

class PlayerInjectGapless : public PlayerAnalysis, public ::testing::WithParamInterface<GaplessCase>
{
};

// An injection that leaves A without an end ramp takes the crossfade away:
// B (counting on from A on the same channel) follows A gaplessly, every
// frame once and in order.
TEST_P(PlayerInjectGapless, AnEmptiedRampTurnsAPendingCrossfadeIntoAGaplessJoin)
{
    constexpr double kA = 8.0, kB = 3.0;
    constexpr int64_t kAFrames = static_cast<int64_t>(kA * kRate);
    const auto a = track({.identifier = "a", .seconds = kA, .endRamp = "-15 3.25"});
    const TrackRecipe bRecipe{.identifier = "b", .seconds = kB, .firstFrame = kAFrames, .startRamp = "-15 1.5"};
    const auto b = GetParam().bStillOpening ? serverTrack(bRecipe, "/_b/stall=2000") : track(bRecipe);
    ASSERT_TRUE(a && b);
    m_player->enqueue(a, false);
    m_player->enqueue(b, false);
    ASSERT_EQ(b->overlapDuration.load(), 4750);
    ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: Opening stream b."); }, 30s));
    if (!GetParam().bStillOpening)
    {
        ASSERT_TRUE(waitUntil([&] { return log.contains("BASS: We're overlapping stream b"); }, 30s));
    }

    m_player->injectTrackAnalysis(a->uuid, R"({"startRamp":[{"t":0.5,"db":-15}]})");
    EXPECT_EQ(a->endRamp, "");
    EXPECT_EQ(a->startRamp, "-15.0000 0.5000");
    EXPECT_EQ(b->overlapDuration.load(), 0);
    EXPECT_EQ(b->rampInDuration.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return snapshot().identifier == "b" && snapshot().position > 1.0; }, 60s));
    m_player->stop();

    const std::vector<float> left = captured().channel(0);
    EXPECT_TRUE(countsThrough(left, 0, kAFrames + kRate / 2));
    EXPECT_TRUE(log.contains("BASS: We're gaplessly connecting the two streams a -> b."));
}

INSTANTIATE_TEST_SUITE_P(Injections, PlayerInjectGapless,
                         ::testing::Values(GaplessCase{"OnceTheNextIsOpen", false},
                                           GaplessCase{"WhileTheNextOpens", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bad input through the exports ----------------------------------------------------

std::mutex g_hostMutex;
std::vector<std::string> g_hostAnalyses; // guarded by g_hostMutex

void onHostAnalysis(const char* json, void*)
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_hostAnalyses.emplace_back(json);
}

size_t hostAnalysesOf(const std::string& uuid)
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    size_t count = 0;
    for (const std::string& json : g_hostAnalyses) count += json.find("{\"uuid\":\"" + uuid + "\"") == 0;
    return count;
}

// Texts that are not what the exports take: each is logged and changes
// nothing (the ramps and overlap of the items, the host's sets); a set of
// 100,000 uuids is taken whole, at once.
TEST_F(PlayerAnalysis, BadInputIsLoggedAndChangesNothing)
{
    const auto a = track({.identifier = "a", .seconds = 20.0, .endRamp = "-15 3.25"});
    const auto b = track({.identifier = "b", .seconds = 3.0, .startRamp = "-15 1.5"});
    ASSERT_TRUE(a && b);
    vantic_set_analysis_callback(onHostAnalysis, nullptr);
    const std::string aSet = "[\"" + a->uuid + "\"]";
    vantic_set_analysis_set(aSet.c_str());
    m_player->enqueue(a, true);
    m_player->enqueue(b, true);
    ASSERT_TRUE(waitUntil([&] { return hostAnalysesOf(a->uuid) == 1 && completedCaching("b"); }, 30s));

    struct Bad
    {
        std::string text;
        const char* logged;
    };
    const std::string huge = "{\"endRamp\":[{\"t\":1e300,\"db\":0}],\"startRamp\":[]}";
    const std::vector<Bad> injections = {
        {R"({"endRamp":[{"t":NaN,"db":0}]})", "Analyzer: injectTrackAnalysis got malformed JSON for "},
        {"[]", "Analyzer: injectTrackAnalysis got malformed JSON for "},
        {"not json", "Analyzer: injectTrackAnalysis got malformed JSON for "},
        {std::string(100000, '{'), "Analyzer: injectTrackAnalysis got malformed JSON for "},
        {huge, "Analyzer: injectTrackAnalysis got ramp values out of range for "},
        {R"({"endRamp":[{"t":1,"db":-1e39}]})", "Analyzer: injectTrackAnalysis got ramp values out of range for "},
    };
    for (const Bad& bad : injections)
    {
        SCOPED_TRACE(bad.text.substr(0, 60));
        log.clear();
        vantic_inject_track_analysis(a->uuid.c_str(), bad.text.c_str());
        EXPECT_TRUE(log.contains(bad.logged + a->uuid + "."));
        EXPECT_EQ(a->endRamp, "-15 3.25");
        EXPECT_EQ(a->startRamp, "");
        EXPECT_EQ(b->overlapDuration.load(), 4750);
    }
    vantic_inject_track_analysis(nullptr, R"({"endRamp":[]})");
    vantic_inject_track_analysis(a->uuid.c_str(), nullptr);
    EXPECT_EQ(b->overlapDuration.load(), 4750);

    const std::vector<const char*> sets = {"not json", "{\"a\":1}", "\"" , "", nullptr};
    for (const char* text : sets)
    {
        SCOPED_TRACE(text ? text : "NULL");
        log.clear();
        vantic_set_analysis_set(text);
        vantic_set_cache_completion_set(text);
        // Malformed host JSON changes nothing and is not logged.
        EXPECT_FALSE(log.contains("JSON"));
    }

    // 100,000 uuids with A among them: A stays in the set (no new analysis);
    // B comes last and is analysed, after anything queued before it.
    std::string many = "[";
    for (int i = 0; i < 100000; ++i) many += "\"" + std::string(56, 'e') + fmt::format("{:08x}", i) + "\",";
    const std::string large = many + "\"" + a->uuid + "\",\"" + b->uuid + "\"]";
    const auto started = std::chrono::steady_clock::now();
    vantic_set_analysis_set(large.c_str());
    vantic_set_cache_completion_set(large.c_str());
    // A bound against a cost that grows with the square of the set (hours
    // at this size), with room for a loaded machine: how fast the calls are
    // is for the benchmarks.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    ASSERT_TRUE(waitUntil([&] { return hostAnalysesOf(b->uuid) == 1; }, 30s));
    EXPECT_EQ(hostAnalysesOf(a->uuid), 1u);
}

// ---- Host calls racing a playing queue ---------------------------------------------

std::atomic<size_t> g_ignoredAnalyses{0};
void ignoreAnalysis(void*, const std::string&) { ++g_ignoredAnalyses; }
void ignoreCached(void*, const std::string&) {}

// Set changes, injections and callback swaps from four host threads for a
// bounded time while a queue of short tracks plays, opens, caches and joins:
// nothing deadlocks (under ThreadSanitizer: no race), and the player ends
// stopped.
TEST_F(PlayerAnalysis, ConcurrencyHostCallsRaceAPlayingQueue)
{
    std::vector<std::shared_ptr<MediaItem>> items;
    std::vector<std::string> uuids;
    for (int i = 0; i < 6; ++i)
    {
        items.push_back(track({.identifier = "t" + std::to_string(i), .seconds = 1.0, .startRamp = "-15 0.2",
                               .endRamp = "-15 0.2"}));
        ASSERT_TRUE(items.back());
        uuids.push_back(items.back()->uuid);
    }
    for (const auto& item : items) m_player->enqueue(item, false);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            m_player->setAnalysisSet(i % 3 ? uuids : std::vector<std::string>{uuids[static_cast<size_t>(i) % 6]});
            std::this_thread::sleep_for(11ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            m_player->setCacheCompletionSet(i % 2 ? uuids : std::vector<std::string>{});
            std::this_thread::sleep_for(13ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            const std::string& uuid = uuids[static_cast<size_t>(i) % 6];
            m_player->injectTrackAnalysis(uuid, i % 2 ? R"({"startRamp":[{"t":0.1,"db":-15}],"endRamp":[{"t":0.3,"db":-15}]})"
                                                      : R"({"startRamp":[]})");
            std::this_thread::sleep_for(7ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            if (i % 2)
            {
                m_player->setAnalysisCompleteCallback(Reports::OnAnalysis, &reports);
                m_player->setCacheCompleteCallback(Reports::OnCached, &reports);
            }
            else
            {
                m_player->setAnalysisCompleteCallback(ignoreAnalysis, nullptr);
                m_player->setCacheCompleteCallback(i % 4 ? ignoreCached : nullptr, nullptr);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    // Until the queue has played out, or a bounded time.
    waitUntil([&] { return snapshot().state == "stopped"; }, 30s);
    stop = true;
    for (auto& thread : threads) thread.join();
    m_player->stop();
    EXPECT_TRUE(waitForState("stopped", 20s));

    // The analyses go with the set; the process must not end under the one
    // still running. Each one started ends skipped or reported.
    m_player->setAnalysisSet({});
    EXPECT_TRUE(waitUntil(
        [&] {
            return log.matching("Analyzer: Starting analysis of ").size() ==
                   log.matching("Analyzer: Skipped result for ").size() + reports.analyses().size() +
                       g_ignoredAnalyses.load();
        },
        30s));
}
} // namespace

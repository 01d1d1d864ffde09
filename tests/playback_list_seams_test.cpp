// The player's list at the seams of a join and at the end of the queue, as
// a host sees it through the library on the WAV capture device: the current
// item, the state report and the queue list follow what is heard, not what
// the mix has taken (the device holds half a second the listener has not
// heard yet). Tracks carry a sample counter, so a lost or repeated frame
// shows in the capture. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "EngineFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = kDeviceRate;

std::vector<ChannelSignal> counters(int64_t from = 0)
{
    return {ChannelSignal::counter(from), ChannelSignal::counter(from)};
}

int64_t frames(double seconds)
{
    return static_cast<int64_t>(seconds * kRate + 0.5);
}

// One look at the player: the state and the queue list, and how much the
// capture held right after.
struct Look
{
    StateDoc state;
    std::string queue;
    size_t written = 0;
};

// The index in the capture that carries the frame, or -1.
int64_t indexOf(const std::vector<float>& samples, int64_t frame)
{
    return firstWhere(samples, 0, [frame](float v) { return counterFrame(v) == frame; });
}

class ListSeams : public EngineTest
{
protected:
    Look look() const
    {
        // The queue list first: a list read before a report that names A
        // must still hold A (the list only moves on).
        Look l;
        l.queue = queueText();
        l.state = stateNow();
        l.written = capture->frames();
        return l;
    }
    // Looks at the player every few milliseconds until `done` holds (or the
    // time is up), keeping every look.
    std::vector<Look> watch(const std::function<bool(const Look&)>& done, std::chrono::seconds timeout = 60s)
    {
        std::vector<Look> looks;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
        {
            looks.push_back(look());
            if (done(looks.back())) break;
            std::this_thread::sleep_for(3ms);
        }
        return looks;
    }
    // A, B and C of 3 s each, counting on from one another; the frames of
    // one track.
    int64_t enqueueCountedThree()
    {
        const int64_t n = frames(3.0);
        enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 3.0)});
        enqueue({.identifier = "B", .endpoint = track("b.flac", counters(n), 3.0)});
        enqueue({.identifier = "C", .endpoint = track("c.flac", counters(2 * n), 3.0)});
        return n;
    }
    bool reach(const std::string& identifier, double at)
    {
        return waitState([&](const StateDoc& s) { return s.identifier == identifier && s.time >= at; }, 60s);
    }
    std::vector<float> playOut()
    {
        EXPECT_TRUE(waitForEnd(60s)) << stateText();
        EXPECT_TRUE(capture->hearMore(0.7));
        return capture->heard().channel(0);
    }
};
} // namespace

// ---- The end of the queue and of a track ------------------------------------------

// "stopped" comes once the last frame of the queue has been heard, and not
// much later; until then the last item is reported, with its length.
TEST_F(ListSeams, TheEndOfTheQueueIsReportedOnceItsLastFrameIsHeard)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = frames(3.0);
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 3.0)});
    ASSERT_TRUE(reach("A", 2.0));
    const auto looks = watch([](const Look& l) { return l.state.valid && l.state.identifier.empty(); });
    ASSERT_FALSE(looks.empty());
    ASSERT_TRUE(looks.back().state.identifier.empty()) << looks.back().queue;
    for (const Look& l : looks)
    {
        if (l.state.identifier == "A")
        {
            EXPECT_NEAR(l.state.duration, 3.0, 0.01) << "A's length was lost";
        }
    }
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto heard = capture->heard().channel(0);
    const int64_t last = indexOf(heard, n - 1);
    ASSERT_GE(last, 0) << "A's last frame was never heard";
    // The capture file is written a block at a time: it may hold a little
    // less than the output has played.
    const size_t written = looks.back().written;
    EXPECT_GT(int64_t(written) + kPeriodFrames, last) << "\"stopped\" came " << double(last - int64_t(written)) / kRate
                                                       << " s before A's last frame was heard";
    EXPECT_LT(int64_t(written) - last, frames(0.3)) << "\"stopped\" came late";
    // Read after the report: the list of the last look was read before it,
    // and may still hold A (a loaded machine ended A between the two reads).
    EXPECT_EQ(queueText(), "[]");
}

// At a gapless join the report, the queue list and the duration stay with
// the first track until the second one is heard.
TEST_F(ListSeams, AGaplessJoinIsReportedWhenItIsHeard)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = enqueueCountedThree();
    ASSERT_TRUE(reach("A", 2.0));
    const auto looks = watch([](const Look& l) { return l.state.identifier == "B"; });
    ASSERT_FALSE(looks.empty());
    ASSERT_EQ(looks.back().state.identifier, "B");
    for (const Look& l : looks)
    {
        EXPECT_GT(l.state.duration, 2.99) << l.state.identifier << " without its length";
        if (l.state.identifier == "A")
        {
            EXPECT_EQ(l.queue, R"(["A","B"])");
        }
    }
    // Read after the report that named B (the last look's list came before
    // it, and may still be A's).
    EXPECT_EQ(queueText(), R"(["B","C"])");
    EXPECT_GT(looks.back().state.duration, 2.99);
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto heard = capture->heard().channel(0);
    const int64_t bFirst = indexOf(heard, n);
    ASSERT_GE(bFirst, 0);
    EXPECT_GT(int64_t(looks.back().written) + kPeriodFrames, bFirst) << "B was reported before it was heard";
    // The last look that named A came with B not heard for long.
    const Look& lastA = looks[looks.size() - 2];
    EXPECT_LT(int64_t(lastA.written) - bFirst, frames(0.3)) << "A was reported long after B was heard";
    EXPECT_TRUE(countsThrough(playOut(), 0, 3 * n - 1));
}

// ---- Removing around a gapless join -------------------------------------------------

// A, B and C of 3 s each, counted on from one another. B is removed when A's
// reported time reaches `before` seconds short of its end: B is never heard,
// A is heard to its last frame, then C joined to it; the state and the queue
// list name A and C at once.
struct RemoveNextRow
{
    const char* name;
    double before;
};

class ListSeamsRemoveNext : public ListSeams, public ::testing::WithParamInterface<RemoveNextRow>
{
};

TEST_P(ListSeamsRemoveNext, TheNextIsNeverHeardAndTheCurrentEndsWhole)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = enqueueCountedThree();
    ASSERT_TRUE(reach("A", 3.0 - GetParam().before));
    vantic.remove("B");
    // A, until its last frame is heard (which may come soon after the call).
    const Look after = look();
    if (after.state.identifier == "A")
    {
        EXPECT_EQ(after.queue, R"(["A","C"])");
    }
    else
    {
        EXPECT_EQ(after.state.identifier, "C");
        EXPECT_EQ(after.queue, R"(["C"])");
    }
    const auto heard = playOut();
    const auto got = runs(heard);
    // No frame of B; A to its last frame, none of it lost or heard twice
    // (within the period the output moves by meanwhile); then C whole.
    ASSERT_GE(got.size(), 2u) << describe(got);
    EXPECT_EQ(got.front().first, 0) << describe(got);
    int64_t aHeard = 0, aLast = -1;
    for (const auto& r : got)
    {
        EXPECT_TRUE(r.last < n || r.first >= 2 * n) << "heard of B: " << describe(got);
        if (r.last < n)
        {
            aHeard += r.last - r.first + 1;
            aLast = std::max(aLast, r.last);
        }
    }
    EXPECT_EQ(aLast, n - 1) << "A's end was lost: " << describe(got);
    EXPECT_NEAR(double(aHeard), double(n), double(kPeriodFrames)) << describe(got);
    EXPECT_TRUE(countsThrough(heard, 2 * n, 3 * n - 1)) << describe(got);
}

INSTANTIATE_TEST_SUITE_P(Before, ListSeamsRemoveNext,
                         ::testing::Values(RemoveNextRow{"HalfASecond", 0.5}, RemoveNextRow{"TwoTenths", 0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Removing and stopping what is heard ----------------------------------------------

// Removing the item heard: the follower is reported once it is heard, and
// it is heard soon after the call (the output drops what it held of the
// removed one, which fades from where it was heard).
TEST_F(ListSeams, TheFollowerOfARemovedItemIsReportedWhenItIsHeard)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::level(0.5), {}}, 10.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter()}, 3.0)});
    ASSERT_TRUE(reach("A", 1.5));
    const size_t calledAt = capture->frames();
    vantic.remove("A");
    const auto looks = watch([](const Look& l) { return l.state.identifier == "B"; }, 20s);
    ASSERT_EQ(looks.back().state.identifier, "B");
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto right = capture->heard().channel(1);
    const int64_t bStart = firstWhere(right, calledAt, [](float v) { return v != 0.0f; });
    ASSERT_GE(bStart, 0);
    EXPECT_EQ(counterFrame(right[bStart]), 0);
    // Reported as the output starts to play it: it then holds a couple of
    // periods, and the capture file a block less.
    EXPECT_GT(int64_t(looks.back().written) + 4 * kPeriodFrames, bStart) << "B was reported before it was heard";
    EXPECT_LT(bStart - int64_t(calledAt), frames(0.25)) << "B was heard only after what the output held of A";
}

// A stop is heard at once: the fade out starts where the item is heard, and
// nothing sounds after it (what the output held of the item is dropped).
TEST_F(ListSeams, AStopDropsWhatTheOutputHolds)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::level(0.5), {}}, 10.0)});
    ASSERT_TRUE(reach("A", 1.5));
    vantic.stop();
    // From the call's return (a busy machine may take a while inside it).
    const size_t calledAt = capture->frames();
    ASSERT_TRUE(waitForEnd(5s)) << stateText();
    ASSERT_TRUE(capture->hearMore(0.8));
    const auto left = capture->heard().channel(0);
    int64_t lastSound = -1;
    for (size_t i = calledAt; i < left.size(); ++i)
        if (std::abs(left[i]) >= 0.5f * 1e-3f) lastSound = int64_t(i);
    ASSERT_GE(lastSound, int64_t(calledAt));
    EXPECT_LT(lastSound - int64_t(calledAt), frames(0.15) + 6 * kPeriodFrames)
        << "heard " << double(lastSound - int64_t(calledAt)) / kRate << " s after the stop";
}

// Removing the item heard while paused: the follower is kept paused, and
// says so, until the resume; then it is heard from its first frame.
TEST_F(ListSeams, RemovingTheCurrentWhilePausedKeepsTheFollowerPaused)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", {ChannelSignal::level(0.5), {}}, 10.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", {{}, ChannelSignal::counter()}, 3.0)});
    ASSERT_TRUE(reach("A", 1.0));
    vantic.pause(0);
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.state == "paused"; })) << stateText();
    vantic.remove("A");
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "B"; })) << stateText();
    const size_t removedAt = capture->frames();
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until)
    {
        const StateDoc s = stateNow();
        ASSERT_EQ(s.state, "paused") << "B is reported " << s.state << " while nothing sounds";
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(firstWhere(capture->heard().channel(1), removedAt, [](float v) { return v != 0.0f; }), -1)
        << "B was heard while paused";
    vantic.resume();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "B" && s.state == "playing"; })) << stateText();
    const auto right = playOut();
    const auto b = capture->heard().channel(1);
    const int64_t bStart = firstWhere(b, removedAt, [](float v) { return v != 0.0f; });
    ASSERT_GE(bStart, 0) << "B was never heard";
    EXPECT_TRUE(countsThrough(std::vector<float>(b.begin() + bStart, b.end()), frames(1.0), frames(3.0) - 1));
}

// ---- Reports of an item before it plays ------------------------------------------------

// The first reports of an item queued playing never say "paused".
TEST_F(ListSeams, AnItemQueuedPlayingIsNeverReportedPaused)
{
    ENGINE_TEST_HERE();
    start();
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 3.0)});
    ASSERT_TRUE(host.waitReport([](const StateDoc& s) { return s.identifier == "A" && s.state == "playing"; }, 0, 20s))
        << stateText();
    for (const auto& report : host.reports())
    {
        if (report.doc.identifier != "A") continue;
        EXPECT_NE(report.doc.state, "paused") << report.json;
        if (report.doc.state == "playing") break;
    }
}

// An item that can never play ends in "error", with one log line that
// names it and tells why, instead of "buffering" for ever.
struct UnplayableRow
{
    const char* name;
    std::string json;
    const char* why;
};

class ListSeamsUnplayable : public ListSeams, public ::testing::WithParamInterface<UnplayableRow>
{
};

TEST_P(ListSeamsUnplayable, EndsInErrorWithOneLogLine)
{
    ENGINE_TEST_HERE();
    start();
    vantic.enqueue(GetParam().json.c_str());
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "U" && s.state == "error"; }, 10s))
        << stateText();
    // The host's log callback may come after the state that followed it.
    ASSERT_TRUE(host.waitLog("Stream U can't be played", 10s));
    const auto lines = host.logsWith("Stream U can't be played");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(GetParam().why), std::string::npos) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Items, ListSeamsUnplayable,
    ::testing::Values(UnplayableRow{"NoParts", R"({"identifier":"U","ratingKey":"u","parts":[]})", "no parts"},
                      UnplayableRow{"PlainPathWithoutAConnection",
                                    R"({"identifier":"U","ratingKey":"u","parts":[{"endpoint":"/library/parts/1/file.flac",)"
                                    R"("container":"flac","codec":"flac"}]})",
                                    "no server connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Seeking in the last frames of a track -------------------------------------------------

// A seek while the output still holds A's end, after the mix went on with B:
// A plays again from the target, to its end, and B follows it gaplessly,
// whole.
TEST_F(ListSeams, ASeekInTheLastFramesOfATrackPlaysItAgainThenTheNext)
{
    ENGINE_TEST_HERE();
    start();
    const int64_t n = frames(3.0);
    enqueue({.identifier = "A", .endpoint = track("a.flac", counters(), 3.0)});
    enqueue({.identifier = "B", .endpoint = track("b.flac", counters(n), 3.0)});
    ASSERT_TRUE(reach("A", 2.85));
    vantic.seek_time(1000);
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.identifier == "A" && s.time < 2.0; })) << stateText();
    const auto heard = playOut();
    const auto got = runs(heard);
    ASSERT_GE(got.size(), 2u) << describe(got);
    EXPECT_EQ(got[0].first, 0) << describe(got);
    EXPECT_EQ(got[1].first, frames(1.0)) << describe(got);
    EXPECT_TRUE(countsThrough(std::vector<float>(heard.begin() + got[1].begin, heard.end()), frames(1.0), 2 * n - 1))
        << describe(got);
}

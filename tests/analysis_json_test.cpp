// The analysis bridge's texts: the analysis JSON the host receives, the
// ramps it hands back, the item ramp text written from them and the host's
// uuid sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "AnalysisJson.h"
#include "MediaItem.h"

using namespace AnalysisJson;

namespace
{
// ---- Writing ---------------------------------------------------------------------

TEST(AnalysisJsonWrite, KeysInOrderAndFloatsInTheirShortestDoubleForm)
{
    // Points are written as {t, db}. Both values widen from float to double before they are
    // printed, so 0.1f shows as 0.10000000149011612, while 3.5 is exact in binary and stays short.
    AnalysisResult result;
    result.startRamp = {{0.0f, -51.0f}, {0.1f, 3.5f}};
    result.endRamp = {{12.25f, -6.0f}};
    // These values cover the number forms: a whole number keeps its ".0", and the very small and
    // very large ones switch to an exponent, as in 1.0000000116860974e-7.
    result.seekprint = {-200.0f, -14.100000381f, 1e-7f, 3e30f};
    result.analysisVersion = 1;
    // The flag has no key in the expected text; a host sees only the five keys.
    result.valid = true;
    EXPECT_EQ(WriteAnalysis("ab12", result),
              R"({"uuid":"ab12","startRamp":[{"t":0.0,"db":-51.0},{"t":0.10000000149011612,"db":3.5}],)"
              R"("endRamp":[{"t":12.25,"db":-6.0}],"seekprint":[-200.0,-14.100000381469727,1.0000000116860974e-7,)"
              R"(2.999999894026671e30],"analysisVersion":1})");

    // A default result still writes all its keys, with empty arrays and version 0, so a host needs
    // no check for absent keys.
    EXPECT_EQ(WriteAnalysis("u", AnalysisResult{}),
              R"({"uuid":"u","startRamp":[],"endRamp":[],"seekprint":[],"analysisVersion":0})");
}

// What the host receives reads back as the same points.
TEST(AnalysisJsonWrite, TheHostsTextInjectsTheSameRamps)
{
    AnalysisResult result;
    // Fifteen points run from 0 s at -51 dB to 1.4 s at about 44.2 dB (-51 + 6.8 * 14), which
    // stays inside the accepted level range of -51 to 51.
    for (int i = 0; i < 15; ++i)
        result.startRamp.push_back({0.1f * static_cast<float>(i), -51.0f + 6.8f * static_cast<float>(i)});
    // The first point sits exactly on the upper level limit and the last level is tiny, so both
    // the range check and the exponent form are put through the round trip.
    result.endRamp = {{0.0f, 51.0f}, {7.123456f, -0.000001f}};
    // The reader has no output for the seekprint, the uuid or the version; their presence must not
    // disturb the ramps.
    result.seekprint.assign(128, -23.5f);
    std::vector<RampPoint> start, end;
    ASSERT_EQ(ReadInjectedAnalysis(WriteAnalysis("x", result), start, end), InjectStatus::Ok);
    // The sizes are asserted before the points are read, because the loop and the end[1] checks
    // index by them.
    ASSERT_EQ(start.size(), result.startRamp.size());
    ASSERT_EQ(end.size(), result.endRamp.size());
    for (size_t i = 0; i < start.size(); ++i)
    {
        // Exact equality is right here: the text reads back to the same double, and a double that
        // came from a float narrows to that float without loss.
        EXPECT_EQ(start[i].t, result.startRamp[i].t);
        EXPECT_EQ(start[i].db, result.startRamp[i].db);
    }
    EXPECT_EQ(end[1].t, 7.123456f);
    EXPECT_EQ(end[1].db, -0.000001f);
}

// ---- Item ramp text ----------------------------------------------------------------

TEST(AnalysisRampText, LevelThenTimePairsJoinedBySemicolons)
{
    EXPECT_EQ(SerializeRampForMediaItem({}), "");
    // The order swaps on the way out: the point {0.5, -12} holds time first, the text "-12.0000
    // 0.5000" holds level first.
    EXPECT_EQ(SerializeRampForMediaItem({{0.5f, -12.0f}, {2.0f, -3.25f}}), "-12.0000 0.5000;-3.2500 2.0000");
    // The extremes of the limits fit their 64-byte pair whole.
    const std::string extremes = SerializeRampForMediaItem(
        {{static_cast<float>(kMaxRampSeconds), static_cast<float>(kMinRampDb)}, {0.0f, static_cast<float>(kMaxRampDb)}});
    // Floats of this size are 0.25 apart, so the limit of 2147483.647 s becomes 2147483.75 and
    // prints with that fraction.
    EXPECT_EQ(extremes, "-51.0000 2147483.7500;51.0000 0.0000");
}

// The text reads back through the item's ramp reader, and two injected ramps
// give the overlap they describe.
TEST(AnalysisRampText, ReadsBackAsTheItemsRampAndShapesTheOverlap)
{
    const std::vector<RampPoint> end = {{0.0f, -51.0f}, {3.25f, -15.0f}};
    const std::vector<RampPoint> start = {{0.0f, -51.0f}, {1.5f, -15.0f}};
    // The elements read back are pointers, so the size is asserted before the second one is
    // dereferenced.
    const RampElements read = ParseRamp(SerializeRampForMediaItem(end));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1]->db, -15.0f);
    EXPECT_EQ(read[1]->t, 3.25f);

    auto source = std::make_shared<MediaSource>("server://x", "", "1", std::vector<std::shared_ptr<NetworkConnection>>{});
    auto previous = std::make_shared<MediaItem>(source, std::vector<std::shared_ptr<MediaPart>>{}, "a", "", "1", 0, -1, 0);
    auto item = std::make_shared<MediaItem>(source, std::vector<std::shared_ptr<MediaPart>>{}, "b", "", "2", 0, -1, 0);
    // The outgoing track supplies its end ramp and the incoming one its start ramp. Both must be
    // set before ComputeOverlap, which works from them.
    previous->endRamp = SerializeRampForMediaItem(end);
    item->startRamp = SerializeRampForMediaItem(start);
    MediaItem::ComputeOverlap(previous, item, item->overlapDuration, item->rampInDuration);
    // -16 dB is crossed between the two points of each ramp.
    EXPECT_GT(item->overlapDuration.load(), 4000);
    // On a straight line from -51 to -15 dB, -16 dB lies 35/36 of the way: about 3.16 s into the
    // end ramp and 1.46 s into the start ramp, together some 4618 ms. The upper bound is the sum
    // of the full ramps, 3.25 + 1.5 s, so taking the last points instead of the crossings fails.
    EXPECT_LT(item->overlapDuration.load(), 4750);
}

// ---- Reading injected ramps ----------------------------------------------------------

struct InjectCase
{
    // This becomes part of the test's name, so it must be unique within the suite and hold only
    // letters, digits or underscores.
    const char* name;
    std::string text;
    InjectStatus status;
    // The expected ramps count only when the status is Ok; the failing cases leave them empty.
    std::vector<RampPoint> start;
    std::vector<RampPoint> end;
};

class AnalysisInject : public ::testing::TestWithParam<InjectCase>
{
};

TEST_P(AnalysisInject, ReadsBothRampsAndNothingElse)
{
    const InjectCase& c = GetParam();
    // Both outputs start with a stray point, so a reader that appends, or leaves a missing ramp
    // untouched, gives the wrong size.
    std::vector<RampPoint> start = {{9.0f, 9.0f}}, end = {{9.0f, 9.0f}};
    ASSERT_EQ(ReadInjectedAnalysis(c.text, start, end), c.status);
    // After a failure only the status is checked; what the outputs then hold is not pinned down
    // here.
    if (c.status != InjectStatus::Ok) return;
    ASSERT_EQ(start.size(), c.start.size());
    ASSERT_EQ(end.size(), c.end.size());
    for (size_t i = 0; i < start.size(); ++i)
    {
        EXPECT_EQ(start[i].t, c.start[i].t);
        EXPECT_EQ(start[i].db, c.start[i].db);
    }
    for (size_t i = 0; i < end.size(); ++i)
    {
        EXPECT_EQ(end[i].t, c.end[i].t);
        EXPECT_EQ(end[i].db, c.end[i].db);
    }
}

// Malformed means the text as a whole cannot be used: not JSON, nested too deeply, or no object at
// the top. OutOfRange means a well-formed number past a limit, such as 51.5 dB, -0.5 s or 1e39,
// which no float can hold. A wrongly shaped element or ramp is neither: it is dropped and the
// status stays Ok.
INSTANTIATE_TEST_SUITE_P(
    Texts, AnalysisInject,
    ::testing::Values(
        InjectCase{"BothRamps", R"({"startRamp":[{"t":1,"db":-3}],"endRamp":[{"db":2.5,"t":0.5}]})", InjectStatus::Ok,
                   {{1.0f, -3.0f}}, {{0.5f, 2.5f}}},
        InjectCase{"OnlyStartEmptiesTheEnd", R"({"startRamp":[{"t":1,"db":-3}]})", InjectStatus::Ok, {{1.0f, -3.0f}}, {}},
        InjectCase{"TheUuidInsideIsIgnored", R"({"uuid":"other","endRamp":[{"t":2,"db":0}]})", InjectStatus::Ok, {},
                   {{2.0f, 0.0f}}},
        InjectCase{"ElementsThatAreNotPointsAreSkipped",
                   R"({"startRamp":[{"db":1},{"t":1,"db":"2"},3,null,[1,2],{"t":4,"db":5,"x":1}]})", InjectStatus::Ok,
                   {{4.0f, 5.0f}}, {}},
        InjectCase{"ARampThatIsNotAnArrayIsEmpty", R"({"startRamp":{"t":1,"db":1},"endRamp":"1 2"})", InjectStatus::Ok,
                   {}, {}},
        InjectCase{"TheLimitsThemselves", R"({"startRamp":[{"t":0,"db":-51},{"t":2147483.647,"db":51}]})",
                   InjectStatus::Ok, {{0.0f, -51.0f}, {2147483.647f, 51.0f}}, {}},
        InjectCase{"AnArrayIsMalformed", "[]", InjectStatus::Malformed, {}, {}},
        InjectCase{"NotJson", "startRamp: 1", InjectStatus::Malformed, {}, {}},
        InjectCase{"Empty", "", InjectStatus::Malformed, {}, {}},
        InjectCase{"NaN", R"({"startRamp":[{"t":NaN,"db":0}]})", InjectStatus::Malformed, {}, {}},
        InjectCase{"Infinity", R"({"startRamp":[{"t":Infinity,"db":0}]})", InjectStatus::Malformed, {}, {}},
        InjectCase{"DeepNesting", std::string(200000, '[') + std::string(200000, ']'), InjectStatus::Malformed, {}, {}},
        InjectCase{"HugeTime", R"({"startRamp":[{"t":1e300,"db":0}]})", InjectStatus::OutOfRange, {}, {}},
        InjectCase{"HugeLevel", R"({"endRamp":[{"t":1,"db":-1e39}]})", InjectStatus::OutOfRange, {}, {}},
        InjectCase{"LevelPastTheLimit", R"({"endRamp":[{"t":1,"db":51.5}]})", InjectStatus::OutOfRange, {}, {}},
        InjectCase{"NegativeTime", R"({"startRamp":[{"t":-0.5,"db":0}]})", InjectStatus::OutOfRange, {}, {}},
        InjectCase{"TimePastTheLimit", R"({"startRamp":[{"t":2147484,"db":0}]})", InjectStatus::OutOfRange, {}, {}},
        InjectCase{"HugeInteger", R"({"startRamp":[{"t":18446744073709551615,"db":0}]})", InjectStatus::OutOfRange,
                   {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Uuid sets -------------------------------------------------------------------------

struct SetCase
{
    const char* name;
    std::string text;
    bool ok;
    // Compared only when ok is true; otherwise the test expects the caller's set unchanged.
    std::vector<std::string> uuids;
};

class AnalysisUuidSet : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(AnalysisUuidSet, TakesTheStringsOfAnArray)
{
    const SetCase& c = GetParam();
    // The stray entry tells the two outcomes apart: success must replace it, failure must leave it
    // alone.
    std::vector<std::string> uuids = {"left alone"};
    ASSERT_EQ(ReadUuidSet(c.text, uuids), c.ok);
    if (c.ok)
        EXPECT_EQ(uuids, c.uuids);
    else
        EXPECT_EQ(uuids, std::vector<std::string>{"left alone"});
}

// Non-strings are skipped, while order and duplicates are kept. The "a\0b" case gives its length
// of 3, since a plain literal would end at the zero byte. The 200 nested arrays parse, but the
// outer one holds an array and no string, so the result is an empty set with success.
INSTANTIATE_TEST_SUITE_P(
    Texts, AnalysisUuidSet,
    ::testing::Values(SetCase{"StringsInOrder", R"(["a", 5, "b", null, {"c":1}, ["d"], "a"])", true, {"a", "b", "a"}},
                      SetCase{"Empty", "[]", true, {}},
                      SetCase{"AtTheirFullLength", R"(["a\u0000b"])", true, {std::string("a\0b", 3)}},
                      SetCase{"NotJson", "a, b", false, {}}, SetCase{"NoText", "", false, {}},
                      SetCase{"AnObject", R"({"a":"b"})", false, {}}, SetCase{"AString", R"("a")", false, {}},
                      SetCase{"TrailingText", R"(["a"] x)", false, {}},
                      // Nested past the reader's limit of 256 levels: not read, the set stays.
                      SetCase{"DeepNesting", std::string(200000, '[') + std::string(200000, ']'), false, {}},
                      SetCase{"NestedWithinTheLimit", std::string(200, '[') + std::string(200, ']'), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalysisUuidSetSize, AHundredThousandUuidsAreAllRead)
{
    std::string text = "[";
    // The comma goes before each entry but the first, giving ["0","1",...] with no trailing comma,
    // which would not be valid JSON.
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += "]";
    std::vector<std::string> uuids;
    ASSERT_TRUE(ReadUuidSet(text, uuids));
    ASSERT_EQ(uuids.size(), 100000u);
    // The first and last entries show that the order held and nothing was cut off at either end.
    EXPECT_EQ(uuids.front(), "0");
    EXPECT_EQ(uuids.back(), "99999");
}
} // namespace

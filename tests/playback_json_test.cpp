// The JSON of the playback exports: the queue item read into media records
// (every member at its default when missing or mistyped), the client
// identity, the state document and the queue list.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "MediaItem.h"
#include "NetworkConnection.h"
#include "PlaybackJson.h"
#include "Settings.h"

using namespace api_json;

namespace
{
// What one item JSON becomes; the defaults are those of an empty object.
struct ItemRow
{
    // Doubles as the suffix of the test's name through the lambda that ends the instantiation, so
    // it has to be unique among the rows and hold only letters, digits or underscores.
    const char* name;
    const char* json;
    // Counts the array's elements whatever their type: `[1,"x",null,[]]` gives 4 parts, while an
    // object in place of the array gives 0.
    size_t parts = 0;
    size_t connections = 0;
    std::string identifier = "";
    // The integer members take only numbers written as integers that fit: `5000.0`, `5e3`,
    // `"5000"` and 3000000000 (above 2147483647) all leave 0 here. A start offset of -500 also
    // reads as 0, whereas a display offset of -20 is kept.
    int itemStartOffset = 0;
    // Differs from the other offsets: -1 is what a missing or unusable `endOffset` leaves, so 0
    // stays distinguishable as a given value.
    int itemEndOffset = -1;
    int itemDisplayOffset = 0;
    float gain = 0.0f; // NaN: no gain
    int duration = 0;
    std::string startRamp = "";
    bool longFormAudio = false;
    bool paused = false;
};

// Adds nothing to the base; TEST_P and the instantiation need a named fixture type to attach the
// rows to.
class QueueItemJson : public ::testing::TestWithParam<ItemRow>
{
};

// Compares every expected field for every row, so a row that sets one member also proves that the
// others kept their defaults. A field added to ItemRow guards nothing until it is compared here.
TEST_P(QueueItemJson, BecomesTheRecords)
{
    const ItemRow& row = GetParam();
    const auto read = read_queue_item(row.json);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value());
    const MediaItem& item = *read->item;
    EXPECT_EQ(item.parts.size(), row.parts);
    // Even `{}` has to yield a source object, with no connections in it; the next line reads
    // through the pointer.
    ASSERT_NE(item.source, nullptr);
    EXPECT_EQ(item.source->connections.size(), row.connections);
    EXPECT_EQ(item.identifier, row.identifier);
    EXPECT_EQ(item.itemStartOffset, row.itemStartOffset);
    EXPECT_EQ(item.itemEndOffset, row.itemEndOffset);
    EXPECT_EQ(item.itemDisplayOffset, row.itemDisplayOffset);
    // NaN compares unequal to itself, so EXPECT_EQ would fail even when both sides hold "no gain".
    if (std::isnan(row.gain))
        EXPECT_TRUE(std::isnan(item.gain)) << item.gain;
    else
        EXPECT_EQ(item.gain, row.gain);
    EXPECT_EQ(item.duration, row.duration);
    EXPECT_EQ(item.startRamp, row.startRamp);
    EXPECT_EQ(item.longFormAudio, row.longFormAudio);
    EXPECT_EQ(read->paused, row.paused);
    // No row carries a value for these two, so they are expected at zero throughout, including in
    // the row that gives both ramps.
    EXPECT_EQ(item.overlapDuration, 0);
    EXPECT_EQ(item.rampInDuration, 0);
}

// Expected for gains below -1000: -1000 itself is kept as a number, -1000.5 becomes NaN, and so
// does -1e300, which a float can't hold. A gain of the wrong type is a different case and leaves
// 0.
const float kNoGain = std::nanf("");

// Designated initializers must follow the order in which ItemRow declares its fields, so
// reordering the struct breaks these rows. What a row leaves out takes the default declared there.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueueItemJson,
    ::testing::Values(
        ItemRow{.name = "EmptyObject", .json = "{}"},
        ItemRow{.name = "GainAtTheLimit", .json = R"({"gain":-1000})", .gain = -1000.0f},
        ItemRow{.name = "GainBelowTheLimit", .json = R"({"gain":-1000.5})", .gain = kNoGain},
        ItemRow{.name = "GainFarBelow", .json = R"({"gain":-5000})", .gain = kNoGain},
        ItemRow{.name = "GainBeyondFloat", .json = R"({"gain":-1e300})", .gain = kNoGain},
        ItemRow{.name = "GainAsString", .json = R"({"gain":"-8"})"},
        ItemRow{.name = "GainFraction", .json = R"({"gain":-8.5})", .gain = -8.5f},
        ItemRow{.name = "EndOffsetFraction", .json = R"({"endOffset":2.5})"},
        ItemRow{.name = "EndOffsetGiven", .json = R"({"endOffset":9000})", .itemEndOffset = 9000},
        ItemRow{.name = "OffsetWithZeroFraction", .json = R"({"startOffset":5000.0})"},
        ItemRow{.name = "OffsetWithExponent", .json = R"({"startOffset":5e3})"},
        ItemRow{.name = "OffsetAsString", .json = R"({"startOffset":"5000"})"},
        ItemRow{.name = "OffsetBeyond32Bits", .json = R"({"startOffset":3000000000})"},
        ItemRow{.name = "NegativeStartOffset", .json = R"({"startOffset":-500,"displayOffset":1000})",
                .itemDisplayOffset = 1000},
        ItemRow{.name = "Offsets", .json = R"({"startOffset":5000,"displayOffset":-20})", .itemStartOffset = 5000,
                .itemDisplayOffset = -20},
        ItemRow{.name = "ConnectionsAsObject", .json = R"({"connections":{"uri":"http://127.0.0.1:1"}})"},
        ItemRow{.name = "PartsAsObject", .json = R"({"parts":{"endpoint":"/a"}})"},
        ItemRow{.name = "OneEmptyPart", .json = R"({"parts":[{}]})", .parts = 1},
        ItemRow{.name = "PartsOfOtherTypes", .json = R"({"parts":[1,"x",null,[]],"connections":[2]})", .parts = 4,
                .connections = 1},
        ItemRow{.name = "IdentifierAsNumber", .json = R"({"identifier":12})"},
        ItemRow{.name = "IdentifierWithNul", .json = R"({"identifier":"ab\u0000cd"})", .identifier = "ab"},
        ItemRow{.name = "DurationFraction", .json = R"({"duration":250.0})"},
        ItemRow{.name = "Duration", .json = R"({"duration":250})", .duration = 250},
        ItemRow{.name = "Ramps", .json = R"({"startRamp":"-15 1.5","endRamp":5})", .startRamp = "-15 1.5"},
        ItemRow{.name = "FlagsAsNumbers", .json = R"({"paused":1,"longFormAudio":1})"},
        ItemRow{.name = "Flags", .json = R"({"paused":true,"longFormAudio":true})", .longFormAudio = true,
                .paused = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueueItemJsonText, WhatIsNotAnObjectQueuesNothing)
{
    // The cast gives the list one element type, as a bare nullptr would not deduce with the
    // literals. The texts cover absent input, valid JSON of another kind, an unclosed object, a
    // trailing comma and a second document after a complete one.
    for (const char* text : {(const char*)nullptr, "", "[]", "[{}]", "\"{}\"", "{", "{\"a\":1,}", "{} {}", "null"})
        EXPECT_FALSE(read_queue_item(text).has_value()) << (text ? text : "NULL");
}

TEST(QueueItemJsonText, MembersReachTheirRecordsInOrder)
{
    const auto read = read_queue_item(R"({
        "source":"server://0a1b2c/com.vantic.library","token":"tok","sourceVersion":"1.2",
        "connections":[{"uri":"http://127.0.0.1:32400","local":true},{"uri":"http://127.0.0.2:1","relay":true}],
        "parts":[{"endpoint":"/library/parts/1/file.flac","bitrate":1411,"container":"flac","codec":"flac",
                  "sampleRate":44100,"channels":2},{"endpoint":"file:///x.mp3"}],
        "identifier":"8412","key":"/library/metadata/7","ratingKey":"4711","endOffset":-1})");
    ASSERT_TRUE(read.has_value());
    const MediaItem& item = *read->item;
    EXPECT_EQ(item.source->source, "server://0a1b2c/com.vantic.library");
    EXPECT_EQ(item.source->token, "tok");
    EXPECT_EQ(item.source->sourceVersion, "1.2");
    ASSERT_EQ(item.source->connections.size(), 2u);
    EXPECT_EQ(item.source->connections[0]->uri, "http://127.0.0.1:32400");
    EXPECT_TRUE(item.source->connections[0]->local);
    // The first connection gives no `relay` and the second does, so this pair shows that a flag
    // doesn't carry over from one element to another.
    EXPECT_FALSE(item.source->connections[0]->relay);
    EXPECT_TRUE(item.source->connections[1]->relay);
    ASSERT_EQ(item.parts.size(), 2u);
    const MediaPart& p = *item.parts[0];
    EXPECT_EQ(p.endpoint, "/library/parts/1/file.flac");
    EXPECT_EQ(p.bitrate, 1411);
    EXPECT_EQ(p.container, "flac");
    EXPECT_EQ(p.codec, "flac");
    EXPECT_EQ(p.sampleRate, 44100);
    EXPECT_EQ(p.channels, 2);
    // Absent from the JSON, so it has to stay false.
    EXPECT_FALSE(p.playingImmediately);
    EXPECT_EQ(item.parts[1]->endpoint, "file:///x.mp3");
    EXPECT_EQ(item.key, "/library/metadata/7");
    // The uuid of the source's host part and the rating key.
    EXPECT_EQ(item.uuid, MediaItem::ComputeMediaUuid("server://0a1b2c/com.vantic.library", "4711"));
}

// Reads the identity back through the headers it produces, which lets a test compare the whole of
// it as one map.
std::map<std::string, std::string> headersOf(const PlayerInfo& info)
{
    std::map<std::string, std::string> headers;
    info.setHeaders(headers);
    return headers;
}

TEST(PlayerInfoJson, AppliesOnlyTheMembersPresent)
{
    PlayerInfo info;
    ASSERT_TRUE(apply_player_info(R"({"clientIdentifier":"cid","platform":"Linux","version":"1","device":"pc"})",
                                  info));
    // The second document is laid over the first: `product` is added, the platform, device and
    // identifier stay, and `version`, present as the number 3, replaces "1" with an empty string.
    ASSERT_TRUE(apply_player_info(R"({"product":"Vantic","version":3})", info));
    const auto headers = headersOf(info);
    EXPECT_EQ(headers.at("X-Orvo-Client-Identifier"), "cid");
    EXPECT_EQ(headers.at("X-Orvo-Platform"), "Linux");
    EXPECT_EQ(headers.at("X-Orvo-Product"), "Vantic");
    EXPECT_EQ(headers.at("X-Orvo-Version"), ""); // present but not a string
    EXPECT_EQ(headers.at("X-Orvo-Device"), "pc");

    // The last text breaks off after a complete `product` member. It must be refused as a whole,
    // without "x" being applied first.
    for (const char* text : {(const char*)nullptr, "", "[]", "{\"product\":\"x\""})
        EXPECT_FALSE(apply_player_info(text, info));
    // Compares with the map taken before the refused calls, so a partial change to any header
    // shows.
    EXPECT_EQ(headersOf(info), headers);
}

TEST(StateJson, WritesTheFourteenKeysInOrder)
{
    StateDocument s;
    s.state = "playing";
    s.time = 12.5;
    s.duration = 215;
    s.volume = 100;
    s.identifier = "8412";
    s.buffered = 100;
    s.rate = 1;
    s.container = "flac";
    s.codec = "flac";
    s.bitrate = 1411;
    // The exact text pins key order, spacing and number form. Whole values in floating-point
    // members keep a decimal, as 215 becomes `215.0`, while `bitrate` is written as the integer
    // 1411.
    EXPECT_EQ(write_state(s),
              R"({"state":"playing","time":12.5,"duration":215.0,"volume":100.0,"identifier":"8412",)"
              R"("buffered":100.0,"rate":1.0,"dynamicBoost":false,"silenceCompression":false,"container":"flac",)"
              R"("codec":"flac","bitrate":1411,"transcoding":false,"looping":false})");
}

TEST(StateJson, EmptyStateAsTheHostReceivesIt)
{
    // Sets just three members; the rest of the expected text comes from the defaults of
    // StateDocument, such as a rate of 0.0 and empty strings that are written out and not omitted.
    StateDocument s;
    s.state = "stopped";
    s.time = -1.0;
    s.volume = 100;
    EXPECT_EQ(write_state(s),
              R"({"state":"stopped","time":-1.0,"duration":0.0,"volume":100.0,"identifier":"","buffered":0.0,)"
              R"("rate":0.0,"dynamicBoost":false,"silenceCompression":false,"container":"","codec":"","bitrate":0,)"
              R"("transcoding":false,"looping":false})");
}

TEST(StateJson, BufferedIsRoundedHalvesAwayFromZero)
{
    // The halves tell the rounding modes apart: rounding to even would turn 56.5 into 56 and 0.5
    // into 0, where 57 and 1 are expected. 56.49 shows that values under a half go down.
    const std::pair<double, std::string> rows[] = {{56.5, "57.0"}, {56.49, "56.0"}, {0.5, "1.0"}, {99.9, "100.0"}};
    for (const auto& [buffered, text] : rows)
    {
        StateDocument s;
        s.buffered = buffered;
        const std::string json = write_state(s);
        // The key in front and the comma behind make the match cover the whole number, so `57.0`
        // can't match inside a longer one such as `57.05`.
        EXPECT_NE(json.find("\"buffered\":" + text + ","), std::string::npos) << json;
    }
}

TEST(StateJson, FlagsAndTextsAreWrittenAsGiven)
{
    StateDocument s;
    s.state = "buffering";
    // Holds a quote and a backslash, the characters that would break the JSON string if written
    // unescaped.
    s.identifier = "a\"b\\c";
    s.dynamicBoost = true;
    s.silenceCompression = true;
    s.transcoding = true;
    s.looping = true;
    s.rate = 1.5;
    const std::string json = write_state(s);
    EXPECT_NE(json.find(R"("identifier":"a\"b\\c")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("rate":1.5,"dynamicBoost":true,"silenceCompression":true)"), std::string::npos) << json;
    // The closing brace in the pattern also pins `looping` as the last key.
    EXPECT_NE(json.find(R"("transcoding":true,"looping":true})"), std::string::npos) << json;
}

TEST(QueueJson, ListsTheIdentifiers)
{
    // An empty queue is still an array, neither null nor empty text.
    EXPECT_EQ(write_queue({}), "[]");
    EXPECT_EQ(write_queue({"1"}), R"(["1"])");
    // Identifiers stay quoted strings even when they look like numbers, and keep the order given.
    EXPECT_EQ(write_queue({"1", "2"}), R"(["1","2"])");
}
} // namespace

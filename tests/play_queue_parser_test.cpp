// The server's play-queue answer read into items: what is taken from which
// member, the defaults of missing and mistyped members, and the answers that
// give no items.
#include <gtest/gtest.h>

#include <string>

#include "MediaItem.h"
#include "PlayQueueParser.h"

namespace
{
// Fallback source given to Parse: an item whose element has no "source" of its own takes this one,
// and its uuid is then computed from it.
constexpr const char* kQueueSource = "server://queue-host/library";

// Each test parses through here, so the expected sources and uuids can be written against the one
// fixed kQueueSource.
PlayQueueParser::Result parse(const std::string& body)
{
    return PlayQueueParser::Parse(body, kQueueSource);
}

// One Metadata element with the given members inside the container.
std::string window(const std::string& elements)
{
    // The text goes between the brackets unchanged, so callers bring their own braces and commas
    // and may pass several elements. "size" stays 1 even then; the first test passes two elements
    // and expects two items, so the item count must not come from "size".
    return R"({"MediaContainer":{"size":1,"Metadata":[)" + elements + "]}}";
}

// The two elements differ on purpose: the first has a numeric id, no "source" and two Media; the
// second has a text id, its own "source" and a Media without a "Part".
TEST(PlayQueueParser, ReadsItemsInServerOrderWithTheirPartsAndSources)
{
    const auto result = parse(window(R"(
        {"key":"/library/metadata/1","ratingKey":"1","playQueueItemID":11,"title":"ignored",
         "Media":[{"container":"flac","audioCodec":"flac","bitrate":900,"Part":[{"key":"/parts/1.flac"}]},
                  {"container":"mp3","audioCodec":"mp3","bitrate":320,"Part":[{"key":"/parts/1.mp3"},{"key":"/x"}]}]},
        {"key":"/library/metadata/2","ratingKey":"2","playQueueItemID":"12","source":"server://other/library",
         "Media":[{"container":"ogg"}]})"));
    ASSERT_EQ(result.outcome, PlayQueueParser::Outcome::Parsed);
    // An ASSERT, because the lines below index into items and must not run if the count is wrong.
    ASSERT_EQ(result.items.size(), 2u);

    const auto& first = *result.items[0];
    EXPECT_EQ(first.identifier, "11");
    EXPECT_EQ(first.key, "/library/metadata/1");
    EXPECT_EQ(first.source->source, kQueueSource);
    // The uuid is built from the source and "ratingKey" ("1"), not from the queue item id ("11").
    EXPECT_EQ(first.uuid, MediaItem::ComputeMediaUuid(kQueueSource, "1"));
    // The answer names a source by its URI only, so the parsed source has neither token nor
    // connections.
    EXPECT_TRUE(first.source->token.empty());
    EXPECT_TRUE(first.source->connections.empty());
    // One part comes from each Media, not from each Part: the two Media here hold three Part
    // entries in all.
    ASSERT_EQ(first.parts.size(), 2u);
    EXPECT_EQ(first.parts[0]->endpoint, "/parts/1.flac");
    EXPECT_EQ(first.parts[0]->container, "flac");
    EXPECT_EQ(first.parts[0]->codec, "flac");
    EXPECT_EQ(first.parts[0]->bitrate, 900);
    EXPECT_EQ(first.parts[1]->endpoint, "/parts/1.mp3"); // the first Part only
    EXPECT_FALSE(first.parts[1]->playingImmediately);

    const auto& second = *result.items[1];
    EXPECT_EQ(second.identifier, "12");
    EXPECT_EQ(second.source->source, "server://other/library");
    // The element's own source also goes into the uuid, so the same "ratingKey" under another
    // source gives another uuid.
    EXPECT_EQ(second.uuid, MediaItem::ComputeMediaUuid("server://other/library", "2"));
    ASSERT_EQ(second.parts.size(), 1u);
    EXPECT_EQ(second.parts[0]->endpoint, ""); // no Part
    EXPECT_EQ(second.parts[0]->container, "ogg");
}

// An element with an empty "Media" array is still an element with "Media": it
// gives an item, without parts, and the player ends it as unplayable.
TEST(PlayQueueParser, AnEmptyMediaArrayGivesAnItemWithoutParts)
{
    // The second element has no "Media" at all and is left out, so two elements give one item; the
    // uuid check below shows that the first one stayed.
    const auto result = parse(window(R"({"key":"/library/metadata/2","ratingKey":"2","Media":[]},{"ratingKey":"3"})"));
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0]->uuid, MediaItem::ComputeMediaUuid(kQueueSource, "2"));
    EXPECT_TRUE(result.items[0]->parts.empty());
}

// ---- The item identifier ------------------------------------------------------

struct IdentifierCase
{
    const char* name;
    // Spliced into the JSON as it stands, so a text value must bring its own quotes.
    const char* json; // the value of "playQueueItemID"
    const char* identifier;
};

class PlayQueueItemId : public ::testing::TestWithParam<IdentifierCase>
{
};

// The Media with one empty object is there so that the element gives an item; an unusable id
// leaves the identifier empty but does not drop the item.
TEST_P(PlayQueueItemId, IsAnyDecimalIntegerOrAString)
{
    const auto result =
        parse(window(std::string(R"({"ratingKey":"1","playQueueItemID":)") + GetParam().json + R"(,"Media":[{}]})"));
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0]->identifier, GetParam().identifier);
}

// The edges: 9223372036854775808 is one more than a signed 64-bit integer holds and is still kept
// digit for digit, while 18446744073709551616 is one more than the unsigned maximum and gives "".
// 4e2 equals 400 but is not written as a plain integer, so it gives "" too.
INSTANTIATE_TEST_SUITE_P(
    Values, PlayQueueItemId,
    ::testing::Values(IdentifierCase{"Small", "42", "42"}, IdentifierCase{"Text", "\"a/42\"", "a/42"},
                      IdentifierCase{"Beyond32Bits", "4294967296", "4294967296"},
                      IdentifierCase{"TwoToThe63", "9223372036854775808", "9223372036854775808"},
                      IdentifierCase{"Negative64Bit", "-9223372036854775808", "-9223372036854775808"},
                      IdentifierCase{"BeyondUnsigned64Bits", "18446744073709551616", ""},
                      IdentifierCase{"Fraction", "42.5", ""}, IdentifierCase{"Exponent", "4e2", ""},
                      IdentifierCase{"Boolean", "true", ""}, IdentifierCase{"Null", "null", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Parts ------------------------------------------------------------------------

struct PartCase
{
    const char* name;
    const char* media; // one Media element
    const char* endpoint;
    const char* codec;
    // 0 when no bitrate is found or the Media's own is mistyped, -1 when that of a selected audio
    // stream is mistyped.
    int bitrate;
};

class PlayQueuePart : public ::testing::TestWithParam<PartCase>
{
};

TEST_P(PlayQueuePart, TakesItsCodecAndBitrateFromTheMediaOrItsSelectedAudioStreams)
{
    const auto result = parse(window(std::string(R"({"ratingKey":"1","Media":[)") + GetParam().media + "]}"));
    ASSERT_EQ(result.items.size(), 1u);
    ASSERT_EQ(result.items[0]->parts.size(), 1u);
    const MediaPart& part = *result.items[0]->parts[0];
    EXPECT_EQ(part.endpoint, GetParam().endpoint);
    EXPECT_EQ(part.codec, GetParam().codec);
    EXPECT_EQ(part.bitrate, GetParam().bitrate);
}

// Streams are consulted when the Media lacks a codec or a bitrate. Each selected audio stream
// (streamType 2, selected 1 or true) then overwrites the bitrate, but sets the codec only while
// that is empty: 700/flac followed by 800/alac ends as flac at 800. A selected value of 0 or 2, or
// none, does not count.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PlayQueuePart,
    ::testing::Values(
        PartCase{"NoMembers", "{}", "", "", 0},
        PartCase{"NotAnObject", "7", "", "", 0},
        PartCase{"EmptyPartArray", R"({"Part":[]})", "", "", 0},
        PartCase{"PartNotAnArray", R"({"Part":{"key":"/p"}})", "", "", 0},
        PartCase{"MistypedMembers", R"({"audioCodec":5,"bitrate":"320","Part":[{"key":7}]})", "", "", 0},
        PartCase{"StreamsUnreadWhenBothAreKnown",
                 R"({"audioCodec":"mp3","bitrate":128,"Part":[{"key":"/p","Stream":[
                     {"selected":1,"streamType":2,"bitrate":999,"codec":"flac"}]}]})",
                 "/p", "mp3", 128},
        PartCase{"LastSelectedBitrateAndFirstCodecWin",
                 R"({"Part":[{"key":"/p","Stream":[
                     {"selected":1,"streamType":2,"bitrate":700,"codec":"flac"},
                     {"selected":true,"streamType":2,"bitrate":800,"codec":"alac"}]}]})",
                 "/p", "flac", 800},
        PartCase{"OnlySelectedAudioStreamsCount",
                 R"({"Part":[{"key":"/p","Stream":[
                     {"selected":0,"streamType":2,"bitrate":700,"codec":"flac"},
                     {"selected":1,"streamType":1,"bitrate":5000,"codec":"h264"},
                     {"selected":2,"streamType":2,"bitrate":900,"codec":"alac"},
                     {"streamType":2,"bitrate":901,"codec":"opus"}]}]})",
                 "/p", "", 0},
        PartCase{"ACodecAlreadyGivenStays",
                 R"({"audioCodec":"aac","Part":[{"key":"/p","Stream":[
                     {"selected":1,"streamType":2,"bitrate":256,"codec":"mp3"}]}]})",
                 "/p", "aac", 256},
        PartCase{"AMistypedStreamBitrateIsMinusOne",
                 R"({"Part":[{"key":"/p","Stream":[{"selected":1,"streamType":2,"bitrate":256.5}]}]})", "/p", "",
                 -1},
        PartCase{"AStreamWithoutBitrateKeepsIt",
                 R"({"audioCodec":"","bitrate":320,"Part":[{"key":"/p","Stream":[
                     {"selected":1,"streamType":2,"codec":"mp3"}]}]})",
                 "/p", "mp3", 320}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers that give no items ------------------------------------------------

struct AnswerCase
{
    const char* name;
    // A std::string rather than a pointer, since some bodies are built at run time and the case
    // must own them.
    std::string body;
    // Checked apart from the item list, because Parsed can also come with no items.
    PlayQueueParser::Outcome outcome;
};

class PlayQueueAnswer : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P(PlayQueueAnswer, GivesNoItems)
{
    const auto result = parse(GetParam().body);
    EXPECT_EQ(result.outcome, GetParam().outcome);
    EXPECT_TRUE(result.items.empty());
}

using Outcome = PlayQueueParser::Outcome;
// The 100000 brackets are balanced, so it is the depth and not the syntax that makes this answer
// NotJson. Without a "MediaContainer" object the outcome is NoContainer; once there is one, a
// mistyped "Metadata" or elements without a "Media" array still count as Parsed. The last case has
// three such elements: no "Media", "Media" as an object, and a bare number.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PlayQueueAnswer,
    ::testing::Values(AnswerCase{"Empty", "", Outcome::NotJson},
                      AnswerCase{"NotJson", "<html>502 Bad Gateway</html>", Outcome::NotJson},
                      AnswerCase{"TrailingText", R"({"MediaContainer":{}} x)", Outcome::NotJson},
                      AnswerCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'),
                                 Outcome::NotJson},
                      AnswerCase{"TopLevelArray", "[]", Outcome::NoContainer},
                      AnswerCase{"ContainerNotAnObject", R"({"MediaContainer":[{"Metadata":[]}]})",
                                 Outcome::NoContainer},
                      AnswerCase{"MetadataNotAnArray", R"({"MediaContainer":{"Metadata":{"Media":[]}}})",
                                 Outcome::Parsed},
                      AnswerCase{"NoMedia", window(R"({"ratingKey":"1"},{"Media":{}},5)"), Outcome::Parsed}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace

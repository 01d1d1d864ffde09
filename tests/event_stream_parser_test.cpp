// The event-stream parser on bytes: messages, line ends, pieces cut
// anywhere, and the cost of a long message that arrives in small pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "EventStreamParser.h"

namespace
{
using Messages = std::vector<std::pair<std::string, std::string>>;

Messages drain(EventStreamParser& parser)
{
    Messages out;
    std::string event, data;
    while (parser.next(event, data))
    {
        out.emplace_back(event, data);
        event.clear();
        data.clear();
    }
    return out;
}

Messages parseInPieces(const std::string& text, size_t cut)
{
    EventStreamParser parser;
    parser.append(text.data(), cut);
    Messages out = drain(parser);
    parser.append(text.data() + cut, text.size() - cut);
    for (auto& m : drain(parser)) out.push_back(std::move(m));
    return out;
}

struct StreamCase
{
    const char* name;
    std::string text;
    Messages expected;
    size_t pending; // bytes left once every message is out
    bool anyCut = true; // false: a cut may turn a comment into an early "ping"
};

class EventStreamParserTest : public ::testing::TestWithParam<StreamCase>
{
};
} // namespace

TEST_P(EventStreamParserTest, GivesTheSameMessagesWhereverTheStreamIsCut)
{
    const auto& c = GetParam();
    for (size_t cut = 0; cut <= c.text.size(); ++cut)
    {
        if (c.anyCut || cut == 0 || cut == c.text.size())
        {
            EXPECT_EQ(parseInPieces(c.text, cut), c.expected) << "cut at " << cut;
        }
    }
    EventStreamParser parser;
    parser.append(c.text.data(), c.text.size());
    drain(parser);
    EXPECT_EQ(parser.pendingSize(), c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventStreamParserTest,
    ::testing::Values(
        StreamCase{"EventThenDataOnly", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}, 0},
        StreamCase{"LoneCommentIsPing", ": keep-alive\n", {{"ping", ""}}, 0},
        StreamCase{"CommentWithBlankLineIsEmpty", ": keep-alive\n\n", {{"", ""}}, 0, false},
        StreamCase{"CrAndCrLfLineEnds", "event: e\r\ndata: x\r\rdata: y\r\n\r\n", {{"e", "x"}, {"", "y"}}, 0},
        StreamCase{"DataLinesJoined", "data: one\ndata: two\n\n", {{"", "one\ntwo"}}, 0},
        StreamCase{"UnknownFieldsAndBareLinesIgnored", "id: 7\nretry\ndata: v\n\n", {{"", "v"}}, 0},
        StreamCase{"UnfinishedMessageWaits", "data: 1\n\ndata: half", {{"", "1"}}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A long message arriving a byte at a time is scanned once, not once per
// piece: two megabytes take a moment, where rescanning would take hours.
TEST(EventStreamParserCost, LongMessageInSmallPiecesTakesLinearTime)
{
    constexpr size_t kSize = 2u << 20;
    const std::string text = "data: " + std::string(kSize, 'x') + "\n\n";
    for (const char lead : {'d', ':'})
    {
        std::string stream = text;
        stream[0] = lead; // ':' makes the whole line a comment whose end is searched
        EventStreamParser parser;
        const auto started = std::chrono::steady_clock::now();
        Messages got;
        for (char c : stream)
        {
            parser.append(&c, 1);
            for (auto& m : drain(parser)) got.push_back(std::move(m));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second.size(), lead == 'd' ? kSize : 0u);
        // A comment's "ping" leaves the blank line after it.
        EXPECT_EQ(parser.pendingSize(), lead == 'd' ? 0u : 1u);
    }
}

// Many messages in one piece are taken out without moving what follows
// each one (the text is compacted now and then, never per message).
TEST(EventStreamParserCost, ManyMessagesInOnePieceKeepTheirOrder)
{
    std::string stream;
    for (int i = 0; i < 200000; ++i) stream += "data: " + std::to_string(i) + "\n\n";
    EventStreamParser parser;
    parser.append(stream.data(), stream.size());
    const Messages got = drain(parser);
    ASSERT_EQ(got.size(), 200000u);
    for (int i = 0; i < 200000; i += 9973) EXPECT_EQ(got[static_cast<size_t>(i)].second, std::to_string(i));
    EXPECT_EQ(parser.pendingSize(), 0u);
}

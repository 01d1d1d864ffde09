/*
 * Checks the JSON layer from both ends: text parsed into documents whose members are read with a
 * fallback, and values written out as text. JsonDocument::Parse answers a refused text with a null
 * pointer, while parse_object and parse_array fill a rapidjson document of the caller's and answer
 * with a bool. The readers GetVal and get_* take a default and hand it back when a member is
 * missing or has the wrong type. The cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ApiJson.h"
#include "JsonDocument.h"

using namespace api_json;

// White space around the one top-level value is accepted, but further text after it, a trailing
// comma or a bare NaN refuses the whole input.
TEST(JsonDocument, ParsesStrictJsonOnly)
{
    EXPECT_EQ(JsonDocument::Parse(""), nullptr);
    EXPECT_EQ(JsonDocument::Parse("{} x"), nullptr);
    EXPECT_EQ(JsonDocument::Parse("[1,]"), nullptr);
    EXPECT_EQ(JsonDocument::Parse("{\"a\":NaN}"), nullptr);
    auto doc = JsonDocument::Parse("  [1, 2]  ");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(doc->success());
    ASSERT_TRUE(doc->document().IsArray());
    EXPECT_EQ(doc->document().Size(), 2u);
}

// Nesting costs no stack: a server's answer of ten million brackets parses
// to nothing instead of ending the process, and the limit is the same for
// arrays and objects.
TEST(JsonDocument, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The limit is exact: 256 levels parse and 257 do not.
    EXPECT_NE(JsonDocument::Parse(nested(256, "[", "]")), nullptr);
    EXPECT_NE(JsonDocument::Parse(nested(256, "{\"a\":", "}")), nullptr);
    EXPECT_EQ(JsonDocument::Parse(nested(257, "[", "]")), nullptr);
    EXPECT_EQ(JsonDocument::Parse(nested(257, "{\"a\":", "}")), nullptr);
    // These brackets are never closed, so null is the answer at any limit; what counts is that the
    // call returns at all.
    EXPECT_EQ(JsonDocument::Parse(std::string(10 * 1024 * 1024, '[')), nullptr);
    auto doc = JsonDocument::Parse(nested(3, "[", "]") + " ");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->document()[0][0][0].GetInt(), 1);
}

TEST(JsonDocument, StringsOutliveTheSourceText)
{
    std::shared_ptr<JsonDocument> doc;
    {
        std::string text = "{\"name\":\"value\\u00e9\"}";
        doc = JsonDocument::Parse(text);
        // Overwriting the text before it goes out of scope makes a document that still pointed
        // into it show x's instead of the value.
        text.assign(text.size(), 'x');
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(GetVal<std::string>(doc->document(), "name", ""), "value\xC3\xA9");
}

TEST(JsonDocument, GetValTakesOnlyMembersOfTheRightType)
{
    auto doc = JsonDocument::Parse(
        R"({"s":"5","null":null,"n":5,"f":5.0,"h":3.5,"big":4294967296,"neg":-2147483648,"str":"x","n2":1,"n2":2})");
    ASSERT_NE(doc, nullptr);
    const auto& v = doc->document();
    EXPECT_EQ(GetVal<int>(v, "s", 3), 3);
    EXPECT_EQ(GetVal<int>(v, "null", 3), 3);
    EXPECT_EQ(GetVal<int>(v, "missing", 3), 3);
    EXPECT_EQ(GetVal<int>(v, "n", 3), 5);
    // A number written with a fraction is a double to the parser, so 5.0 gives the default
    // although its value is whole.
    EXPECT_EQ(GetVal<int>(v, "f", 3), 3);
    EXPECT_EQ(GetVal<int>(v, "h", 3), 3);
    // 4294967296 is 2^32, beyond int: the default comes back, not a value cut to 32 bits. The next
    // line reads the lowest int, which still fits.
    EXPECT_EQ(GetVal<int>(v, "big", 3), 3);
    EXPECT_EQ(GetVal<int>(v, "neg", 3), -2147483648);
    EXPECT_EQ(GetVal<int>(v, "n2", 0), 1); // the first of a repeated name
    EXPECT_EQ(GetVal<std::string>(v, "str", "d"), "x");
    EXPECT_EQ(GetVal<std::string>(v, "n", "d"), "d");
    auto arr = JsonDocument::Parse("[{\"n\":5}]");
    // The top level is an array here, so there are no members to look up and the default is
    // returned.
    EXPECT_EQ(GetVal<int>(arr->document(), "n", 3), 3);
}

TEST(ApiJson, MemberReadersFallBackToTheirDefaults)
{
    rapidjson::Document doc;
    ASSERT_TRUE(parse_object(doc, R"({"duration":"250","d2":250.0,"d3":250,"big":3000000000,
        "paused":1,"on":true,"x":2,"s":"a\u0000b","e":5e2})"));
    EXPECT_EQ(get_int(doc, "duration", -1), -1);
    EXPECT_EQ(get_int(doc, "d2", -1), -1);
    EXPECT_EQ(get_int(doc, "d3", -1), 250);
    EXPECT_EQ(get_int(doc, "big", -1), -1);
    // The exponent makes 5e2 a double, so get_int does not read it as 500.
    EXPECT_EQ(get_int(doc, "e", -1), -1);
    EXPECT_FALSE(get_bool(doc, "paused", false));
    EXPECT_TRUE(get_bool(doc, "on", false));
    // The conversion goes one way only: get_double accepts the integer 2, while get_int refuses
    // 250.0.
    EXPECT_DOUBLE_EQ(get_double(doc, "x", 0.5), 2.0);
    EXPECT_DOUBLE_EQ(get_double(doc, "d2", 0.5), 250.0);
    EXPECT_DOUBLE_EQ(get_double(doc, "s", 0.5), 0.5);
    // The string holds an escaped NUL between a and b, and the result ends before it.
    EXPECT_EQ(get_string(doc, "s", "d"), "a");
    EXPECT_EQ(get_string(doc, "x", "d"), "d");

    rapidjson::Document arr;
    ASSERT_TRUE(parse_array(arr, "[]"));
    EXPECT_EQ(get_int(arr, "x", 7), 7);
}

TEST(ApiJson, ParseDemandsTheTopLevelKind)
{
    rapidjson::Document doc;
    EXPECT_FALSE(parse_object(doc, nullptr));
    EXPECT_FALSE(parse_object(doc, ""));
    EXPECT_FALSE(parse_object(doc, "[]"));
    EXPECT_FALSE(parse_object(doc, "{\"a\":1,}"));
    EXPECT_FALSE(parse_object(doc, "{/*c*/}"));
    EXPECT_TRUE(parse_object(doc, "{}"));
    EXPECT_FALSE(parse_array(doc, "{}"));
    EXPECT_TRUE(parse_array(doc, "[1]"));
}

TEST(ApiJson, WriterIsCompactWithShortestDoubles)
{
    JsonWriter w;
    w.StartObject();
    w.Key("a");
    // A whole double keeps its ".0" in the output, so it reads back as a double and not as an
    // integer.
    w.Double(100);
    w.Key("b");
    w.Double(0.5);
    w.Key("c");
    w.Double(-1);
    w.Key("d");
    w.Double(1e21);
    w.Key("e");
    w.Double(1e-7);
    w.Key("f");
    w.Double(0.1);
    w.Key("s");
    // The length is given in bytes: q, quote, backslash, newline, 0x01 and the two of the UTF-8 é,
    // which is written unescaped.
    w.String(std::string("q\"\\\n\x01\xC3\xA9", 7));
    w.Key("i");
    w.Int(-3);
    w.Key("t");
    w.Bool(true);
    w.EndObject();
    EXPECT_STREQ(w.text(),
                 R"({"a":100.0,"b":0.5,"c":-1.0,"d":1e21,"e":1e-7,"f":0.1,"s":"q\"\\\n\u0001)"
                 "\xC3\xA9"
                 R"(","i":-3,"t":true})");
}

TEST(ApiJson, NonFiniteDoublesAreWrittenAsNull)
{
    JsonWriter w;
    w.StartArray();
    w.Double(std::nan(""));
    w.Double(std::numeric_limits<double>::infinity());
    w.Double(-std::numeric_limits<double>::infinity());
    w.Double(2.5);
    w.EndArray();
    EXPECT_STREQ(w.text(), "[null,null,null,2.5]");
    // JSON has no NaN or infinity and the strict parser refuses them, so null keeps the output
    // readable by Parse.
    EXPECT_NE(JsonDocument::Parse(w.text()), nullptr);
}

TEST(ApiJson, StrdupJsonCopiesUpToTheFirstNul)
{
    // The explicit length keeps the NUL and "cd" in the string; without it the constructor would
    // stop at "ab" and the case would prove nothing.
    char* copy = strdup_json(std::string("ab\0cd", 5));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "ab");
    // The copy belongs to the caller and is released with free, not delete.
    free(copy);
}

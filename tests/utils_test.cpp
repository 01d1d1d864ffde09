/*
 * Pins down small helpers by exact results: URL escaping and argument order, the repair of
 * ill-formed UTF-8, thread names and the split clock. The cases stand alone, and the UTF-8 ones
 * share a single table.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Utils.h"

TEST(Utils, UrlEncode)
{
    EXPECT_EQ(Utils::UrlEncode("a b/c.d-e~f"), "a%20b%2Fc%2Ed-e~f");
    EXPECT_EQ(Utils::UrlEncode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(Utils::UrlEncode("%\\,?+&=#:><"), "%25%5C%2C%3F%2B%26%3D%23%3A%3E%3C");
    // The length is passed because the text starts with a zero byte, where a plain literal would
    // end.
    EXPECT_EQ(Utils::UrlEncode(std::string("\x00\x1f\x7f", 3)), "%00%1F%7F");
    EXPECT_EQ(Utils::UrlEncode("_!$'()*;@[]^`{}|\""), "_!$'()*;@[]^`{}|\"");
}

TEST(Utils, AddArgsToUrlPutsIdentityArgumentsLast)
{
    // By byte value 'X' sorts before 'a', so plain key order would put the identity argument
    // first.
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {{"b", "2"}, {"X-Orvo-Product", "p"}, {"a", "1"}}),
              "/p?a=1&b=2&X-Orvo-Product=p");
    EXPECT_EQ(Utils::AddArgsToUrl("/p?x=1", {{"a", "1"}}), "/p?x=1&a=1");
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {}), "/p?");
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {{"X-Orvo-Token", "a&b"}}), "/p?X-Orvo-Token=a%26b");
    EXPECT_EQ(Utils::AddArgsToUrl("/p", {{"k y", "v"}}), "/p?k y=v"); // keys are not encoded
}

struct Utf8Case
{
    std::string input;
    std::string expected;
};

class CleanUtf8 : public testing::TestWithParam<Utf8Case>
{
};

TEST_P(CleanUtf8, ReplacesIllFormedBytes)
{
    std::string text = GetParam().input;
    Utils::CleanUtf8String(text);
    EXPECT_EQ(text, GetParam().expected);
}

// Each rejected byte becomes one '?', so the length stays the same. In the last row E2 82 E2 gives
// three, then 82 and AC are strays and give two.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUtf8,
    testing::Values(Utf8Case{"plain ascii", "plain ascii"},
                    Utf8Case{"\x41\xE2\x82", "A??"},               // ends inside a sequence
                    Utf8Case{std::string("A\0B", 3), "A?B"},        // zero byte
                    Utf8Case{"\xED\xA0\x80", "???"},               // encoded surrogate
                    Utf8Case{"\xC3\x41", "??"},                    // the rejecting byte goes too
                    Utf8Case{"\xC0\xAF", "??"},                    // overlong
                    Utf8Case{"\xF4\x90\x80\x80", "????"},          // above U+10FFFF
                    Utf8Case{"\x80x", "?x"},                       // stray continuation
                    Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
                    Utf8Case{"\xE2\x82\xE2\x82\xAC", "?????"})); // the new lead byte is rejected too

TEST(Utils, ThreadNamesKeepTheirFirstFifteenBytes)
{
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged; join makes seen ready to read.
    std::thread t([&] {
        Utils::SetThreadName("Buffering Queue Thread");
        seen = Utils::GetThreadName();
    });
    t.join();
    EXPECT_EQ(seen, "Buffering Queue");
}

TEST(Utils, MilliTimeIsWithinASecond)
{
    int64_t seconds = 0;
    // Starts out of range, so a call that leaves it unset fails.
    int ms = -1;
    Utils::GetMilliTime(seconds, ms);
    EXPECT_GT(seconds, 1600000000);
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
}

// The player's stream list: the stream before a given one, by identity,
// after mixes of appends and erasures (the stream just queued is answered
// from the back of the list), with streams that share an identifier.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CachingAudioStream.h"
#include "ItemFixtures.h"
#include "PlayerStreamList.h"
#include "Settings.h"

using namespace test_support;

namespace
{
struct BeforeCase
{
    const char* name;
    int streams;             // appended in order, all named "same"
    std::vector<int> erased; // places erased afterwards, one after the other
    int asked;               // the stream asked about by its number; -1: one never queued
    int expected;            // the number of the answer; -1: none
};

class StreamListBefore : public ::testing::TestWithParam<BeforeCase>
{
protected:
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    RecordingStreamHandler m_handler;
};

TEST_P(StreamListBefore, IsTheStreamJustBeforeIt)
{
    const BeforeCase& c = GetParam();
    std::vector<PlayerStreamList::StreamPtr> made;
    for (int i = 0; i < c.streams + 1; ++i)
        made.push_back(std::make_shared<CachingAudioStream>(m_settings, &m_handler,
                                                            makeItem("same", "file:///nowhere.wav")));
    PlayerStreamList list;
    LockGuard lock(list.mutex);
    for (int i = 0; i < c.streams; ++i) list.append(made[static_cast<size_t>(i)]);
    for (const int at : c.erased) list.eraseAt(static_cast<size_t>(at));
    const auto asked = c.asked < 0 ? made.back() : made[static_cast<size_t>(c.asked)];
    const auto expected = c.expected < 0 ? nullptr : made[static_cast<size_t>(c.expected)];
    EXPECT_EQ(list.before(asked), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, StreamListBefore,
    ::testing::Values(BeforeCase{"TheLastQueued", 4, {}, 3, 2}, BeforeCase{"TheOnlyOne", 1, {}, 0, -1},
                      BeforeCase{"TheFirst", 3, {}, 0, -1}, BeforeCase{"OneInTheMiddle", 4, {}, 2, 1},
                      BeforeCase{"TheLastAfterItsNeighbourWent", 4, {2}, 3, 1},
                      BeforeCase{"TheLastAfterTheBackWent", 4, {3}, 2, 1},
                      BeforeCase{"OneNeverQueued", 3, {}, -1, 2}, BeforeCase{"OneNeverQueuedInAnEmptyList", 1, {0}, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace

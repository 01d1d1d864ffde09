#pragma once

// The media server's play-queue answer for tests: a window of items, each
// with one part, written as the server writes it.

#include <string>
#include <vector>

namespace test_support
{
struct WindowEntry
{
    std::string id;             // "playQueueItemID", written as a number
    std::string part;           // the Part key
    std::string source = {};    // the item's own "source"; none when empty
    std::string ratingKey = {}; // the id when empty
    std::string container = "mp3";
    std::string codec = "mp3";
    int bitrate = 128;
};

std::string playQueueWindowJson(const std::vector<WindowEntry>& entries);
} // namespace test_support

/*
 * Builds the play-queue JSON by joining strings, one Metadata element for each entry, with "size"
 * taken from the entry count.
 */
#include "PlayQueueFixtures.h"

namespace test_support
{
std::string playQueueWindowJson(const std::vector<WindowEntry>& entries)
{
    std::string json = R"({"MediaContainer":{"size":)" + std::to_string(entries.size()) + R"(,"Metadata":[)";
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const WindowEntry& e = entries[i];
        if (i) json += ",";
        // Values go in unescaped, so a quote or backslash would break the JSON. The id "7" gives
        // playQueueItemID 7 but ratingKey "7".
        json += R"({"key":"/library/metadata/)" + e.id + R"(","ratingKey":")" +
                (e.ratingKey.empty() ? e.id : e.ratingKey) + R"(","playQueueItemID":)" + e.id;
        if (!e.source.empty()) json += R"(,"source":")" + e.source + "\"";
        json += R"(,"Media":[{"container":")" + e.container + R"(","audioCodec":")" + e.codec +
                R"(","bitrate":)" + std::to_string(e.bitrate) + R"(,"Part":[{"key":")" + e.part + R"("}]}]})";
    }
    return json + "]}}";
}
} // namespace test_support

#pragma once

#include <memory>
#include <string>
#include <vector>

class MediaItem;

// Reads the media server's play-queue answer into the mirror's items. Pure:
// text in, items out, no I/O and no logging.
//
// Read members (everything else is ignored): "MediaContainer" (object) →
// "Metadata" (array), one item per element that has a "Media" array: "key",
// "ratingKey", "playQueueItemID" (a string, or an integer written in
// decimal), "source" (else the queue's own source URI). Each "Media" element
// gives one part: "container", "audioCodec", "bitrate" and the "key" of the
// first "Part"; when the bitrate is 0 or the codec empty, each selected
// audio "Stream" replaces the bitrate and gives the codec while it is empty.
// A member of another type counts as missing.
class PlayQueueParser
{
public:
    enum class Outcome
    {
        NotJson,     // the text is not JSON (or nests too deep)
        NoContainer, // JSON, but no "MediaContainer" object at its top
        Parsed,
    };

    struct Result
    {
        Outcome outcome = Outcome::NotJson;
        // In server order. Each item's source is new, made from its source
        // URI alone (no token, no connections).
        std::vector<std::shared_ptr<MediaItem>> items;
    };

    static Result Parse(const std::string& body, const std::string& queueSourceUri);
};

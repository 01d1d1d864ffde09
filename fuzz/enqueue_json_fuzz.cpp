// The queue item JSON of vantic_enqueue, read into media records, joined to
// a previous item by its ramps as the player joins it, and its texts written
// back out in a state document. Nothing is queued or opened.
#include <rapidjson/document.h>

#include <cmath>

#include "FuzzSupport.h"
#include "MediaItem.h"
#include "PlaybackJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    const auto read = api_json::read_queue_item(json.c_str());
    if (!read) return 0;
    const auto& item = read->item;
    if (!item || !item->source || item->itemStartOffset < 0 || item->uuid.size() != 64) abort();
    for (const auto& part : item->parts)
        if (!part) abort();
    if (!std::isnan(item->gain) && item->gain < -1000.0f) abort();

    auto previous = std::make_shared<MediaItem>(nullptr, std::vector<std::shared_ptr<MediaPart>>{}, "", "", "", 0,
                                                -1, 0);
    previous->endRamp = item->startRamp.empty() ? item->endRamp : item->startRamp;
    MediaItem::ComputeOverlap(previous, item, item->overlapDuration, item->rampInDuration);
    if (item->overlapDuration < 0 || item->overlapDuration > 15000 || item->rampInDuration < 0) abort();

    api_json::StateDocument state;
    state.identifier = item->identifier;
    state.duration = item->duration / 1000.0;
    state.time = item->startOffset() / 1000.0;
    state.volume = item->gain;
    if (!item->parts.empty())
    {
        state.container = item->parts[0]->container;
        state.codec = item->parts[0]->codec;
        state.bitrate = item->parts[0]->bitrate;
    }
    // The host's own bytes go back as they came (a text that is not UTF-8
    // included), so only the document's shape is checked.
    const std::string written = api_json::write_state(state);
    rapidjson::Document doc;
    doc.Parse(written.c_str());
    if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 14) abort();
    return 0;
}

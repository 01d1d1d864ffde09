// The media server's play-queue answer, read into the mirror's items. An
// element whose "Media" array is empty is an item without parts (the player
// ends it as unplayable); a null part is the fault.
#include "FuzzSupport.h"
#include "MediaItem.h"
#include "PlayQueueParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const PlayQueueParser::Result result = PlayQueueParser::Parse(fuzz::text(data, size), "server://fuzz/library");
    if (result.outcome != PlayQueueParser::Outcome::Parsed && !result.items.empty()) abort();
    for (const auto& item : result.items)
    {
        if (!item || !item->source || item->uuid.size() != 64) abort();
        for (const auto& part : item->parts)
            if (!part) abort();
    }
    return 0;
}

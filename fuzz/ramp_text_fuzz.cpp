// Ramp text of the host's items, and the crossfade overlap computed from two.
#include <cmath>

#include "FuzzSupport.h"
#include "MediaItem.h"

// Cuts one input into a gain, the earlier item's end ramp and the later item's start ramp, and
// aborts when a parsed start point has a non-finite time or an overlap result is out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    // The signed cast lets the gain be negative, -128 to 127: byte 0xFF gives -1, not 255.
    const float gain = static_cast<int8_t>(in.byte());
    auto previous = std::make_shared<MediaItem>(nullptr, std::vector<std::shared_ptr<MediaPart>>{}, "", "", "", 0,
                                                0, 0);
    auto item = std::make_shared<MediaItem>(nullptr, std::vector<std::shared_ptr<MediaPart>>{}, "", "", "", 0, 0, 0);
    previous->endRamp = in.text(512);
    item->startRamp = in.rest();
    previous->gain = gain;
    for (const auto& point : ParseRamp(item->startRamp))
        if (!std::isfinite(point->t)) abort();
    int overlap = 0, rampIn = 0;
    MediaItem::ComputeOverlap(previous, item, overlap, rampIn);
    // Both limits are inclusive: 0 and 15000 pass, 15001 aborts.
    if (overlap < 0 || rampIn < 0 || overlap > 15000 || rampIn > 15000) abort();
    return 0;
}

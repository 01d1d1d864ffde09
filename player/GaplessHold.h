#pragma once

#include <memory>

#include "BassHandles.h"

class GaplessStream;

// The gapless channel a playing item sounds on, with the item's end sync on
// that channel: one value. It moves whole when the channel changes owner (a
// gapless hand-over steals it, a finished item adopts a spare one, closing
// lets it go), so a channel never carries the end sync of an item that no
// longer plays on it. Destroying it removes the sync first, then lets go of
// the channel.
struct GaplessHold
{
    std::shared_ptr<GaplessStream> channel;
    BassSyncHandle endSync;

    explicit operator bool() const { return channel != nullptr; }
};

#pragma once

#include "core/Effect.h"

#include <memory>

namespace bassimpl {

// The effect for a type id (BASS_FX_VOLUME, BASS_FX_BFX_*), or null for a
// type this layer does not have.
std::unique_ptr<Effect> createEffect(unsigned long type);

// Whether channel c of a frame is selected by an effect's channel field:
// -1 selects every channel, otherwise bit c of the mask.
inline bool channelSelected(int selection, int c)
{
    return selection == -1 || (c < 31 && (selection >> c) & 1);
}

// A channel field is valid when it is -1 or a non-empty mask.
inline bool validChannelSelection(int selection)
{
    return selection == -1 || selection > 0;
}

} // namespace bassimpl

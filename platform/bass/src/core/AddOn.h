#pragma once

#include "bass_addon.h"

namespace bassimpl {

// The add-on function table handed out by BASS_GetConfigPtr(BASS_CONFIG_ADDON).
const BASS_FUNCTIONS* addOnTable();

} // namespace bassimpl

/*
 * Turns a numeric effect type into a new object owned by the caller. An unlisted type gives null,
 * so the result must be tested before use.
 */
#include "Effect.h"

#include "Compressor.h"
#include "PeakEq.h"
#include "VolumeEffect.h"
#include "bass_fx.h"

namespace bassimpl {

std::unique_ptr<Effect> Effect::create(unsigned long type)
{
    switch (type) {
    case BASS_FX_VOLUME:
        return std::make_unique<VolumeEffect>();
    case BASS_FX_BFX_PEAKEQ:
        return std::make_unique<PeakEq>();
    case BASS_FX_BFX_COMPRESSOR2:
        return std::make_unique<Compressor>();
    default:
        return nullptr;
    }
}

} // namespace bassimpl

/*
 * Picks the effect class for a type number and hands the caller sole ownership of a fresh
 * instance, which starts with its own default parameters and history.
 */
#include "dsp/Effects.h"

#include "dsp/Compressor.h"
#include "dsp/PeakEq.h"
#include "dsp/VolumeEffect.h"
#include "bass_fx.h"

namespace bassimpl {

std::unique_ptr<Effect> createEffect(unsigned long type)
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

// BASS_ChannelGetData: the sample pull of decode channels, and the spectrum,
// which this layer's analyser computes.
#include "core/Channel.h"
#include "core/Errors.h"
#include "core/Registry.h"
#include "dsp/KissSpectrumTap.h"

using namespace bassimpl;

namespace {

constexpr DWORD kFftFlag = 0x80000000;
constexpr DWORD kFftTypeMask = 0xF;
constexpr DWORD kLengthMask = 0x0FFFFFFF;

// Packs three things into length: the flag, a size code in the low four bits, and options. Only
// the 512-point code with an optional remove-DC bit passes.
DWORD getFft(Channel& channel, void* buffer, DWORD length)
{
    const DWORD type = length & kFftTypeMask;
    const DWORD options = length & ~(kFftFlag | kFftTypeMask);
    if (type != (BASS_DATA_FFT512 & kFftTypeMask) || (options & ~static_cast<DWORD>(BASS_DATA_FFT_REMOVEDC)))
        return fail(BASS_ERROR_ILLPARAM, DWORD(-1));
    if (!channel.spectrum(static_cast<float*>(buffer), (options & BASS_DATA_FFT_REMOVEDC) != 0, makeKissSpectrumTap))
        return DWORD(-1);
    // The count is in bytes, 256 * 4 = 1024, so the caller's buffer must hold at least that much.
    return ok(DWORD(256 * sizeof(float)));
}

} // namespace

BASS_API DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    auto channel = findChannel(handle);
    if (!channel)
        return DWORD(-1);
    if (!buffer)
        return fail(BASS_ERROR_ILLPARAM, DWORD(-1));
    // Tested before the decode check, so the spectrum is also open to channels that are not decode
    // channels.
    if (length & kFftFlag)
        return getFft(*channel, buffer, length);
    if (!channel->isDecode())
        return fail(BASS_ERROR_NOTAVAIL, DWORD(-1));
    const DWORD bytes = length & kLengthMask;
    // Rounds down to whole frames: with 8-byte frames, a request for 20 bytes pulls 2 frames and
    // returns at most 16.
    const int frames = static_cast<int>(bytes / static_cast<DWORD>(channel->frameBytes()));
    const int got = channel->pull(static_cast<float*>(buffer), frames);
    if (got == Channel::kPullEnded)
        return fail(BASS_ERROR_ENDED, DWORD(-1));
    return ok(static_cast<DWORD>(got * channel->frameBytes()));
}


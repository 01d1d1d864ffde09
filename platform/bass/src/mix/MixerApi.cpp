// The BASS_Mixer_* calls.
#include "mix/MixerStream.h"

#include "core/Errors.h"
#include "core/Registry.h"
#include "bassmix.h"

#include <algorithm>

using namespace bassimpl;

namespace {

constexpr DWORD kMaxMixerChannels = 32;
constexpr DWORD kMaxMixerRate = 768000;

std::shared_ptr<MixerStream> findMixer(HSTREAM handle)
{
    auto channel = findChannel(handle);
    if (!channel)
        return nullptr;
    auto mixer = std::dynamic_pointer_cast<MixerStream>(channel);
    if (!mixer)
        setError(BASS_ERROR_HANDLE);
    return mixer;
}

} // namespace

BASS_API DWORD BASS_Mixer_GetVersion(void)
{
    return ok(DWORD(BASSMIXVERSION));
}

BASS_API HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags)
{
    // These range checks come before the casts to int below, which therefore keep the values: at
    // most 32 channels and 768000 frames a second.
    if (chans == 0 || chans > kMaxMixerChannels)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    if (freq == 0 || freq > kMaxMixerRate)
        return fail(BASS_ERROR_FREQ, HSTREAM(0));
    auto mixer = std::make_shared<MixerStream>(static_cast<int>(freq), static_cast<int>(chans), flags);
    DWORD handle = Registry::get().add(mixer);
    if (!handle)
        return fail(BASS_ERROR_MEM, HSTREAM(0));
    return ok(handle);
}

BASS_API BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length)
{
    auto mixer = findMixer(handle);
    if (!mixer)
        return FALSE;
    auto input = findChannel(channel);
    if (!input)
        return FALSE;
    // addInput sets its own error for each refusal, such as a channel that is already in a mixer.
    // Setting another one here would hide the reason.
    if (!mixer->addInput(input, flags, start, length))
        return FALSE;
    return ok(TRUE);
}

BASS_API BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags)
{
    // Start 0 means no delay and length 0 sets no limit, so the input runs until its source ends.
    return BASS_Mixer_StreamAddChannelEx(handle, channel, flags, 0, 0);
}

BASS_API DWORD BASS_Mixer_StreamGetChannels(HSTREAM handle, DWORD* channels, DWORD count)
{
    auto mixer = findMixer(handle);
    if (!mixer)
        return DWORD(-1);
    std::vector<DWORD> inputs = mixer->inputs();
    if (!channels)
        return ok(static_cast<DWORD>(inputs.size()));
    // With 5 inputs and room for 3, the first 3 in the order they were added are written and 3 is
    // returned. A null array gives the full count, 5.
    DWORD n = std::min<DWORD>(count, static_cast<DWORD>(inputs.size()));
    std::copy_n(inputs.begin(), n, channels);
    return ok(n);
}

BASS_API BOOL BASS_Mixer_ChannelRemove(DWORD handle)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    auto mixer = MixerStream::mixerOf(*channel);
    // Another thread can unplug the channel between these two calls. removeInput then returns
    // false, and the caller gets the same error as for a channel in no mixer.
    if (!mixer || !mixer->removeInput(*channel))
        return fail(BASS_ERROR_HANDLE, FALSE);
    return ok(TRUE);
}

BASS_API DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask)
{
    auto channel = findChannel(handle);
    if (!channel)
        return DWORD(-1);
    auto mixer = MixerStream::mixerOf(*channel);
    if (!mixer)
        return fail(BASS_ERROR_HANDLE, DWORD(-1));
    // Kept in 64 bits so that the failure value -1 stays apart from a flags value with all 32 bits
    // set.
    int64_t result = mixer->inputFlags(*channel, flags, mask);
    if (result < 0)
        return DWORD(-1);
    return ok(static_cast<DWORD>(result));
}

BASS_API QWORD BASS_Mixer_ChannelGetPosition(DWORD handle, DWORD mode)
{
    auto channel = findChannel(handle);
    if (!channel)
        return QWORD(-1);
    if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
    auto mixer = MixerStream::mixerOf(*channel);
    if (!mixer)
        return fail(BASS_ERROR_HANDLE, QWORD(-1));
    const int64_t frames = mixer->inputHeardPosition(*channel);
    if (frames < 0)
        return QWORD(-1);
    // inputHeardPosition counts the source's own frames, so the source's frame size applies and
    // not the mixer's: 1000 frames of 8 bytes give 8000.
    return ok(static_cast<QWORD>(frames) * static_cast<QWORD>(channel->frameBytes()));
}

BASS_API HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    if (!proc)
        return fail(BASS_ERROR_ILLPARAM, HSYNC(0));
    auto channel = findChannel(handle);
    if (!channel)
        return 0;
    // The channel has to be in a mixer at this moment, but the sync is put on the channel itself.
    if (!MixerStream::mixerOf(*channel))
        return fail(BASS_ERROR_HANDLE, HSYNC(0));
    HSYNC sync = channel->addSync(type, param, proc, user);
    if (!sync)
        return 0;
    return ok(sync);
}

/*
 * Exports the creation and freeing of streams fed by a caller's procedure. Creation checks the
 * arguments, then registers a UserStream, whose handle the caller gets.
 */
#include "core/Channel.h"
#include "core/Errors.h"
#include "core/Registry.h"
#include "core/UserStream.h"

using namespace bassimpl;

namespace {

constexpr DWORD kMaxChannels = 32;
constexpr DWORD kMaxRate = 1536000;

} // namespace

BASS_API HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user)
{
    if (!proc || chans == 0 || chans > kMaxChannels)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    if (freq == 0 || freq > kMaxRate)
        return fail(BASS_ERROR_FREQ, HSTREAM(0));
    auto stream = std::make_shared<UserStream>(static_cast<int>(freq), static_cast<int>(chans), flags, proc, user);
    DWORD handle = Registry::get().add(stream);
    if (!handle)
        return fail(BASS_ERROR_MEM, HSTREAM(0));
    return ok(handle);
}

BASS_API BOOL BASS_StreamFree(HSTREAM handle)
{
    auto channel = Registry::get().remove(handle);
    if (!channel)
        return fail(BASS_ERROR_HANDLE, FALSE);
    // The handle is already out of the registry, so new lookups fail while the channel shuts down.
    channel->free();
    // If this was the last reference, the destructor runs before ok().
    channel.reset();
    return ok(TRUE);
}

/*
 * Turns calls on a channel handle into method calls on the channel behind it. Each function looks
 * the handle up with findChannel, checks its arguments, calls the channel and returns through ok
 * or fail, which also set the calling thread's error. Where the lookup or a channel method
 * refuses, the function often returns its failure value without a code of its own. Callers give
 * and get positions in bytes while the channel counts frames, so frameBytes is the factor between
 * the two.
 */
#include "core/Channel.h"
#include "core/Errors.h"
#include "core/Registry.h"

#include <cmath>

using namespace bassimpl;

namespace {

// All bits set, so that 0 stays a valid length or position.
constexpr QWORD kErrorPos = static_cast<QWORD>(-1);

} // namespace

BASS_API QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode)
{
    auto channel = findChannel(handle);
    if (!channel)
        return kErrorPos;
    // The inexact bit is only a modifier and is masked off before the comparison; what is left
    // must be plain byte mode.
    if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, kErrorPos);
    // A negative length means it is not known. It has to be tested while still signed, since -1
    // cast to QWORD would pass for a huge length.
    int64_t frames = channel->lengthFrames();
    if (frames < 0)
        return fail(BASS_ERROR_NOTAVAIL, kErrorPos);
    return ok(static_cast<QWORD>(frames) * static_cast<QWORD>(channel->frameBytes()));
}

BASS_API QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode)
{
    auto channel = findChannel(handle);
    if (!channel)
        return kErrorPos;
    if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, kErrorPos);
    return ok(channel->heardPosition() * static_cast<QWORD>(channel->frameBytes()));
}

BASS_API BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    const bool inexact = (mode & BASS_POS_INEXACT) != 0;
    const bool end = (mode & BASS_POS_END) != 0;
    // Both modifiers are taken out before the mode check, so either may be combined with byte
    // mode.
    const DWORD base = mode & ~static_cast<DWORD>(BASS_POS_INEXACT | BASS_POS_END);
    if (base != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, FALSE);
    // Division rounds down to a whole frame: with 8-byte frames, byte 20 becomes frame 2.
    const QWORD frame = pos / static_cast<QWORD>(channel->frameBytes());
    // With the end flag the position only marks where the channel ends; setPosition is not
    // reached.
    if (end) {
        channel->setEnd(frame);
        return ok(TRUE);
    }
    if (!channel->setPosition(frame, inexact))
        return FALSE;
    return ok(TRUE);
}

BASS_API double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos)
{
    auto channel = findChannel(handle);
    if (!channel)
        return -1.0;
    // Refuses the failure value of the length and position calls, so a failed result passed
    // straight in gives -1.0 and not an enormous time.
    if (pos == kErrorPos)
        return fail(BASS_ERROR_ILLPARAM, -1.0);
    // For example, 352800 bytes at 44100 Hz with 8-byte frames is 352800 / 352800 = 1 second.
    return ok(static_cast<double>(pos) / (static_cast<double>(channel->rate()) * channel->frameBytes()));
}

BASS_API QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos)
{
    auto channel = findChannel(handle);
    if (!channel)
        return kErrorPos;
    if (!std::isfinite(pos) || pos < 0)
        return fail(BASS_ERROR_ILLPARAM, kErrorPos);
    // Rounding down before the multiplication keeps the result on a frame boundary: 0.00003 s at
    // 44100 Hz is 1.323 frames, so one frame's bytes are returned.
    const QWORD frames = static_cast<QWORD>(std::floor(pos * channel->rate()));
    return ok(frames * static_cast<QWORD>(channel->frameBytes()));
}

BASS_API BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (!info)
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    channel->fillInfo(*info);
    return ok(TRUE);
}

BASS_API const char* BASS_ChannelGetTags(DWORD handle, DWORD tags)
{
    auto channel = findChannel(handle);
    if (!channel)
        return nullptr;
    const char* text = channel->tags(tags);
    if (!text)
        return fail(BASS_ERROR_NOTAVAIL, static_cast<const char*>(nullptr));
    return ok(text);
}

BASS_API DWORD BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask)
{
    auto channel = findChannel(handle);
    if (!channel)
        return DWORD(-1);
    return ok(channel->changeFlags(flags, mask));
}

BASS_API BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (!value)
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    // Read into a local first, so the caller's value stays untouched when the attribute is
    // refused.
    float result = 0;
    if (!channel->getAttribute(attrib, result))
        return FALSE;
    *value = result;
    return ok(TRUE);
}

BASS_API BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (!channel->setAttribute(attrib, value))
        return FALSE;
    return ok(TRUE);
}

BASS_API BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (!channel->slideAttribute(attrib, value, time))
        return FALSE;
    return ok(TRUE);
}

BASS_API BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    return ok(channel->isSliding(attrib) ? TRUE : FALSE);
}

BASS_API DWORD BASS_ChannelIsActive(DWORD handle)
{
    auto channel = findChannel(handle);
    if (!channel)
        return BASS_ACTIVE_STOPPED;
    return ok(channel->activity());
}

BASS_API BOOL BASS_ChannelLock(DWORD handle, BOOL lock)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (lock) {
        channel->lockChannel();
        return ok(TRUE);
    }
    if (!channel->unlockChannel())
        return fail(BASS_ERROR_NOTAVAIL, FALSE);
    return ok(TRUE);
}

BASS_API HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    auto channel = findChannel(handle);
    if (!channel)
        return 0;
    if (!proc)
        return fail(BASS_ERROR_ILLPARAM, HSYNC(0));
    // The modifiers are stripped for the type check only; addSync gets the full type and still
    // sees them.
    const DWORD base = type & ~static_cast<DWORD>(BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME);
    switch (base) {
    case BASS_SYNC_END:
    case BASS_SYNC_SLIDE:
    case BASS_SYNC_STALL:
    case BASS_SYNC_FREE:
    case BASS_SYNC_DEV_FAIL:
        break;
    default:
        return fail(BASS_ERROR_ILLTYPE, HSYNC(0));
    }
    // A zero handle is returned without setting a code here, which leaves whatever error addSync
    // set in place.
    HSYNC sync = channel->addSync(type, param, proc, user);
    if (!sync)
        return 0;
    return ok(sync);
}

BASS_API BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    if (!channel->removeSync(sync))
        return FALSE;
    return ok(TRUE);
}

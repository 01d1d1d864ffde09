/*
 * Frees and removes the BASS handles the owner classes hold, and logs failed calls. Each owner
 * gives up its handle before calling BASS, so a later reset or destructor finds 0 and does
 * nothing.
 */
#include "BassHandles.h"

#include "Logger.h"

void LogBassError(const char* call)
{
    VLOG(LogLevel::Error, "BASS: Error [%s] - %d", call ? call : "", static_cast<int>(BASS_ErrorGetCode()));
}

void BassStreamHandle::reset(HSTREAM handle)
{
    const HSTREAM old = m_handle;
    // The new handle is in place before the old stream is freed, since freeing can wait for
    // running procedures.
    m_handle = handle;
    if (old != 0) CheckBass(BASS_StreamFree(old), "BASS_StreamFree(m_stream)");
}

BassSyncHandle BassSyncHandle::Set(DWORD channel, DWORD type, QWORD param, SYNCPROC* proc, void* user,
                                   const char* call)
{
    return BassSyncHandle(channel, CheckBass(BASS_ChannelSetSync(channel, type, param, proc, user), call));
}

void BassSyncHandle::remove(const char* call)
{
    const HSYNC sync = release();
    if (sync != 0) CheckBass(BASS_ChannelRemoveSync(m_channel, sync), call);
}

void BassSyncHandle::reset()
{
    const HSYNC sync = release();
    // The result is dropped on purpose: the channel may have gone already, along with its syncs.
    if (sync != 0) BASS_ChannelRemoveSync(m_channel, sync);
}

void BassFxHandle::remove(const char* call)
{
    const HFX fx = release();
    if (fx != 0) CheckBass(BASS_ChannelRemoveFX(m_channel, fx), call);
}

void BassFxHandle::reset()
{
    const HFX fx = release();
    if (fx != 0) BASS_ChannelRemoveFX(m_channel, fx);
}

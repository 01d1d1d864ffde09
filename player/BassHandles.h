#pragma once

#include <bass.h>

// Logs a failed BASS call at error level as "BASS: Error [<call>] - <code>"
// with the calling thread's BASS_ErrorGetCode. The call text is what the
// caller wrote, so the log line names the exact call that failed.
void LogBassError(const char* call);

// Passes a BASS result through, logging the failure when it is 0 (FALSE or
// a 0 handle).
template <typename T>
T CheckBass(T result, const char* call)
{
    if (!result) LogBassError(call);
    return result;
}

// Owns one BASS stream handle and frees it with BASS_StreamFree. Freeing
// waits for that stream's procedures running on other threads, so an object
// whose raw pointer a stream procedure receives resets this owner first in
// its destructor, before the members that procedure uses go.
class BassStreamHandle
{
public:
    BassStreamHandle() = default;
    explicit BassStreamHandle(HSTREAM handle) : m_handle(handle) {}
    ~BassStreamHandle() { reset(); }
    BassStreamHandle(const BassStreamHandle&) = delete;
    BassStreamHandle& operator=(const BassStreamHandle&) = delete;
    BassStreamHandle(BassStreamHandle&& other) noexcept : m_handle(other.release()) {}
    BassStreamHandle& operator=(BassStreamHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }

    HSTREAM get() const { return m_handle; }
    explicit operator bool() const { return m_handle != 0; }
    HSTREAM release()
    {
        const HSTREAM handle = m_handle;
        m_handle = 0;
        return handle;
    }
    // Frees the stream held (a failure is logged) and takes the new one.
    void reset(HSTREAM handle = 0);

private:
    HSTREAM m_handle = 0;
};

// Owns one sync set on a channel and removes it with BASS_ChannelRemoveSync.
// A channel that is already freed took its syncs with it; removing then
// fails quietly.
class BassSyncHandle
{
public:
    BassSyncHandle() = default;
    BassSyncHandle(DWORD channel, HSYNC sync) : m_channel(channel), m_sync(sync) {}
    ~BassSyncHandle() { reset(); }
    BassSyncHandle(const BassSyncHandle&) = delete;
    BassSyncHandle& operator=(const BassSyncHandle&) = delete;
    BassSyncHandle(BassSyncHandle&& other) noexcept : m_channel(other.m_channel), m_sync(other.release()) {}
    BassSyncHandle& operator=(BassSyncHandle&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_channel = other.m_channel;
            m_sync = other.release();
        }
        return *this;
    }

    // Sets the sync (a failure is logged with the call text) and owns it.
    static BassSyncHandle Set(DWORD channel, DWORD type, QWORD param, SYNCPROC* proc, void* user, const char* call);

    HSYNC get() const { return m_sync; }
    DWORD channel() const { return m_channel; }
    explicit operator bool() const { return m_sync != 0; }
    HSYNC release()
    {
        const HSYNC sync = m_sync;
        m_sync = 0;
        return sync;
    }
    // Removes the sync; a failure is logged with the call text.
    void remove(const char* call);
    void reset();

private:
    DWORD m_channel = 0;
    HSYNC m_sync = 0;
};

// Owns one effect set on a channel and removes it with BASS_ChannelRemoveFX.
// An effect of a channel that was freed went with it: release() forgets it
// without a call.
class BassFxHandle
{
public:
    BassFxHandle() = default;
    BassFxHandle(DWORD channel, HFX fx) : m_channel(channel), m_fx(fx) {}
    ~BassFxHandle() { reset(); }
    BassFxHandle(const BassFxHandle&) = delete;
    BassFxHandle& operator=(const BassFxHandle&) = delete;
    BassFxHandle(BassFxHandle&& other) noexcept : m_channel(other.m_channel), m_fx(other.release()) {}
    BassFxHandle& operator=(BassFxHandle&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_channel = other.m_channel;
            m_fx = other.release();
        }
        return *this;
    }

    HFX get() const { return m_fx; }
    DWORD channel() const { return m_channel; }
    explicit operator bool() const { return m_fx != 0; }
    HFX release()
    {
        const HFX fx = m_fx;
        m_fx = 0;
        return fx;
    }
    // Removes the effect; a failure is logged with the call text.
    void remove(const char* call);
    // Removes the effect; a failure is not logged.
    void reset();

private:
    DWORD m_channel = 0;
    HFX m_fx = 0;
};

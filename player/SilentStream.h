#pragma once

#include <bass.h>

#include "BassHandles.h"

// The mixer's silent input: a decode stream of zeros at the mixer's rate and
// channel count, plugged in paused, that keeps the mix running with no track
// in it while it is unpaused.
class SilentStream
{
public:
    explicit SilentStream(HSTREAM mixer);
    ~SilentStream();
    SilentStream(const SilentStream&) = delete;
    SilentStream& operator=(const SilentStream&) = delete;

    HSTREAM stream() const { return m_stream.get(); }

    static DWORD CALLBACK StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);

private:
    BassStreamHandle m_stream;
};

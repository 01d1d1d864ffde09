#pragma once

#include "core/Channel.h"

#include <vector>

namespace bassimpl {

// A stream whose audio comes from the caller's stream procedure. A pull
// calls the procedure again until the request is filled, the procedure
// returns 0 (a stall) or it signals the end (BASS_STREAMPROC_END). Bytes of
// an incomplete frame are kept for the next call.
class UserStream : public Channel
{
public:
    UserStream(int rate, int channels, DWORD flags, STREAMPROC* proc, void* user);

protected:
    int produce(float* out, int frames, bool& ended) override;
    bool seekTo(uint64_t frame, bool inexact) override;
    bool canSeekTo(uint64_t frame) const override { return true; }

private:
    STREAMPROC* const m_proc;
    void* const m_user;
    std::vector<char> m_carry; // bytes of an incomplete frame; under the pull lock
};

} // namespace bassimpl

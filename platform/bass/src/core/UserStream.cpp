/*
 * Turns the bytes a caller's procedure writes into whole frames for one pull. Bytes left from a
 * split frame open the next pull, and a seek discards them because they belong to the old
 * position.
 */
#include "core/UserStream.h"

#include <cstring>

namespace bassimpl {

UserStream::UserStream(int rate, int channels, DWORD flags, STREAMPROC* proc, void* user)
    : Channel(rate, channels, flags, BASS_CTYPE_STREAM), m_proc(proc), m_user(user)
{
}

int UserStream::produce(float* out, int frames, bool& ended)
{
    const size_t frameBytes = static_cast<size_t>(this->frameBytes());
    const size_t want = static_cast<size_t>(frames) * frameBytes;
    char* bytes = reinterpret_cast<char*>(out);
    size_t got = std::min(m_carry.size(), want);
    if (got)
        std::memcpy(bytes, m_carry.data(), got);
    m_carry.erase(m_carry.begin(), m_carry.begin() + static_cast<std::ptrdiff_t>(got));

    while (got < want) {
        DWORD result;
        {
            // When the scope cannot be entered, the procedure is not called and the stream ends.
            CallbackScope scope(*this);
            if (!scope) {
                ended = true;
                break;
            }
            result = m_proc(handle(), bytes + got, static_cast<DWORD>(want - got), m_user);
        }
        const bool end = (result & BASS_STREAMPROC_END) != 0;
        size_t count = result & ~static_cast<DWORD>(BASS_STREAMPROC_END);
        // Keeps a procedure that reports more than it was asked for from moving got past the
        // buffer.
        count = std::min(count, want - got);
        got += count;
        if (end) {
            ended = true;
            break;
        }
        if (count == 0)
            break;
    }
    // With 8-byte frames, 20 bytes give 2 frames and carry 4; at the end such a tail is dropped,
    // as nothing will complete it.
    const size_t whole = got / frameBytes * frameBytes;
    if (!ended && got > whole)
        m_carry.assign(bytes + whole, bytes + got);
    return static_cast<int>(whole / frameBytes);
}

bool UserStream::seekTo(uint64_t frame, bool inexact)
{
    m_carry.clear();
    return true;
}

} // namespace bassimpl

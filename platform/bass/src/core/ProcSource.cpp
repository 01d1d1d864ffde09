/*
 * Lets the library read through the caller's BASS_FILEPROCS as if they were a file. The read, seek
 * and length procedures run inside a Scope, which ties the call to the owning channel once
 * attach() has named it and can refuse it. The position is counted here, since the procedures have
 * no way to report it. Closing is final: later calls no longer reach the procedures.
 */
#include "core/Channel.h"
#include "core/FileSource.h"

#include <atomic>
#include <optional>

namespace bassimpl {

namespace {

class ProcSource : public FileSource
{
public:
    ProcSource(const BASS_FILEPROCS& procs, void* user) : m_procs(procs), m_user(user) {}
    // Makes sure the caller's close procedure runs even when nobody called close() before.
    ~ProcSource() override { close(); }

    int64_t read(void* buffer, size_t size) override
    {
        if (!m_procs.read || m_closed.load())
            return -1;
        DWORD got;
        {
            Scope scope(m_channel);
            if (!scope)
                return -1;
            // The cap keeps the size within a DWORD, so a larger request comes back short.
            got = m_procs.read(buffer, static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF)), m_user);
        }
        // Tested before the clamp below, which would turn this error value into a full read.
        if (got == 0xFFFFFFFF)
            return -1;
        // A procedure that reports more than was asked for must not move the position past the
        // buffer.
        got = std::min<DWORD>(got, static_cast<DWORD>(size));
        m_position += got;
        return got;
    }

    bool seek(uint64_t position) override
    {
        // Succeeds without a call, so a source with no seek procedure can still be "rewound" to 0
        // before its first read.
        if (position == m_position)
            return true;
        if (!m_procs.seek || m_closed.load())
            return false;
        BOOL done;
        {
            Scope scope(m_channel);
            if (!scope)
                return false;
            done = m_procs.seek(position, m_user);
        }
        if (done)
            m_position = position;
        return done != FALSE;
    }

    uint64_t tell() const override { return m_position; }

    int64_t length() override
    {
        if (m_length >= 0)
            return m_length;
        if (!m_procs.length || m_closed.load())
            return -1;
        QWORD length;
        {
            Scope scope(m_channel);
            if (!scope)
                return -1;
            length = m_procs.length(m_user);
        }
        // 0 (or an error) means the length is not known.
        if (length == 0 || length == static_cast<QWORD>(-1))
            return -1;
        // Only a known length is kept, so an unknown one is asked for again next time. A kept
        // length is returned even after close().
        m_length = static_cast<int64_t>(length);
        return m_length;
    }

    void close() override
    {
        // The exchange lets just one caller through, so the close procedure runs at most once,
        // even if close() and the destructor both get here.
        if (m_closed.exchange(true))
            return;
        if (m_procs.close)
            m_procs.close(m_user);
    }

    // Keeps a raw pointer: a shared_ptr to the stream that owns this source would keep both alive
    // forever.
    void attach(const std::shared_ptr<Channel>& channel) override { m_channel = channel.get(); }

private:
    // Marks a call into the caller's procedures as a callback of the stream
    // (before the stream exists, a plain call on the creating thread).
    class Scope
    {
    public:
        explicit Scope(const std::atomic<Channel*>& owner)
        {
            Channel* channel = owner.load();
            if (channel)
                m_scope.emplace(*channel);
        }
        // With no channel attached there is no callback scope to refuse the call, so it counts as
        // allowed.
        explicit operator bool() const { return !m_scope || static_cast<bool>(*m_scope); }

    private:
        std::optional<Channel::CallbackScope> m_scope;
    };

    const BASS_FILEPROCS m_procs;
    void* const m_user;
    std::atomic<Channel*> m_channel{nullptr}; // the stream that owns this source
    uint64_t m_position = 0;
    int64_t m_length = -1;
    std::atomic<bool> m_closed{false};
};

} // namespace

std::unique_ptr<FileSource> openProcSource(const BASS_FILEPROCS& procs, void* user)
{
    return std::make_unique<ProcSource>(procs, user);
}

} // namespace bassimpl

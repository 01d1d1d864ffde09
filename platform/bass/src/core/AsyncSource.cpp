#include "core/FileSource.h"

#include "core/Log.h"
#include "core/MappedBuffer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bassimpl {

namespace {

constexpr size_t kChunk = 32768;
// A read of the file that has not returned after this long waits for the
// file (a stalled download), not for the disk or the copy.
constexpr auto kFileWait = std::chrono::milliseconds(4);
// The longest a reader waits for a read-ahead that keeps up.
constexpr auto kFillWait = std::chrono::milliseconds(20);

// Reads the inner source ahead of the decoder on the "Bass File" thread;
// every call of the inner source (and so of the caller's file procedures)
// after creation runs there.
class AsyncSource : public FileSource
{
public:
    // `ring` is not empty.
    AsyncSource(std::unique_ptr<FileSource> inner, MappedBuffer ring) : m_inner(std::move(inner)), m_ring(std::move(ring))
    {
        m_length = m_inner->length();
        m_thread = std::thread([this] { run(); });
    }

    ~AsyncSource() override { close(); }

    // Like a plain file read: returns short only at the end of the file or on
    // failure, so a caller that reads whole frames never sees a torn one just
    // because the read-ahead had not caught up yet.
    int64_t read(void* buffer, size_t size) override { return take(buffer, size, true); }

    int64_t readSome(void* buffer, size_t size) override { return take(buffer, size, false); }

    size_t readable() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_seekRequested)
            return 0;
        if (m_eof || m_failed || m_stop || m_count == m_ring.size())
            return SIZE_MAX;
        return m_count;
    }

    bool awaitReadable(size_t wanted) override
    {
        const auto deadline = std::chrono::steady_clock::now() + kFillWait;
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto ready = [&] {
            return !m_seekRequested && (m_count >= wanted || m_eof || m_failed || m_stop || m_count == m_ring.size());
        };
        for (;;) {
            if (ready())
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (m_innerBusy && now - m_innerSince >= kFileWait))
                return false;
            // Woken by every chunk; looks again when the file read in
            // progress would count as waiting.
            const auto until = m_innerBusy ? std::min(deadline, m_innerSince + kFileWait) : deadline;
            m_changed.wait_until(lock, until);
        }
    }

    bool seek(uint64_t position) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (position >= m_position && position - m_position <= m_count) {
            size_t skip = static_cast<size_t>(position - m_position);
            m_head = (m_head + skip) % m_ring.size();
            m_count -= skip;
            m_position = position;
            m_changed.notify_all();
            return true;
        }
        if (m_stop)
            return false;
        m_seekTarget = position;
        m_seekRequested = true;
        m_seekDone = false;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_seekDone || m_stop; });
        return m_seekDone && m_seekResult;
    }

    uint64_t tell() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_position;
    }

    int64_t length() override { return m_length; }

    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
        m_inner->close();
    }

    void attach(const std::shared_ptr<Channel>& channel) override { m_inner->attach(channel); }
    bool buffered() const override { return true; }
    const char* name() const override { return m_inner->name(); }

private:
    // Copies buffered bytes out, waiting for the read-ahead while none are
    // there; whole: keeps waiting until size bytes, the end or a failure.
    int64_t take(void* buffer, size_t size, bool whole)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        char* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            if (!whole && done > 0 && m_count == 0)
                break;
            m_changed.wait(lock, [&] { return m_count > 0 || m_eof || m_failed || m_stop; });
            if (m_count == 0) {
                if (done > 0)
                    break;
                return m_failed || m_stop ? -1 : 0;
            }
            size_t n = std::min(size - done, m_count);
            size_t first = std::min(n, m_ring.size() - m_head);
            std::memcpy(out + done, m_ring.data() + m_head, first);
            std::memcpy(out + done + first, m_ring.data(), n - first);
            m_head = (m_head + n) % m_ring.size();
            m_count -= n;
            m_position += n;
            done += n;
            m_changed.notify_all();
        }
        return static_cast<int64_t>(done);
    }

    void run()
    {
        setThreadName("Bass File");
        std::vector<char> chunk(kChunk);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (m_seekRequested) {
                uint64_t target = m_seekTarget;
                m_seekRequested = false;
                lock.unlock();
                bool done = m_inner->seek(target);
                lock.lock();
                if (done) {
                    m_head = 0;
                    m_count = 0;
                    m_position = target;
                    m_eof = false;
                    m_failed = false;
                }
                m_seekResult = done;
                m_seekDone = true;
                m_changed.notify_all();
                continue;
            }
            if (m_eof || m_failed || m_count == m_ring.size() || (m_fileWaited && m_count >= kReadAheadReserve)) {
                m_changed.wait(lock);
                continue;
            }
            size_t space = std::min(kChunk, m_ring.size() - m_count);
            m_innerBusy = true;
            m_innerSince = std::chrono::steady_clock::now();
            lock.unlock();
            int64_t got = m_inner->read(chunk.data(), space);
            lock.lock();
            m_innerBusy = false;
            if (std::chrono::steady_clock::now() - m_innerSince >= kFileWait)
                m_fileWaited = true;
            if (m_seekRequested)
                continue; // the bytes are from before the seek
            if (got < 0) {
                m_failed = true;
            } else if (got == 0) {
                m_eof = true;
            } else {
                size_t n = static_cast<size_t>(got);
                size_t tail = (m_head + m_count) % m_ring.size();
                size_t first = std::min(n, m_ring.size() - tail);
                std::memcpy(m_ring.data() + tail, chunk.data(), first);
                std::memcpy(m_ring.data(), chunk.data() + first, n - first);
                m_count += n;
            }
            m_changed.notify_all();
        }
    }

    std::unique_ptr<FileSource> m_inner; // used only on the read-ahead thread once it runs
    int64_t m_length = -1;
    std::thread m_thread;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    MappedBuffer m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    uint64_t m_position = 0; // file position of the first unread byte
    bool m_eof = false;
    bool m_innerBusy = false; // the read-ahead is in a read of the file, since m_innerSince
    std::chrono::steady_clock::time_point m_innerSince;
    // A read of the file has waited for it (the read-ahead caught up with a
    // download): from then on the read-ahead reads on only while it holds
    // less than a decoder keeps at hand. Filling the whole buffer would keep
    // it waiting at the front of the download for bytes its decoder does not
    // need yet, and a caching reader takes that wait for playback catching
    // up with the download and goes into buffering.
    bool m_fileWaited = false;
    bool m_failed = false;
    bool m_stop = false;
    bool m_closed = false;
    bool m_seekRequested = false;
    bool m_seekDone = false;
    bool m_seekResult = false;
    uint64_t m_seekTarget = 0;
};

} // namespace

std::unique_ptr<FileSource> openAsyncSource(std::unique_ptr<FileSource> inner, size_t bufferBytes)
{
    MappedBuffer ring(std::max<size_t>(bufferBytes, kChunk));
    if (ring.size() == 0) {
        logLine("async file: no memory for a read-ahead of %zu bytes, reading directly", bufferBytes);
        return inner;
    }
    return std::make_unique<AsyncSource>(std::move(inner), std::move(ring));
}

} // namespace bassimpl

/*
 * Serves a byte window of a regular file as a FileSource. openPathSource checks the file and cuts
 * the window to what exists, then PathSource reads it with pread, which takes an absolute offset
 * and leaves the descriptor's own position alone. The read position is therefore kept in
 * m_position, counted from the start of the window. After close(), reads fail with -1, while seek,
 * tell and length still answer.
 */
#include "core/FileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace bassimpl {

namespace {

// A thin owner of a file descriptor.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class PathSource : public FileSource
{
public:
    PathSource(int fd, std::string path, uint64_t offset, uint64_t length)
        : m_fd(fd), m_path(std::move(path)), m_offset(offset), m_length(length)
    {
    }

    int64_t read(void* buffer, size_t size) override
    {
        if (m_fd.get() < 0)
            return -1;
        // Cuts the request to what is left of the window: with length 800 and position 700, a read
        // of 4096 becomes 100. The inner min keeps the subtraction from wrapping below zero.
        size = static_cast<size_t>(std::min<uint64_t>(size, m_length - std::min(m_position, m_length)));
        size_t total = 0;
        while (total < size) {
            ssize_t got = ::pread(m_fd.get(), static_cast<char*>(buffer) + total, size - total,
                                  static_cast<off_t>(m_offset + m_position));
            // Bytes read before the error are already counted in m_position, so they are handed
            // out rather than lost.
            if (got < 0)
                return total ? static_cast<int64_t>(total) : -1;
            if (got == 0)
                break;
            total += static_cast<size_t>(got);
            m_position += static_cast<uint64_t>(got);
        }
        return static_cast<int64_t>(total);
    }

    bool seek(uint64_t position) override
    {
        // The end itself is a valid position; a read there returns 0.
        if (position > m_length)
            return false;
        m_position = position;
        return true;
    }

    uint64_t tell() const override { return m_position; }
    int64_t length() override { return static_cast<int64_t>(m_length); }
    void close() override { m_fd.reset(); }
    const char* name() const override { return m_path.c_str(); }

private:
    Fd m_fd;
    std::string m_path;
    const uint64_t m_offset;
    const uint64_t m_length;
    uint64_t m_position = 0;
};

} // namespace

std::unique_ptr<FileSource> openPathSource(const std::string& path, uint64_t offset, uint64_t length)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // An offset equal to the size passes and gives an empty source. No PathSource owns the
    // descriptor yet, so it is closed by hand here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < offset) {
        ::close(fd);
        return nullptr;
    }
    uint64_t available = static_cast<uint64_t>(st.st_size) - offset;
    // A length of 0 means the rest of the file. With 1000 bytes and offset 200, both 0 and 900
    // become 800.
    if (length == 0 || length > available)
        length = available;
    return std::make_unique<PathSource>(fd, path, offset, length);
}

} // namespace bassimpl

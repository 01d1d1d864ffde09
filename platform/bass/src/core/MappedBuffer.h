#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace bassimpl {

// A fixed-size zeroed byte buffer in an anonymous mapping of its own, for
// the large buffers a stream holds for its life (the read-ahead ring): the
// memory goes back to the system when the stream goes, instead of staying
// in the allocator's arena of whichever thread made it, where each stream
// of a long queue would leave it a little larger. A buffer that cannot be
// mapped is empty (size 0).
class MappedBuffer
{
public:
    explicit MappedBuffer(size_t size)
    {
        if (size == 0)
            return;
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        m_data = static_cast<char*>(memory);
        m_size = size;
    }
    ~MappedBuffer()
    {
        if (m_data)
            munmap(m_data, m_size);
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    MappedBuffer(MappedBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
    {
    }
    MappedBuffer& operator=(MappedBuffer&&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace bassimpl

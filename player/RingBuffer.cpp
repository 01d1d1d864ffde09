#include "RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace
{
constexpr size_t kMappedMinimum = 1048576;
}

RingBuffer::Storage RingBuffer::allocate(size_t length)
{
    if (length >= kMappedMinimum)
    {
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) return Storage(static_cast<char*>(p), StorageRelease{length});
    }
    return Storage(new char[std::max<size_t>(length, 1)], StorageRelease{0});
}

void RingBuffer::StorageRelease::operator()(char* p) const
{
    if (length != 0)
        munmap(p, length);
    else
        delete[] p;
}

RingBuffer::RingBuffer(size_t size, size_t backSize)
    : m_storage(allocate(size + backSize)),
      m_totalSize(size + backSize),
      m_backSize(backSize),
      m_freeSize(size)
{
}

RingBuffer::~RingBuffer()
{
    Lock lock(m_mutex);
    m_storage.reset();
}

bool RingBuffer::write(const char* src, size_t length)
{
    Lock lock(m_mutex);
    if (m_freeSize < length || m_spanLent) return false;
    while (length > 0)
    {
        const size_t piece = std::min(length, linearFreeSize());
        memcpy(free(), src, piece);
        addBytes(piece);
        src += piece;
        length -= piece;
    }
    return true;
}

RingBuffer::WriteSpan RingBuffer::beginWrite(size_t maxLength)
{
    Lock lock(m_mutex);
    WriteSpan span;
    if (m_spanLent) return span;
    span.length = std::min(maxLength, linearFreeSize());
    if (span.length == 0) return span;
    m_spanLent = true;
    span.data = free();
    span.offset = m_offset + m_dataSize;
    span.epoch = m_epoch;
    return span;
}

bool RingBuffer::endWrite(const WriteSpan& span, size_t count)
{
    Lock lock(m_mutex);
    if (span.data == nullptr) return count == 0;
    m_spanLent = false;
    wakeWaiters();
    if (span.epoch != m_epoch || span.offset != m_offset + m_dataSize || count > span.length) return false;
    addBytes(count);
    return true;
}

bool RingBuffer::read(char* destination, size_t length)
{
    Lock lock(m_mutex);
    if (m_dataSize < length) return false;
    while (length > 0)
    {
        const size_t piece = std::min(length, linearDataSize());
        memcpy(destination, data(), piece);
        m_offset += piece;
        removeBytes(piece);
        destination += piece;
        length -= piece;
    }
    return true;
}

void RingBuffer::skip(size_t count)
{
    Lock lock(m_mutex);
    count = std::min(count, m_dataSize);
    while (count > 0)
    {
        const size_t piece = std::min(count, linearDataSize());
        m_offset += piece;
        removeBytes(piece);
        count -= piece;
    }
}

bool RingBuffer::skipBack(size_t count)
{
    Lock lock(m_mutex);
    if (m_backDataSize < count) return false;
    if (count == 0) return true;
    m_offset -= count;
    ++m_epoch;
    addBytesBack(count);
    return true;
}

bool RingBuffer::seek(size_t target)
{
    Lock lock(m_mutex);
    if (containsOffset(target))
    {
        skip(target - m_offset);
        return true;
    }
    if (backBufferContainsOffset(target)) return skipBack(m_offset - target);
    return false;
}

void RingBuffer::clear(size_t newOffset)
{
    Lock lock(m_mutex);
    m_readPos = 0;
    m_writePos = 0;
    m_dataSize = 0;
    m_backDataSize = 0;
    m_offset = newOffset;
    ++m_epoch;
    updateFreeSize();
}

bool RingBuffer::resize(size_t newCapacity)
{
    Lock lock(m_mutex);
    if (newCapacity <= m_dataSize || m_backSize != 0 || m_spanLent) return false;
    Storage storage = allocate(newCapacity);
    const size_t first = linearDataSize();
    memcpy(storage.get(), data(), first);
    memcpy(storage.get() + first, m_storage.get(), m_dataSize - first);
    m_storage = std::move(storage);
    m_totalSize = newCapacity;
    m_readPos = 0;
    m_writePos = m_dataSize;
    m_backDataSize = 0;
    ++m_epoch;
    updateFreeSize();
    return true;
}

size_t RingBuffer::dataSize() const
{
    Lock lock(m_mutex);
    return m_dataSize;
}

size_t RingBuffer::freeSize() const
{
    Lock lock(m_mutex);
    return m_freeSize;
}

size_t RingBuffer::backDataSize() const
{
    Lock lock(m_mutex);
    return m_backDataSize;
}

size_t RingBuffer::maxDataSize() const
{
    Lock lock(m_mutex);
    return m_totalSize - m_backSize;
}

size_t RingBuffer::offset() const
{
    Lock lock(m_mutex);
    return m_offset;
}

size_t RingBuffer::endOffset() const
{
    Lock lock(m_mutex);
    return m_offset + m_dataSize;
}

bool RingBuffer::full() const
{
    Lock lock(m_mutex);
    return m_freeSize == 0;
}

bool RingBuffer::containsOffset(size_t target) const
{
    Lock lock(m_mutex);
    return m_offset <= target && target < m_offset + m_dataSize;
}

bool RingBuffer::backBufferContainsOffset(size_t target) const
{
    Lock lock(m_mutex);
    return m_offset - m_backDataSize <= target && target < m_offset;
}

void RingBuffer::addBytes(size_t count)
{
    m_writePos = (m_writePos + count) % m_totalSize;
    m_dataSize += count;
    updateFreeSize();
}

void RingBuffer::removeBytes(size_t count)
{
    m_readPos = (m_readPos + count) % m_totalSize;
    m_dataSize -= count;
    m_backDataSize = std::min(m_backDataSize + count, m_backSize);
    updateFreeSize();
}

void RingBuffer::addBytesBack(size_t count)
{
    m_readPos = (m_readPos + m_totalSize - count) % m_totalSize;
    m_dataSize += count;
    m_backDataSize -= count;
    updateFreeSize();
}

void RingBuffer::updateFreeSize()
{
    const size_t capacity = m_totalSize - m_backSize;
    m_freeSize = m_dataSize > capacity ? 0 : capacity - m_dataSize;
    wakeWaiters();
}

void RingBuffer::wakeWaiters()
{
    // Only once a waiter's amount is there: waking one for every small write
    // or read would cost a thread switch each time for nothing.
    const bool data = m_dataWaiters > 0 && m_dataSize >= m_dataWanted;
    const bool room = m_freeWaiters > 0 && m_freeSize >= m_freeWanted && !m_spanLent;
    if (data || room) m_changed.notify_all();
}

bool RingBuffer::waitForData(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    // With several waiters the smallest amount counts (the others check
    // again and sleep on); it is forgotten when the last one leaves.
    m_dataWanted = m_dataWaiters++ == 0 ? count : std::min(m_dataWanted, count);
    const bool ready = m_changed.wait_for(lock, timeout, [&] { return m_dataSize >= count; });
    --m_dataWaiters;
    return ready;
}

bool RingBuffer::waitForFree(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    m_freeWanted = m_freeWaiters++ == 0 ? count : std::min(m_freeWanted, count);
    const bool ready = m_changed.wait_for(lock, timeout, [&] { return m_freeSize >= count && !m_spanLent; });
    --m_freeWaiters;
    return ready;
}

size_t RingBuffer::linearDataSize() const
{
    return std::min(m_dataSize, m_totalSize - m_readPos);
}

size_t RingBuffer::linearFreeSize() const
{
    return std::min(m_freeSize, m_totalSize - m_writePos);
}

/*
 * Moves bytes from a producer to a consumer through one circular storage, in which the unread
 * bytes lie between the back buffer and the free space. Reads, writes and moves take the lock and
 * change positions and counts through addBytes, removeBytes or addBytesBack, which recompute the
 * free size and check whether a sleeping waiter now has its amount. The wake-up itself goes out
 * from Lock's destructor. A span from beginWrite is filled outside the lock and must come back
 * through endWrite before write or another span is possible.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <thread>

namespace
{
constexpr size_t kMappedMinimum = 1048576;
constexpr size_t kNobodyWaits = SIZE_MAX;
} // namespace

// Holds the ring's lock for one public operation. A waiter woken by the
// operation is told only once the outermost operation has let the lock go,
// and without any lock held, so it does not wake just to wait for a lock.
class RingBuffer::Lock
{
public:
    explicit Lock(const RingBuffer& ring) : m_ring(ring)
    {
        m_ring.m_mutex.lock();
        ++m_ring.m_lockDepth;
    }
    ~Lock()
    {
        const bool wake = --m_ring.m_lockDepth == 0 && m_ring.m_wakePending;
        if (wake)
        {
            m_ring.m_wakePending = false;
            // Counted before the mutex is let go: the destructor takes that mutex first, so it
            // sees this wake-up and waits until m_waitMutex and m_changed are no longer in use.
            m_ring.m_notifying.fetch_add(1);
        }
        m_ring.m_mutex.unlock();
        if (!wake) return;
        {
            // A waiter holds this from its check until it sleeps, so the
            // change is seen either by the check or by the wake-up.
            std::lock_guard<std::mutex> waiting(m_ring.m_waitMutex);
        }
        m_ring.m_changed.notify_all();
        m_ring.m_notifying.fetch_sub(1);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const RingBuffer& m_ring;
};

RingBuffer::Storage RingBuffer::allocate(size_t length)
{
    if (length >= kMappedMinimum)
    {
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) return Storage(static_cast<char*>(p), StorageRelease{length});
    }
    // Also reached when the mapping fails. The release length 0 marks heap memory, so the deleter
    // picks delete[] over munmap.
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A wake-up told after its operation let the lock go may still be on
    // its way out.
    while (m_notifying.load() != 0) std::this_thread::yield();
    m_storage.reset();
}

bool RingBuffer::write(const char* src, size_t length)
{
    Lock lock(*this);
    // Checked before the first copy, so a refused write leaves nothing behind. The loop then needs
    // at most two pieces: with 10 bytes of storage, write position 8 and 5 bytes to write, it
    // copies 2 to the end and 3 to the start.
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
    Lock lock(*this);
    WriteSpan span;
    if (m_spanLent) return span;
    // A span never wraps, so it can be shorter than the free space; the rest is lent by a later
    // call.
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
    Lock lock(*this);
    // An empty span was never lent. m_spanLent stays as it is, since another span may be out.
    if (span.data == nullptr) return count == 0;
    m_spanLent = false;
    wakeWaiters();
    // Reading meanwhile does no harm: it raises m_offset and lowers m_dataSize by the same amount,
    // so the sum still matches.
    if (span.epoch != m_epoch || span.offset != m_offset + m_dataSize || count > span.length) return false;
    addBytes(count);
    return true;
}

bool RingBuffer::read(char* destination, size_t length)
{
    Lock lock(*this);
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
    Lock lock(*this);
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
    Lock lock(*this);
    if (m_backDataSize < count) return false;
    // Returning here keeps the epoch, so a span that is out stays usable.
    if (count == 0) return true;
    m_offset -= count;
    ++m_epoch;
    addBytesBack(count);
    return true;
}

bool RingBuffer::seek(size_t target)
{
    Lock lock(*this);
    // With offset 100, 40 unread bytes and 20 in the back buffer, targets 100 to 139 skip forward,
    // 80 to 99 go back, and 140, the end offset, is refused.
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
    Lock lock(*this);
    m_readPos = 0;
    m_writePos = 0;
    m_dataSize = 0;
    m_backDataSize = 0;
    m_offset = newOffset;
    // m_spanLent is kept, as the producer may still be filling its region; the new epoch makes
    // endWrite drop those bytes.
    ++m_epoch;
    updateFreeSize();
}

bool RingBuffer::resize(size_t newCapacity)
{
    Lock lock(*this);
    // A lent span points into the old storage, which goes away below. The capacity must exceed the
    // data strictly, so that the new write position, m_dataSize, lies inside the storage.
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
    Lock lock(*this);
    return m_dataSize;
}

size_t RingBuffer::freeSize() const
{
    Lock lock(*this);
    return m_freeSize;
}

size_t RingBuffer::backDataSize() const
{
    Lock lock(*this);
    return m_backDataSize;
}

size_t RingBuffer::maxDataSize() const
{
    Lock lock(*this);
    return m_totalSize - m_backSize;
}

size_t RingBuffer::offset() const
{
    Lock lock(*this);
    return m_offset;
}

size_t RingBuffer::endOffset() const
{
    Lock lock(*this);
    return m_offset + m_dataSize;
}

bool RingBuffer::full() const
{
    Lock lock(*this);
    return m_freeSize == 0;
}

bool RingBuffer::containsOffset(size_t target) const
{
    Lock lock(*this);
    return m_offset <= target && target < m_offset + m_dataSize;
}

bool RingBuffer::backBufferContainsOffset(size_t target) const
{
    Lock lock(*this);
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
    // m_totalSize is added first to keep the unsigned value from going below zero: read position
    // 3, count 5 and total 10 give 8.
    m_readPos = (m_readPos + m_totalSize - count) % m_totalSize;
    m_dataSize += count;
    m_backDataSize -= count;
    updateFreeSize();
}

void RingBuffer::updateFreeSize()
{
    const size_t capacity = m_totalSize - m_backSize;
    // Going back can push the unread bytes past the capacity: size 100 with back size 20, full and
    // moved back by 20, holds 120 unread bytes, and the free size is 0 until more than 20 are
    // read.
    m_freeSize = m_dataSize > capacity ? 0 : capacity - m_dataSize;
    wakeWaiters();
}

void RingBuffer::wakeWaiters()
{
    // Only once a waiter's amount is there, and once: waking one for every
    // small write or read would cost a thread switch each time for nothing.
    // The waiters woken register again if they sleep on.
    if (m_dataSize >= m_dataWanted)
    {
        m_dataWanted = kNobodyWaits;
        m_wakePending = true;
    }
    if (m_freeSize >= m_freeWanted && !m_spanLent)
    {
        m_freeWanted = kNobodyWaits;
        m_wakePending = true;
    }
}

template <typename Ready>
bool RingBuffer::waitUntil(size_t count, size_t& wanted, std::chrono::milliseconds timeout, Ready ready) const
{
    // Fixed once, so repeated wake-ups do not stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> waiting(m_waitMutex);
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (ready()) return true;
            // With several waiters the smallest amount counts; the others
            // check again when woken and register again.
            wanted = std::min(wanted, count);
        }
        if (m_changed.wait_until(waiting, deadline) == std::cv_status::timeout)
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            // A last look, as the amount may have come in just as the time ran out.
            return ready();
        }
    }
}

bool RingBuffer::waitForData(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(count, m_dataWanted, timeout, [&] { return m_dataSize >= count; });
}

bool RingBuffer::waitForFree(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(count, m_freeWanted, timeout, [&] { return m_freeSize >= count && !m_spanLent; });
}

size_t RingBuffer::linearDataSize() const
{
    return std::min(m_dataSize, m_totalSize - m_readPos);
}

size_t RingBuffer::linearFreeSize() const
{
    return std::min(m_freeSize, m_totalSize - m_writePos);
}

#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// A byte ring of a given capacity plus a back buffer that keeps the most
// recent bytes already read. It knows the stream offset of its read position,
// so a reader can seek forward within the unread bytes and back within the
// back buffer. Writes and reads are all-or-nothing. Every public operation
// holds the ring's lock, so one producer and one consumer need no more.
class RingBuffer
{
public:
    explicit RingBuffer(size_t size, size_t backSize = 0);
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    bool write(const char* data, size_t length);

    // A region of free space lent to the one producer, to be filled without
    // the ring's lock (for example by a read straight from a file) while the
    // consumer goes on reading. Readers never touch it: it lies outside the
    // unread bytes and the back buffer.
    struct WriteSpan
    {
        char* data = nullptr;
        size_t length = 0;
        size_t offset = 0; // stream offset of its first byte
        uint64_t epoch = 0;
    };
    // Lends at most maxLength contiguous free bytes at the write position
    // (none while another span is out; write is refused meanwhile).
    WriteSpan beginWrite(size_t maxLength);
    // Makes the first count bytes of the span readable, unless the ring was
    // cleared, moved back or resized since it was lent (then nothing changes
    // and false comes back). Always returns the span.
    bool endWrite(const WriteSpan& span, size_t count);
    bool read(char* destination, size_t length);
    void skip(size_t count);
    bool skipBack(size_t count);
    bool seek(size_t targetOffset);
    void clear(size_t newOffset);
    // Grows a ring without back buffer, keeping its unread bytes and offset.
    // Refused (false, nothing changes) unless the new capacity exceeds the
    // data held and the ring has no back buffer.
    bool resize(size_t newCapacity);

    size_t dataSize() const;
    size_t freeSize() const;
    size_t backDataSize() const;
    size_t maxDataSize() const;
    size_t offset() const;
    size_t endOffset() const;
    bool full() const;
    bool containsOffset(size_t target) const;
    bool backBufferContainsOffset(size_t target) const;

    // Wait, up to the timeout, until at least count bytes can be read (or
    // written without failing); true when they can. For a producer and a
    // consumer on two threads, so neither has to spin on the sizes. Must be
    // called without holding the ring's lock.
    bool waitForData(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForFree(size_t count, std::chrono::milliseconds timeout) const;

private:
    class Lock;
    template <typename Ready>
    bool waitUntil(size_t count, size_t& wanted, std::chrono::milliseconds timeout, Ready ready) const;
    void addBytes(size_t count);
    void removeBytes(size_t count);
    void addBytesBack(size_t count);
    void updateFreeSize();
    void wakeWaiters();
    size_t linearDataSize() const;
    size_t linearFreeSize() const;
    char* data() const { return m_storage.get() + m_readPos; }
    char* free() const { return m_storage.get() + m_writePos; }

    mutable std::recursive_mutex m_mutex; // guards every member below but the wait mutex, its condition and m_notifying
    // Large rings are mapped, and their pages become resident only as data
    // first passes through them: a reader whose decoder opens a local file by
    // path never fills its ring and so holds no memory for it. Small rings
    // come from the heap.
    struct StorageRelease
    {
        size_t length = 0;
        void operator()(char* p) const;
    };
    using Storage = std::unique_ptr<char[], StorageRelease>;
    static Storage allocate(size_t length);
    Storage m_storage;
    size_t m_readPos = 0;
    size_t m_writePos = 0;
    size_t m_totalSize = 0;
    size_t m_backSize = 0;
    size_t m_freeSize = 0;
    size_t m_dataSize = 0;
    size_t m_backDataSize = 0;
    size_t m_offset = 0;
    uint64_t m_epoch = 0;  // bumped whenever the write position may move other than by writing
    bool m_spanLent = false;
    // Waiters sleep on m_changed under m_waitMutex, taken before m_mutex.
    mutable std::mutex m_waitMutex;
    mutable std::condition_variable m_changed; // notified when a waiter's amount is there
    // The smallest amount a sleeping waiter waits for; SIZE_MAX while none
    // sleeps or all were woken. Guarded by m_mutex, as the two below.
    mutable size_t m_dataWanted = SIZE_MAX;
    mutable size_t m_freeWanted = SIZE_MAX;
    mutable bool m_wakePending = false; // notify once the outermost operation lets the lock go
    mutable int m_lockDepth = 0;        // public operations in progress on the lock's holder
    mutable std::atomic<int> m_notifying{0}; // wake-ups told after their operation let the lock go
};

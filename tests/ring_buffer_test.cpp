#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "RingBuffer.h"
#include "TestSupport.h"

using test_support::waitUntil;

namespace
{
std::string bytes(size_t from, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i) s += static_cast<char>('a' + (from + i) % 26);
    return s;
}

bool writeStream(RingBuffer& ring, size_t& next, size_t count)
{
    const std::string data = bytes(next, count);
    if (!ring.write(data.data(), data.size())) return false;
    next += count;
    return true;
}

std::string readN(RingBuffer& ring, size_t count)
{
    std::string out(count, '\0');
    if (!ring.read(out.data(), count)) return "<fail>";
    return out;
}
// Reads total bytes in odd sizes as a producer delivers them; with
// stepBack it also seeks back into the back data and forward again now and
// then. True when every byte came in order.
bool consumeStream(RingBuffer& ring, size_t total, bool stepBack)
{
    size_t got = 0;
    bool inOrder = true;
    while (got < total)
    {
        const size_t n = std::min<size_t>(1 + got % 89, total - got);
        std::string out(n, '\0');
        if (!ring.read(out.data(), n))
        {
            std::this_thread::yield();
            continue;
        }
        inOrder = inOrder && out == bytes(got, n);
        got += n;
        const size_t back = std::min<size_t>(got, 50);
        if (stepBack && got % 7 == 0 && ring.seek(got - back)) ring.skip(back);
    }
    return inOrder;
}
} // namespace

TEST(RingBuffer, WrapsAroundAndSeeksBackWithinBackData)
{
    RingBuffer ring(8, 4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 8));
    EXPECT_EQ(readN(ring, 8), bytes(0, 8));
    ASSERT_TRUE(writeStream(ring, next, 6)); // wraps the end of the 12-byte storage
    EXPECT_EQ(readN(ring, 6), bytes(8, 6));
    EXPECT_EQ(ring.offset(), 14u);
    EXPECT_FALSE(ring.seek(9));
    EXPECT_EQ(ring.offset(), 14u);
    ASSERT_TRUE(ring.seek(10));
    EXPECT_EQ(readN(ring, 4), bytes(10, 4));
}

TEST(RingBuffer, BackDataCoversTheLastBytesRead)
{
    RingBuffer ring(16, 4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 10));
    EXPECT_EQ(readN(ring, 10), bytes(0, 10));
    EXPECT_EQ(ring.backDataSize(), 4u);
    EXPECT_TRUE(ring.backBufferContainsOffset(6));
    EXPECT_FALSE(ring.backBufferContainsOffset(5));
    EXPECT_FALSE(ring.seek(5));
    EXPECT_EQ(ring.offset(), 10u);
    ASSERT_TRUE(ring.seek(6));
    EXPECT_EQ(readN(ring, 4), bytes(6, 4));
}

TEST(RingBuffer, WritesAndReadsAreAllOrNothing)
{
    RingBuffer ring(8, 4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 5));
    const std::string big(4, 'x');
    EXPECT_FALSE(ring.write(big.data(), big.size()));
    EXPECT_EQ(ring.dataSize(), 5u);
    EXPECT_EQ(ring.freeSize(), 3u);
    char out[6];
    EXPECT_FALSE(ring.read(out, 6));
    EXPECT_EQ(ring.dataSize(), 5u);
    EXPECT_EQ(ring.offset(), 0u);
    EXPECT_EQ(readN(ring, 5), bytes(0, 5));
}

TEST(RingBuffer, SeekBackBeyondCapacityLeavesNoFreeSpace)
{
    RingBuffer ring(8, 4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 8));
    EXPECT_EQ(readN(ring, 8), bytes(0, 8));
    ASSERT_TRUE(writeStream(ring, next, 8));
    EXPECT_TRUE(ring.full());
    ASSERT_TRUE(ring.seek(5)); // three bytes back
    EXPECT_EQ(ring.dataSize(), 11u);
    EXPECT_EQ(ring.freeSize(), 0u);
    EXPECT_EQ(readN(ring, 2), bytes(5, 2));
    EXPECT_EQ(ring.freeSize(), 0u);
    EXPECT_EQ(readN(ring, 1), bytes(7, 1));
    EXPECT_EQ(ring.freeSize(), 0u);
    EXPECT_EQ(readN(ring, 1), bytes(8, 1));
    EXPECT_EQ(ring.freeSize(), 1u);
    // The ring still streams in order after all of it.
    ASSERT_TRUE(writeStream(ring, next, 1));
    EXPECT_EQ(readN(ring, 8), bytes(9, 8));
}

TEST(RingBuffer, ClearSetsOffsetAndEmptiesBackData)
{
    RingBuffer ring(8, 4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 6));
    readN(ring, 3);
    ring.clear(1000);
    EXPECT_EQ(ring.dataSize(), 0u);
    EXPECT_EQ(ring.backDataSize(), 0u);
    EXPECT_EQ(ring.offset(), 1000u);
    EXPECT_EQ(ring.freeSize(), 8u);
    EXPECT_FALSE(ring.seek(1000));
    ASSERT_TRUE(ring.write("z", 1));
    EXPECT_TRUE(ring.seek(1000));
    EXPECT_FALSE(ring.seek(1001)); // the end of the data is no target
}

TEST(RingBuffer, SkipTakesAtMostTheDataHeld)
{
    RingBuffer ring(8);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 5));
    ring.skip(2);
    EXPECT_EQ(ring.offset(), 2u);
    ring.skip(100);
    EXPECT_EQ(ring.offset(), 5u);
    EXPECT_EQ(ring.dataSize(), 0u);
    EXPECT_FALSE(ring.skipBack(1)); // no back buffer
}

TEST(RingBuffer, ResizeKeepsWrappedDataInOrder)
{
    RingBuffer ring(4);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 3));
    readN(ring, 3);
    ASSERT_TRUE(writeStream(ring, next, 3)); // wraps
    ASSERT_TRUE(ring.resize(10));
    EXPECT_EQ(ring.maxDataSize(), 10u);
    EXPECT_EQ(ring.offset(), 3u);
    EXPECT_EQ(ring.freeSize(), 7u);
    ASSERT_TRUE(writeStream(ring, next, 7));
    EXPECT_FALSE(ring.write("x", 1));
    EXPECT_EQ(readN(ring, 10), bytes(3, 10));
}

TEST(RingBuffer, ResizeBelowTheDataHeldIsRefused)
{
    RingBuffer ring(8);
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 6));
    EXPECT_FALSE(ring.resize(6));
    EXPECT_FALSE(ring.resize(2));
    EXPECT_EQ(ring.maxDataSize(), 8u);
    EXPECT_EQ(readN(ring, 6), bytes(0, 6));

    RingBuffer withBack(8, 4);
    EXPECT_FALSE(withBack.resize(32));
}

// A span lent to the producer is kept only if nothing but reads happened
// while it was out; bytes read meanwhile keep the stream whole.
TEST(RingBuffer, LentSpanCountsOnlyWhileTheRingStayedInPlace)
{
    struct Case
    {
        const char* name;
        void (*meanwhile)(RingBuffer&);
        bool kept;
        size_t endAfter;
    };
    const Case cases[] = {
        {"reads", [](RingBuffer& r) { EXPECT_EQ(readN(r, 3), bytes(0, 3)); }, true, 9},
        {"seek forward", [](RingBuffer& r) { EXPECT_TRUE(r.seek(4)); }, true, 9},
        {"clear", [](RingBuffer& r) { r.clear(100); }, false, 100},
        {"seek back", [](RingBuffer& r) {
             r.skip(4);
             EXPECT_TRUE(r.seek(2));
         }, false, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RingBuffer ring(8, 4);
        size_t next = 0;
        ASSERT_TRUE(writeStream(ring, next, 5));
        RingBuffer::WriteSpan span = ring.beginWrite(4);
        ASSERT_EQ(span.length, 3u); // up to the capacity
        EXPECT_EQ(span.offset, 5u);
        EXPECT_FALSE(ring.write("z", 1));
        EXPECT_EQ(ring.beginWrite(1).length, 0u);
        c.meanwhile(ring);
        memcpy(span.data, bytes(5, 3).data(), 3);
        EXPECT_EQ(ring.endWrite(span, 3), c.kept);
        EXPECT_EQ(ring.endOffset(), c.kept ? 8u : c.endAfter);
        // The ring takes writes again and serves one unbroken stream.
        const size_t at = ring.offset();
        const size_t held = ring.dataSize();
        EXPECT_EQ(readN(ring, held), bytes(at, held));
    }

    RingBuffer plain(8);
    RingBuffer::WriteSpan span = plain.beginWrite(8);
    EXPECT_FALSE(plain.resize(16));
    EXPECT_TRUE(plain.endWrite(span, 0));
    EXPECT_TRUE(plain.resize(16));
}

TEST(RingBufferConcurrency, ProducerAndConsumerSeeOneStream)
{
    RingBuffer ring(1000, 100);
    constexpr size_t kTotal = 2'000'000;
    std::thread producer([&] {
        size_t next = 0;
        while (next < kTotal)
        {
            const size_t n = std::min<size_t>(1 + next % 97, kTotal - next);
            const std::string data = bytes(next, n);
            if (ring.write(data.data(), n))
                next += n;
            else
                std::this_thread::yield();
        }
    });
    const bool inOrder = consumeStream(ring, kTotal, false);
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.offset(), kTotal);
}

TEST(RingBufferConcurrency, SpansFilledWithoutTheLockJoinTheStream)
{
    RingBuffer ring(1000, 100);
    constexpr size_t kTotal = 2'000'000;
    std::thread producer([&] {
        size_t next = 0;
        while (next < kTotal)
        {
            RingBuffer::WriteSpan span = ring.beginWrite(std::min<size_t>(1 + next % 131, kTotal - next));
            if (span.length == 0)
            {
                std::this_thread::yield();
                continue;
            }
            memcpy(span.data, bytes(next, span.length).data(), span.length);
            if (ring.endWrite(span, span.length)) next += span.length;
        }
    });
    const bool inOrder = consumeStream(ring, kTotal, true);
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.offset(), kTotal);
}

// A producer and a consumer that sleep on the ring instead of spinning:
// each wait ends once the other side has made its progress, and the stream
// arrives whole and in order.
TEST(RingBufferConcurrency, WaitsEndWhenTheOtherSideMovesOn)
{
    constexpr size_t kTotal = 4u << 20;
    RingBuffer ring(65536);
    std::thread producer([&] {
        size_t next = 0;
        while (next < kTotal)
        {
            const size_t n = std::min<size_t>(1 + next % 20011, kTotal - next);
            while (!ring.waitForFree(n, std::chrono::seconds(10)))
            {
            }
            ASSERT_TRUE(writeStream(ring, next, n));
        }
    });
    size_t got = 0;
    bool inOrder = true;
    while (got < kTotal)
    {
        const size_t n = std::min<size_t>(1 + got % 7919, kTotal - got);
        ASSERT_TRUE(ring.waitForData(n, std::chrono::seconds(10)));
        inOrder = inOrder && readN(ring, n) == bytes(got, n);
        got += n;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

// Waiters for different amounts: each is woken once its own amount is
// there, also when one waiting for more came first. (The short sleeps only
// order the waits; a run where they do not still passes.)
TEST(RingBufferConcurrency, EachWaiterWakesAtItsOwnAmount)
{
    RingBuffer ring(1000);
    std::atomic<int> bigDone{0}, smallDone{0};
    std::thread big([&] { bigDone = ring.waitForData(900, std::chrono::seconds(20)) ? 1 : -1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // big most likely waits first
    std::thread small([&] { smallDone = ring.waitForData(10, std::chrono::seconds(20)) ? 1 : -1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // and small waits before the write
    size_t next = 0;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(writeStream(ring, next, 10));
    EXPECT_TRUE(waitUntil([&] { return smallDone != 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(smallDone, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(bigDone, 0); // still waiting for its 900
    ASSERT_TRUE(writeStream(ring, next, 890));
    // Woken by its own amount, long before its time-out.
    EXPECT_TRUE(waitUntil([&] { return bigDone != 0; }, std::chrono::seconds(5)));
    small.join();
    big.join();
    EXPECT_EQ(bigDone, 1);

    // The same for room: one waiting for 900 free bytes, then one for 10.
    std::atomic<int> bigRoom{0}, smallRoom{0};
    std::thread bigFree([&] { bigRoom = ring.waitForFree(900, std::chrono::seconds(20)) ? 1 : -1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread smallFree([&] { smallRoom = ring.waitForFree(10, std::chrono::seconds(20)) ? 1 : -1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring.skip(10);
    EXPECT_TRUE(waitUntil([&] { return smallRoom != 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(smallRoom, 1);
    EXPECT_EQ(bigRoom, 0);
    ring.skip(890);
    EXPECT_TRUE(waitUntil([&] { return bigRoom != 0; }, std::chrono::seconds(5)));
    smallFree.join();
    bigFree.join();
    EXPECT_EQ(bigRoom, 1);
}

// A producer and a consumer handing single bytes through a one-byte ring:
// every step needs the other side's wake-up, so one wake-up lost would
// show as a wait of a whole minute.
TEST(RingBufferConcurrency, EveryHandOffWakesTheOtherSide)
{
    constexpr int kHandOffs = 5000;
    constexpr auto kPatience = std::chrono::seconds(60);
    RingBuffer ring(1);
    const auto began = std::chrono::steady_clock::now();
    std::atomic<bool> producerOk{true};
    std::thread producer([&] {
        for (int i = 0; i < kHandOffs && producerOk; ++i)
        {
            const char byte = static_cast<char>(i);
            producerOk = ring.waitForFree(1, kPatience) && ring.write(&byte, 1);
        }
    });
    bool inOrder = true;
    for (int i = 0; i < kHandOffs && inOrder; ++i)
    {
        char byte = 0;
        inOrder = ring.waitForData(1, kPatience) && ring.read(&byte, 1) && byte == static_cast<char>(i);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(producerOk);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

TEST(RingBuffer, WaitsTimeOutWhenNothingCanChange)
{
    RingBuffer ring(100);
    EXPECT_TRUE(ring.waitForFree(100, std::chrono::milliseconds(0)));
    EXPECT_FALSE(ring.waitForData(1, std::chrono::milliseconds(20)));
    EXPECT_FALSE(ring.waitForFree(101, std::chrono::milliseconds(20)));
    size_t next = 0;
    ASSERT_TRUE(writeStream(ring, next, 60));
    EXPECT_TRUE(ring.waitForData(60, std::chrono::milliseconds(0)));
    EXPECT_FALSE(ring.waitForFree(41, std::chrono::milliseconds(20)));
}

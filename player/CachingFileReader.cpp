/*
 * Serves reads of one media item out of a RAM ring buffer that a buffering thread and the readers
 * themselves fill from the network or the item's disk entry. A read that finds too little in the
 * ring tries the second read head, then the disk entry, then sleeps until m_dataGeneration moves.
 * A seek beyond what ring and disk can soon supply opens another reader of this class at the new
 * offset, which is drained until the main ring can serve again. m_bufferMutex guards the ring and
 * m_threadMutex the start and stop of the thread. Buffering changes reach observers through one
 * process-wide queue and its own thread, so they arrive later and without a reader's locks held.
 */
#include "CachingFileReader.h"

#include <new>

#include <algorithm>
#include <cstdio>

#include "CachingFileReaderObserver.h"
#include "Logger.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "Utils.h"

namespace
{
constexpr size_t kMinBuffer = 2097152;
constexpr size_t kMaxBuffer = 16777216;
// A read that comes this close to the ring's capacity might wait for bytes that cannot all fit, so
// read() answers it in part once more than kLargeReadMinimum bytes are buffered.
constexpr size_t kLargeReadSlack = 131072;
constexpr size_t kLargeReadMinimum = 32768;
// Serves seek() twice: as the highest offset that counts as near the start, and as the widest gap
// past the disk bytes that is waited for instead of opening a second head.
constexpr size_t kNearStart = 262143;
constexpr size_t kMinBufferingSize = 262144;
constexpr std::string_view kTranscodePath = "/audio/:/transcode/";

// Builds a T in static storage that is never destroyed: the notification
// thread may still wait on the queue while the process exits. None of these
// allocates when empty, so no heap block is left behind when the library is
// unloaded.
template <typename T>
T& makeLasting()
{
    // There is one storage block per type, so a second call with the same T would build over the
    // live first object. The three globals below have three different types.
    alignas(T) static unsigned char storage[sizeof(T)];
    return *new (storage) T();
}
} // namespace

std::list<CachingFileReader::BufferingNotification>& CachingFileReader::g_notificationQueue =
    makeLasting<std::list<CachingFileReader::BufferingNotification>>();
std::mutex& CachingFileReader::g_queueMutex = makeLasting<std::mutex>();
std::condition_variable& CachingFileReader::g_queueCond = makeLasting<std::condition_variable>();
// Read and written under g_queueMutex, so readers constructed at the same moment start one queue
// thread between them.
bool CachingFileReader::g_queueRunning = false;
std::atomic<int> CachingFileReader::g_numberLive{0};

// The flags pass through unsigned before widening, so a negative int is not sign-extended: -1
// arrives as 0xFFFFFFFF and leaves the upper 32 bits clear.
CachingFileReader::CachingFileReader(std::shared_ptr<CachingAudioStream> stream, const std::string& key,
                                     std::shared_ptr<MediaPart> part,
                                     const std::vector<std::shared_ptr<NetworkConnection>>& connections, int flags)
    : m_stream(stream), m_cacheFile(key, part, static_cast<uint64_t>(static_cast<unsigned>(flags))),
      m_connections(connections), m_connection(connections.empty() ? nullptr : connections.front()), m_part(part),
      m_key(key), m_bitrate(part ? part->bitrate : 0), m_buffer(ComputeSizeOfBuffer(part), kBackBufferSize)
{
    {
        std::lock_guard<std::mutex> guard(g_queueMutex);
        if (!g_queueRunning)
        {
            g_queueRunning = true;
            std::thread(&CachingFileReader::DequeueBufferingNotification).detach();
        }
    }
    // No observer is set yet, so this records the state and its target without queueing a
    // notification.
    setBuffering(true);
    ++g_numberLive;
}

CachingFileReader::~CachingFileReader()
{
    const int live = --g_numberLive;
    VLOG(LogLevel::Info, "Cache: Deleting file reader %p (%d live)", static_cast<const void*>(this), live);
    close();
    // The second head's thread reports to this reader: it goes first.
    m_secondReadHead.reset();
}

// Allows ten seconds at the part's bitrate, taken as kilobits per second, within the two limits. A
// bitrate of 4000 gives 4000 * 10 / 8 * 1024 = 5120000 bytes; 1000 gives 1280000, which is raised
// to kMinBuffer. A missing part or a bitrate of 0 gets the minimum as well.
size_t CachingFileReader::ComputeSizeOfBuffer(const std::shared_ptr<MediaPart>& part)
{
    size_t size = kMinBuffer;
    const int bitrate = part ? part->bitrate : 0;
    if (bitrate > 0)
        size = std::clamp(static_cast<size_t>(bitrate) * 10 / 8 * 1024, kMinBuffer, kMaxBuffer);
    const std::string container = part ? part->container : std::string();
    // Overrides the bitrate: an mp4 gets the largest ring even when its bitrate is low or unknown.
    if (container == "mp4") size = kMaxBuffer;
    VLOG(LogLevel::Info, "Cache: Using RAM buffer of %d KB for item with container %s bitrate of %d KB/sec.",
         size / 1024, container, bitrate / 8);
    return size;
}

bool CachingFileReader::isFile() const
{
    return m_part && m_part->isFile();
}

bool CachingFileReader::isTranscoding() const
{
    return m_part && m_part->endpoint.find(kTranscodePath) != std::string::npos;
}

// Folds "not yet known" and the indeterminate placeholder into 0, so callers need one test before
// they do arithmetic with the length.
uint64_t CachingFileReader::knownLength() const
{
    const uint64_t length = m_length.load();
    return length == INDETERMINATE_LENGTH_PLACEHOLDER ? 0 : length;
}

// Reporting 0 for a transcode that starts at an offset switches off the disk branch of seek() and
// the refill in fillFromDisk(), both of which compare positions with this value.
uint64_t CachingFileReader::diskBytes() const
{
    return transcodingAtOffset() ? 0 : m_cacheFile.size();
}

// Looks at the read position, not at what is buffered: with the last bytes still unread in the
// ring this is false.
bool CachingFileReader::atEndOfFile() const
{
    const uint64_t length = m_length.load();
    return length != 0 && m_buffer.offset() == length;
}

size_t CachingFileReader::cachedLength() const
{
    return std::max<size_t>({m_buffer.endOffset(), static_cast<size_t>(m_networkEndOffset.load()),
                             static_cast<size_t>(diskBytes())});
}

// Observer and key are copied under one lock, so they belong together. The caller then calls the
// observer with the lock released, which lets the observer call close() or setObserver() in turn.
std::shared_ptr<CachingFileReaderObserver> CachingFileReader::observer(std::string* key) const
{
    std::lock_guard<std::mutex> guard(m_observerMutex);
    if (key) *key = m_observerKey;
    return m_observer;
}

std::shared_ptr<NetworkConnection> CachingFileReader::connection() const
{
    std::lock_guard<std::mutex> guard(m_urlMutex);
    return m_connection;
}

// A redirect wins over the part's endpoint. An endpoint that starts with a slash is appended to
// the connection's address and yields an empty string when there is no connection; any other
// endpoint is used unchanged. m_connection is read directly because connection() would lock
// m_urlMutex a second time.
std::string CachingFileReader::url() const
{
    std::lock_guard<std::mutex> guard(m_urlMutex);
    if (!m_redirectUrl.empty()) return m_redirectUrl;
    const std::string endpoint = m_part ? m_part->endpoint : std::string();
    if (!endpoint.empty() && endpoint[0] == '/')
    {
        if (!m_connection) return std::string();
        std::string result = m_connection->uri + endpoint;
        if (m_transcodeOffset.load() > 0)
        {
            char text[64];
            // The offset is divided by 1000 and printed with two decimals: 90500 becomes
            // "&offset=90.50".
            snprintf(text, sizeof(text), "&offset=%.2f", static_cast<double>(m_transcodeOffset.load() / 1000.0f));
            result += text;
        }
        return result;
    }
    return endpoint;
}

std::shared_ptr<NetworkRequest> CachingFileReader::makeRequest(uint64_t startOffset) const
{
    auto request = std::make_shared<NetworkRequest>(connection(), url(), startOffset, kReceiveBufferSize);
    // Only the media is taken, and only an answer that names the length
    // the earlier ones named.
    request->m_mediaRequest = true;
    request->m_knownLength = m_claimedLength.load();
    return request;
}

// Clears the claimed length along with the entry, so the next makeRequest() does not hold the
// server to a length learned from the dropped bytes. Takes m_bufferMutex, so the caller must not
// hold it.
void CachingFileReader::dropEntry()
{
    if (transcodingAtOffset() || !m_cacheFile.isWritable()) return;
    VLOG(LogLevel::Warning, "Cache: Dropping the cache entry of %s, it is not the media.", m_key);
    std::lock_guard<std::mutex> guard(m_bufferMutex);
    m_cacheFile.reset();
    m_claimedLength = 0;
    m_lengthConfirmed = false;
}

// Milder than dropEntry(): bytes and total stay, and just the confirmation of the total is
// withdrawn. The metadata is written at once so that this outlasts the reader.
void CachingFileReader::distrustEntry()
{
    if (transcodingAtOffset() || !m_cacheFile.isWritable()) return;
    VLOG(LogLevel::Warning, "Cache: The length of the cache entry of %s is asked for again next time.", m_key);
    m_cacheFile.setTotalSize(m_cacheFile.totalSize(), false);
    m_cacheFile.writeMetadata();
}

void CachingFileReader::open(size_t offset)
{
    VLOG(LogLevel::Info, "Cache: Opened file at offset %d: %s", offset, url());
    {
        std::lock_guard<std::mutex> guard(m_bufferMutex);
        m_buffer.clear(offset);
    }
    // The sidecar's total is the length from the start, so a decoder that
    // reaches the end of a complete entry before the thread runs gets 0.
    const uint64_t total = m_cacheFile.totalSize();
    if (total != 0 && !transcodingAtOffset() && m_length.load() == 0) m_length = total;
    // The target set in the constructor was worked out before the ring was placed at this offset,
    // so a second head computes it anew, after the clear above.
    if (isSecondReadHead()) setBuffering(true);
    startBufferingThreadAtOffset(offset);
}

void CachingFileReader::wakeBufferingThread()
{
    std::lock_guard<std::mutex> guard(m_roomMutex);
    m_roomCondition.notify_one();
}

// The generation changes under m_dataMutex, which waiters hold while they test their condition, so
// a wake-up cannot fall between the test and the sleep. Code that changes m_length or m_gaveUp has
// to call this for length() to notice.
void CachingFileReader::wakeReaders()
{
    std::lock_guard<std::mutex> guard(m_dataMutex);
    ++m_dataGeneration;
    m_dataCondition.notify_all();
}

// Blocks until the request can be answered. Returns the bytes copied, which may be fewer than
// asked for, 0 at the end of a known length, and -1 when the reader is closed, a copy fails or
// nothing more will arrive.
long CachingFileReader::read(size_t size, char* destination)
{
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    while (!m_closed.load())
    {
        const size_t available = m_buffer.dataSize();
        const uint64_t length = knownLength();
        // Served when the whole request is buffered, when the ring reaches the end of the file, or
        // when the request is nearly as large as the ring. With a maxDataSize() of 2097152, a read
        // of 2000000 bytes falls under the last case, since 2131072 exceeds the capacity, and is
        // answered once more than 32768 bytes are there.
        const bool serve = available >= size || (length != 0 && m_buffer.offset() + available >= length) ||
                           (available > kLargeReadMinimum && size + kLargeReadSlack > m_buffer.maxDataSize());
        if (serve)
        {
            return takeFromRing(destination, available, size, length);
        }
        if (const long got = takeFromSecondHead(destination, size); got != 0) return got;
        // The generation is read before the buffer lock goes, so data that
        // arrives from here on is not waited for in vain.
        const uint64_t generation = m_dataGeneration.load();
        // Bytes the disk entry holds are no reason to wait: fetch them here.
        lock.unlock();
        const bool filled = fillFromDisk(false);
        lock.lock();
        // Bytes may also have come from the buffering thread meanwhile.
        if (filled || m_buffer.dataSize() != available) continue;
        // Tested after the disk attempt, so bytes the entry still holds are delivered before the
        // reader gives up.
        if (nothingMoreArrives())
        {
            // The network gave up: what the ring holds is all there is.
            if (available == 0)
            {
                VLOG(LogLevel::Info, "Cache: READ failing at %zu bytes, nothing more will arrive.", m_buffer.offset());
                return -1;
            }
            if (!m_buffer.read(destination, available)) return -1;
            cancelSecondReadHead();
            return static_cast<long>(available);
        }
        // Skipped while already buffering, so one underflow is announced once however often the
        // loop comes round.
        if (!m_buffering.load())
        {
            VLOG(LogLevel::Warning, "Cache: READ underflowed at %zu bytes (%d bytes in buffer), will go into buffering state.",
                 m_buffer.offset(), available);
            setBuffering(false);
        }
        // The buffer lock must go before the wait: whoever fills the ring needs it, and holding it
        // here would keep the awaited data out.
        lock.unlock();
        std::unique_lock<std::mutex> dataLock(m_dataMutex);
        m_dataCondition.wait(dataLock, [&] { return m_closed.load() || m_dataGeneration.load() != generation; });
        lock.lock();
    }
    VLOG(LogLevel::Info, "Cache: READ returning EOF.");
    return -1;
}

// Expects m_bufferMutex to be held. With a length of 1000, a read position of 900, 300 bytes
// available and 200 asked for, it copies 100. At or past the end it returns 0. Since the main ring
// can serve by itself again, the second head is closed.
long CachingFileReader::takeFromRing(char* destination, size_t available, size_t size, uint64_t length)
{
    size_t count = std::min(available, size);
    // Never past the end of a known length.
    if (length != 0)
    {
        const uint64_t left = length > m_buffer.offset() ? length - m_buffer.offset() : 0;
        count = static_cast<size_t>(std::min<uint64_t>(count, left));
    }
    if (count > 0 && !m_buffer.read(destination, count)) return -1;
    cancelSecondReadHead();
    return static_cast<long>(count);
}

// Returns 0 when the second head has nothing for this position, which tells the caller to look
// elsewhere. The caller holds this reader's m_bufferMutex and the head's is taken after it; keep
// that order.
long CachingFileReader::takeFromSecondHead(char* destination, size_t size)
{
    if (!m_secondReadHead) return 0;
    std::lock_guard<std::mutex> headLock(m_secondReadHead->m_bufferMutex);
    RingBuffer& head = m_secondReadHead->m_buffer;
    const size_t headAvailable = head.dataSize();
    if (head.offset() != m_buffer.offset() || headAvailable == 0) return 0;
    const size_t count = std::min(headAvailable, size);
    if (!head.read(destination, count)) return -1;
    // Moves the main ring along with the head, which the next call's position check relies on:
    // after 65536 bytes taken at 5000000 both stand at 5065536.
    m_buffer.clear(m_buffer.offset() + count);
    return static_cast<long>(count);
}

// The counterpart of read() that does not wait for data to arrive: it hands out whatever is
// buffered, however little, and returns kNothingHeld if there is none. -1 means closed or a failed
// copy, 0 the end of a known length.
long CachingFileReader::readHeld(size_t size, char* destination)
{
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    // At most two passes: the second looks at what the single disk fetch brought in.
    for (bool fetched = false; !m_closed.load(); fetched = true)
    {
        const size_t available = m_buffer.dataSize();
        const uint64_t length = knownLength();
        if (available > 0 || (length != 0 && m_buffer.offset() >= length))
        {
            return takeFromRing(destination, available, size, length);
        }
        if (const long got = takeFromSecondHead(destination, size); got != 0) return got;
        if (fetched) break;
        // Bytes the disk entry holds are held too.
        lock.unlock();
        fillFromDisk(false);
        lock.lock();
    }
    if (m_closed.load()) return -1;
    if (!m_buffering.load())
    {
        VLOG(LogLevel::Warning, "Cache: READ underflowed at %zu bytes (%d bytes in buffer), will go into buffering state.",
             m_buffer.offset(), 0);
        setBuffering(false);
    }
    return kNothingHeld;
}

bool CachingFileReader::fillFromDisk(bool onBufferingThread)
{
    // Only while the buffering thread feeds the ring from the disk entry
    // (the download, if any, has run ahead of the ring); otherwise the bytes
    // come in step from the network. The disk read goes straight into the
    // ring's free space with the buffer lock released, so a reader copies
    // out while the next block arrives. A seek in the meantime makes the
    // ring refuse the block.
    std::lock_guard<std::mutex> fill(m_fillMutex);
    // m_fillMutex is held from beginWrite() to endWrite(), so a reader and the buffering thread
    // cannot both have a block outstanding while the buffer lock is released.
    RingBuffer::WriteSpan span;
    {
        std::lock_guard<std::mutex> guard(m_bufferMutex);
        if (m_closed.load() || !m_ringFromDisk.load() || m_buffer.endOffset() >= diskBytes()) return false;
        span = m_buffer.beginWrite(kDiskRefillBlock);
    }
    // An empty span, as when the ring has no room, skips the disk and counts as nothing read.
    const long got = span.length != 0 ? m_cacheFile.readAt(span.offset, span.data, span.length) : 0;
    std::lock_guard<std::mutex> guard(m_bufferMutex);
    // endWrite() stands first in the condition so that the span is closed even when the disk read
    // failed; it is then told 0 bytes.
    if (!m_buffer.endWrite(span, got > 0 ? static_cast<size_t>(got) : 0) || got <= 0) return false;
    // A streaming-only reader's completion is told on the buffering thread,
    // at its next step.
    if (onBufferingThread || !m_streamingOnly.load()) handleBufferingOffset(m_buffer.endOffset(), false);
    return true;
}

// Blocks until a length is known, and returns 0 if the reader closes or gives up before that.
// Unlike knownLength() it passes the indeterminate placeholder through.
size_t CachingFileReader::length()
{
    std::unique_lock<std::mutex> dataLock(m_dataMutex);
    m_dataCondition.wait(dataLock, [&] { return m_closed.load() || m_gaveUp.load() || m_length.load() != 0; });
    return static_cast<size_t>(m_length.load());
}

// The branches run from cheapest to dearest, and later ones rely on earlier ones having failed. A
// refused seek returns false and leaves the read position where it was.
bool CachingFileReader::seek(size_t offset)
{
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    VLOG(LogLevel::Info, "Cache: Asked to seek to offset %zu/%zu with read buffer offset at %zu.", offset,
         m_cacheFile.totalSize(), m_buffer.offset());
    const uint64_t length = m_length.load();
    // Seeks closer to the end than this are refused unless the disk holds the full length. With a
    // length of 10000000 and 200 bytes of margin, offset 9999900 fails on a partial entry but is
    // served from a complete one.
    const uint64_t margin = length == INDETERMINATE_LENGTH_PLACEHOLDER ? 1048576 : 200;
    if (m_closed.load()) return false;

    const uint64_t diskSize = diskBytes();
    const bool diskComplete = diskSize != 0 && diskSize == m_cacheFile.totalSize();
    if (m_buffer.seek(offset))
    {
        VLOG(LogLevel::Info, "Cache: Yay, seek was inside read buffer.");
    }
    else if (length != 0 && offset > length)
    {
        VLOG(LogLevel::Info, "Cache: Failing a seek off the end.");
        return false;
    }
    else if (length != 0 && offset == length)
    {
        VLOG(LogLevel::Info, "Cache: Seeking to the very end.");
        // Needs no data and so no thread or buffering state: the next read finds its position at
        // the known length and returns 0.
        m_buffer.clear(offset);
        return true;
    }
    else if (length != 0 && length - offset < margin && length != diskSize)
    {
        VLOG(LogLevel::Info, "Cache: Failing a seek near the end.");
        return false;
    }
    else if (offset < diskSize || (diskComplete && offset == diskSize))
    {
        VLOG(LogLevel::Info, "Cache: Using the disk cache (%zu bytes / %zu bytes) to fill in a seek, this is good.",
             diskSize, m_cacheFile.totalSize());
        m_buffer.clear(offset);
        // The lock is handed over because restarting joins the buffering thread, which may need
        // m_bufferMutex to finish its step.
        restartBufferingThreadIfNeeded(&lock, static_cast<size_t>(diskSize));
    }
    else if (offset <= kNearStart)
    {
        if (offset != 0) VLOG(LogLevel::Info, "Cache: Asked to seek near the start, snapping to actual start.");
        // The ring is placed at the requested offset itself. The 0 passed below is what lets a
        // reader that disallows partial entries start over.
        m_buffer.clear(offset);
        restartBufferingThreadIfNeeded(&lock, 0);
    }
    else if (m_cachingToDisk.load() && offset - diskSize <= kNearStart)
    {
        // The subtraction in the condition cannot wrap, because offsets below diskSize were taken
        // by an earlier branch. With 1000000 bytes on disk, offset 1200000 is waited for, while
        // 1300000 is 300000 away and gets a second head.
        VLOG(LogLevel::Info,
             "Cache: Asked to seek just outside the region which is caching, we'll do nothing and wait for it.");
        m_buffer.clear(offset);
    }
    else
    {
        VLOG(LogLevel::Info, "Cache: Seek outside region, starting up second read head at offset %d.", offset);
        m_secondReadHead.reset();
        m_secondReadHead = std::make_shared<CachingFileReader>(stream(), std::string(), m_part, m_connections,
                                                               static_cast<int>(m_cacheFile.flags()));
        // Must come before open(), which starts the head's thread, and that thread reports
        // buffering progress to the parent. The pointer does not own the parent, so the head has
        // to be gone before the parent is.
        m_secondReadHead->setParentReader(this);
        m_secondReadHead->open(offset);
        m_buffer.clear(offset);
    }
    // The read position has moved, so the target is worked out again, keeping the initial or later
    // kind of buffering.
    if (m_buffering.load()) setBuffering(m_initialBuffering.load());
    return true;
}

// m_closed is set first, so no new buffering thread can start and woken readers leave their loops.
// Repeated calls skip the shutdown and just release the observer.
bool CachingFileReader::close()
{
    if (!m_closed.exchange(true))
    {
        VLOG(LogLevel::Info, "Cache: Asked to close file.");
        stopBufferingThread(nullptr);
        wakeReaders();
    }
    std::lock_guard<std::mutex> guard(m_observerMutex);
    m_observer.reset();
    return true;
}

// The thread is stopped first because open() starts none while m_running is still set. After
// close() this starts no thread either.
void CachingFileReader::restart()
{
    stopBufferingThread(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_bufferMutex);
        m_buffer.clear(0);
    }
    open(0);
}

void CachingFileReader::setObserver(std::shared_ptr<CachingFileReaderObserver> observer, const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(m_observerMutex);
        m_observer = std::move(observer);
        m_observerKey = key;
        // A new observer (a stream taking over a pre-cache) is told of a
        // completion that its predecessor already heard.
        ++m_observerGeneration;
    }
    // Called after the lock above is released, since notifyCachingComplete() takes m_observerMutex
    // itself.
    if (m_cacheFile.isFullyCached() && !transcodingAtOffset()) notifyCachingComplete();
}

void CachingFileReader::setStream(std::shared_ptr<CachingAudioStream> stream)
{
    std::lock_guard<std::mutex> guard(m_observerMutex);
    m_stream = stream;
}

// The reader holds the stream weakly, so this is null once the stream's owners have let it go.
std::shared_ptr<CachingAudioStream> CachingFileReader::stream() const
{
    std::lock_guard<std::mutex> guard(m_observerMutex);
    return m_stream.lock();
}

void CachingFileReader::setSpeedLimit(int mbps, bool limitInitialBuffer)
{
    if (mbps != m_speedLimit.load())
    {
        VLOG(LogLevel::Debug, "Cache: Setting transfer speed limit for stream %s to %d Mbps (limit on initial buffer: %s).",
             m_key, mbps, limitInitialBuffer ? "yes" : "no");
        m_speedLimit = mbps;
    }
    m_limitInitialBuffer = limitInitialBuffer;
}

// Relies on NetworkType listing better networks with higher values. The first type set is not an
// upgrade, and the restart is merely flagged here, not carried out.
void CachingFileReader::setNetworkType(NetworkType type)
{
    const NetworkType old = m_networkType.load();
    if (old != NetworkType::Unset && static_cast<int>(type) > static_cast<int>(old) &&
        (m_cacheFile.flags() & DiskCacheFlags::DisallowPartial) == 0)
    {
        VLOG(LogLevel::Info, "Cache: Network connection upgrade (%d -> %d), so we'll restart caching.",
             static_cast<int>(old), static_cast<int>(type));
        m_networkUpgraded = true;
    }
    m_networkType = type;
}

void CachingFileReader::startBufferingThreadAtOffset(size_t offset)
{
    std::lock_guard<std::mutex> guard(m_threadMutex);
    if (m_running.load() || m_closed.load()) return;
    // A thread that ran to its end is still joinable, and assigning a new std::thread over a
    // joinable one terminates the process.
    if (m_bufferingThread.joinable()) m_bufferingThread.join();
    m_running = true;
    // A thread that can fetch tries the network again.
    if (connection() && !isFile()) m_gaveUp = false;
    // Known before the thread runs, so the first read of a complete entry
    // or a local file already fetches from disk instead of underflowing.
    m_ringFromDisk = startsFromDiskOnly();
    m_bufferingThread = std::thread(&CachingFileReader::runBufferingThread, this, offset);
}

// Without a connection, or for a local file, the disk is the sole source. A transcode at an offset
// and a second head answer false even if the entry is complete.
bool CachingFileReader::startsFromDiskOnly() const
{
    if (!connection() || isFile()) return true;
    if (transcodingAtOffset() || isSecondReadHead()) return false;
    return m_cacheFile.isFullyCached();
}

// Releases the caller's lock while joining, because the buffering thread may be waiting for it.
// State read under that lock before the call may be out of date afterwards. A caller that passes
// null must not hold this reader's m_bufferMutex.
void CachingFileReader::stopBufferingThread(std::unique_lock<std::mutex>* callerLock)
{
    const bool relock = callerLock && callerLock->owns_lock();
    if (relock) callerLock->unlock();
    try
    {
        std::lock_guard<std::mutex> guard(m_threadMutex);
        if (m_running.load())
        {
            m_cachingToDisk = false;
            m_running = false;
            wakeBufferingThread();
            if (m_bufferingThread.joinable())
            {
                // An observer called on the buffering thread may close the
                // reader: that thread ends by itself once its step returns.
                if (m_bufferingThread.get_id() == std::this_thread::get_id())
                    m_bufferingThread.detach();
                else
                    m_bufferingThread.join();
            }
        }
    }
    catch (const std::exception& e)
    {
        VLOG(LogLevel::Error, "Cache: Exception stopping thread: %s", e.what());
    }
    if (relock) callerLock->lock();
}

// Does nothing while a download to disk is running, the entry is complete or the rules forbid a
// partial start. Otherwise the download resumes at the end of the disk entry, not at the seek
// target. fromOffset serves just to tell a start from 0 from any other.
void CachingFileReader::restartBufferingThreadIfNeeded(std::unique_lock<std::mutex>* callerLock, size_t fromOffset)
{
    const bool disallowPartial = (m_cacheFile.flags() & DiskCacheFlags::DisallowPartial) != 0;
    if (transcodingAtOffset() || m_cachingToDisk.load() || (disallowPartial && fromOffset != 0) ||
        m_cacheFile.isFullyCached())
        return;
    stopBufferingThread(callerLock);
    cancelSecondReadHead();
    if (disallowPartial) m_cacheFile.reset();
    startBufferingThreadAtOffset(static_cast<size_t>(m_cacheFile.size()));
}

// While a second head is open, both sides must have given up, since either could still deliver the
// bytes.
bool CachingFileReader::nothingMoreArrives() const
{
    return m_gaveUp.load() && (!m_secondReadHead || m_secondReadHead->m_gaveUp.load());
}

void CachingFileReader::cancelSecondReadHead()
{
    if (!m_secondReadHead) return;
    VLOG(LogLevel::Debug, "Cache: Closing second read head.");
    m_secondReadHead->close();
    m_secondReadHead.reset();
}

// Five seconds of media at first, ten after an underflow. A bitrate of 4000 gives 500 * 1024 * 5 =
// 2560000 bytes initially, if the ring can hold them.
size_t CachingFileReader::bufferingSize() const
{
    const size_t seconds = m_initialBuffering.load() ? 5 : 10;
    const int partBitrate = m_part ? m_part->bitrate : 0;
    size_t kilobytesPerSecond = partBitrate != 0 ? static_cast<size_t>(std::max(0, partBitrate)) / 8
                                                 : static_cast<size_t>(std::max(0, m_bitrate.load())) / 8;
    // With no bitrate known, ten seconds come to 163840 bytes, which the minimum below raises to
    // 262144 unless the item is transcoded.
    if (kilobytesPerSecond == 0) kilobytesPerSecond = 16;
    size_t size = std::min(kilobytesPerSecond * 1024 * seconds, m_buffer.maxDataSize());
    if (!isTranscoding()) size = std::max(size, kMinBufferingSize);
    const uint64_t length = knownLength();
    if (length != 0)
    {
        const size_t end = m_buffer.endOffset();
        // Applied last, after the minimum, so the target does not lie beyond the end of the file.
        // It gives 0 when the ring already reaches the end.
        size = std::min<size_t>(size, length > end ? static_cast<size_t>(length - end) : 0);
    }
    return size;
}

void CachingFileReader::setBuffering(bool initial)
{
    if (m_cacheFile.isFullyCached())
    {
        VLOG(LogLevel::Debug, "Cache: Fully cached, not going into buffering state.");
        return;
    }
    auto current = observer();
    if (current && !current->onBufferingEnabled())
    {
        VLOG(LogLevel::Debug, "Cache: No buffering callback, won't go into buffering state.");
        return;
    }
    m_buffering = true;
    // Set before bufferingSize() runs, which reads it to choose between five and ten seconds.
    m_initialBuffering = initial;
    const size_t size = bufferingSize();
    const size_t offset = m_buffer.offset();
    m_bufferingTarget = offset + size;
    if (offset < m_bufferingTarget.load())
    {
        VLOG(LogLevel::Info, "Cache: Buffering until offset reaches %zu (read buffer offset: %zu, size: %zu).",
             m_bufferingTarget.load(), offset, size);
    }
    else if (m_bufferingTarget.load() != 0)
    {
        VLOG(LogLevel::Info, "Cache: Buffering isn't required after all (read buffer offset: %zu, size: %zu).", offset,
             size);
        clearBuffering();
    }
    // Reads the flag again, because clearBuffering() may have ended the state just entered; the
    // observer then hears false.
    asyncNotifyBuffering(m_buffering.load());
}

void CachingFileReader::clearBuffering()
{
    m_buffering = false;
    m_initialBuffering = false;
    m_bufferingTarget = 0;
}

// A second head passes its progress to the parent, whose target and observer count. This must not
// lock m_bufferMutex: fillFromDisk() calls it with that lock held, and a reader closing the second
// head holds the parent's while it waits for the head's thread.
void CachingFileReader::handleBufferingOffset(size_t offset, bool readCompleted)
{
    if (isSecondReadHead() && m_parentReader)
    {
        m_parentReader->handleBufferingOffset(offset, readCompleted);
        return;
    }
    if (!((m_buffering.load() && offset >= m_bufferingTarget.load()) || readCompleted)) return;
    VLOG(LogLevel::Info, "Cache: Buffering complete as offset is now greater than %zu (%zu) and read completed: %d.",
         m_bufferingTarget.load(), offset, readCompleted);
    m_buffering = false;
    m_initialBuffering = false;
    auto current = observer();
    if (current && current->onBufferingEnabled()) asyncNotifyBuffering(false);
    if (m_streamingOnly.load() && offset != 0 && !m_cachingCompleteNotified.load()) notifyStreamedToTheEnd();
}

void CachingFileReader::notifyStreamedToTheEnd()
{
    if (m_cacheFile.isFullyCached() && !transcodingAtOffset())
    {
        notifyCachingComplete();
        return;
    }
    // onCachingComplete promises the whole file on disk, which a reader
    // that writes nothing never makes: its observer hears instead that no
    // complete entry comes of it (a pre-cacher then moves on).
    std::string key;
    const auto current = observer(&key);
    // Without an observer the flag stays unset, so one that is set later can still be told. Once
    // used, it silences further calls for this reader.
    if (!current || m_cachingFailedNotified.exchange(true)) return;
    VLOG(LogLevel::Debug, "Cache: We're never going to complete caching, but we completed buffering, so let's notify.");
    current->onCachingErrored(key);
}

void CachingFileReader::notifyCachingComplete()
{
    std::string key;
    std::shared_ptr<CachingFileReaderObserver> current;
    {
        // Each observer hears it once, however many threads see the entry
        // complete.
        std::lock_guard<std::mutex> guard(m_observerMutex);
        // setObserver() raises the generation, so a new observer differs from the one last told
        // and hears the completion too, even if it is the same object set again.
        if (!m_observer || m_completeToldGeneration == m_observerGeneration) return;
        m_completeToldGeneration = m_observerGeneration;
        current = m_observer;
        key = m_observerKey;
    }
    m_cachingCompleteNotified = true;
    VLOG(LogLevel::Debug, "Cache: Caching completed, notifying observer.");
    current->onCachingComplete(key);
}

void CachingFileReader::notifyCachingErrored()
{
    std::string key;
    if (const auto current = observer(&key)) current->onCachingErrored(key);
}

// Queued rather than called directly, because read() and seek() get here with m_bufferMutex held
// and an observer that called back into the reader would deadlock.
void CachingFileReader::asyncNotifyBuffering(bool buffering)
{
    if (auto current = observer()) EnqueueBufferingNotification(std::move(current), buffering);
}

void CachingFileReader::EnqueueBufferingNotification(std::shared_ptr<CachingFileReaderObserver> observer,
                                                     bool buffering)
{
    std::lock_guard<std::mutex> guard(g_queueMutex);
    // The queue owns a reference, so the observer stays alive until it has been told, even if the
    // reader is gone by then.
    g_notificationQueue.push_back({std::move(observer), buffering});
    g_queueCond.notify_one();
}

// One thread serves the readers of the whole process in the order of queueing, so a slow
// onBuffering() delays the notifications behind it.
void CachingFileReader::DequeueBufferingNotification()
{
    Utils::SetThreadName("Buffering Queue Thread");
    for (;;)
    {
        // Declared inside the loop so that the reference to the observer is dropped before the
        // next wait.
        BufferingNotification notification;
        {
            std::unique_lock<std::mutex> lock(g_queueMutex);
            if (!g_queueRunning) break;
            g_queueCond.wait(lock, [] { return !g_notificationQueue.empty(); });
            notification = std::move(g_notificationQueue.front());
            g_notificationQueue.pop_front();
        }
        // Runs with the queue unlocked, so the observer may cause further notifications to be
        // queued.
        if (notification.observer) notification.observer->onBuffering(notification.buffering);
    }
}

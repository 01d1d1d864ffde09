// The buffering thread of CachingFileReader: resumes the download where the
// disk entry ends, feeds the RAM ring and the entry, follows redirects,
// recovers through connection tests and skips large MP4 user data.

#include "CachingFileReader.h"

#include <algorithm>
#include <chrono>
#include <curl/curl.h>

#include "CachingAudioStream.h"
#include "CachingFileReaderObserver.h"
#include "ConnectionTester.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mp4AtomParser.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RedirectPolicy.h"
#include "StallWatch.h"
#include "Utils.h"

namespace
{
constexpr size_t kFirstBlockMinimum = 65536;
constexpr size_t kRefillMinimumFree = 65536;
constexpr size_t kZeroBlock = 65536;
constexpr int kIdleSleepMs = 100;
constexpr int kMaxRetries = 9;
// A download that gains fewer than kStallMinimumBytes in kStallBound is
// given up and its item reported errored, so a server that stalls (before
// its headers, mid-body, or dripping a byte now and then) cannot hold the
// queue in buffering. The bound leaves room for the transfer's own
// low-speed abort (30 s under 1 KiB/s) and one recovery with its connection
// test; 64 KiB in 45 s is far below the slowest stream worth playing.
constexpr std::chrono::seconds kStallBound{45};
constexpr uint64_t kStallMinimumBytes = 65536;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool isMp4Container(const std::shared_ptr<MediaPart>& part)
{
    return part && (part->container == "mp4" || part->container == "m4a");
}
} // namespace

void CachingFileReader::runBufferingThread(size_t offset)
{
    Utils::SetThreadName("Buffering Thread");
    bool network = true;
    bool networkAhead = false;
    // A reader that transcodes at an offset never uses the entry, which
    // holds another rendition.
    const uint64_t diskSize = diskBytes();
    const uint64_t diskTotal = transcodingAtOffset() ? 0 : m_cacheFile.totalSize();
    uint64_t startOffset = offset;
    std::shared_ptr<NetworkRequest> request;
    std::shared_ptr<ConnectionTester> tester;
    int redirects = 0;

    VLOG(LogLevel::Info, "Cache: Kicking off buffering thread at offset %zu, disk cache has %zu / %zu.", offset,
         diskSize, diskTotal);
    m_cachingToDisk = false;
    if (diskTotal != 0) m_length = diskTotal;
    // What the entry records is the claim the answers must agree with; a
    // claim this reader heard itself before (an earlier thread) stands.
    if (diskTotal != 0 && !isSecondReadHead() && m_claimedLength.load() == 0)
    {
        m_claimedLength = diskTotal;
        m_lengthConfirmed = m_cacheFile.lengthConfirmed();
    }
    m_probeOffset = -1;

    if (transcodingAtOffset())
    {
        VLOG(LogLevel::Info,
             "Cache: We're not going to write to disk here, because the source stream is transcoded at an offset of %d ms.",
             m_transcodeOffset.load());
    }
    else if (isSecondReadHead())
    {
        // Its entry is inert: nothing goes to disk.
    }
    else if (m_cacheFile.isFullyCached())
    {
        VLOG(LogLevel::Info, "Cache: We have the complete file on disk, we'll just read from there.");
        network = false;
    }
    else if (!m_cacheFile.isWritable())
    {
        // Another reader writes this entry (or the disk is full): this one
        // serves what the entry holds and streams the rest, writing nothing.
        if (offset < diskSize)
        {
            startOffset = diskSize;
            networkAhead = true;
        }
        VLOG(LogLevel::Info,
             "Cache: The disk cache entry is not ours to write, we'll serve its %zu bytes and stream from offset %zu.",
             diskSize, startOffset);
    }
    else if (offset < diskSize)
    {
        VLOG(LogLevel::Info, "Cache: Adjusted offset to %zu to compensate for disk cache, we're still missing %zu bytes.",
             diskSize, diskTotal != 0 ? diskTotal - diskSize : 0);
        startOffset = diskSize;
        m_cachingToDisk = true;
    }
    else if (offset > diskSize)
    {
        VLOG(LogLevel::Info, "Cache: We've been asked to buffer a disjoint region, we'll just stream from network.");
    }
    else
    {
        VLOG(LogLevel::Info, "Cache: Buffering to disk from offset %d.", offset);
        m_cachingToDisk = true;
    }

    // A local file is never fetched.
    if (!connection() || isFile())
        network = false;
    else if (network)
        request = makeRequest(startOffset);

    StallWatch stall(kStallBound, kStallMinimumBytes);
    uint64_t received = 0; // body bytes of all requests of this thread
    while (m_running.load())
    {
        if (network && request) network = stepNetwork(request, startOffset, tester, redirects);
        if (!network && !tester)
        {
            stall.hold();
        }
        else if (request && request->heldBack())
        {
            stall.hold();
        }
        else
        {
            const auto now = StallWatch::Clock::now();
            if (request)
            {
                received += request->m_bodyBytes - request->m_bodyBytesSeen;
                request->m_bodyBytesSeen = request->m_bodyBytes;
            }
            stall.progress(received, now);
            if (stall.stalled(now))
            {
                VLOG(LogLevel::Error, "Cache: The download gained under %zu bytes in %d s; giving up on it.",
                     kStallMinimumBytes, static_cast<int>(kStallBound.count()));
                if (tester)
                {
                    tester->stop();
                    tester.reset();
                }
                if (request) keepReceivedBytes(*request);
                request.reset();
                network = false;
                stall.hold();
                fatalNetworkError();
            }
        }
        // What an ended request still holds is taken before a recovery
        // replaces it, so the recovery resumes after those bytes.
        if (request) processNetworkData(request, network, networkAhead, startOffset);
        if (m_probeOffset >= 0 && !tester && (!request || request->m_buffer->dataSize() == 0))
        {
            // The body that named the length is on disk: the server is asked
            // where the resource ends (a range from there, answered 416 with
            // the length, or with the rest of a longer resource).
            const uint64_t probe = static_cast<uint64_t>(m_probeOffset);
            m_probeOffset = -1;
            if (m_cachingToDisk.load() && m_cacheFile.size() == probe && m_running.load())
            {
                VLOG(LogLevel::Info, "Cache: Asking the server to confirm the length of %zu bytes.", probe);
                startOffset = probe;
                request = makeRequest(startOffset);
                network = true;
            }
        }
        if (tester && tester->completed()) restoreNetworkConnection(request, tester, startOffset, network, networkAhead);

        const bool ringFromDisk = networkAhead || !network;
        m_ringFromDisk = ringFromDisk;
        const uint64_t bytesOnDisk = diskBytes();
        if (ringFromDisk && m_buffer.freeSize() > kRefillMinimumFree && m_buffer.endOffset() < bytesOnDisk)
            readFromDiskCache();
        else if (!network)
        {
            // Idle step; a stop ends it early. A reader that runs short
            // meanwhile fetches from the disk entry itself. What the last
            // network step took is read at once, not after the idle step:
            // the readers waiting for it are woken first.
            wakeReaders();
            std::unique_lock<std::mutex> idle(m_roomMutex);
            m_roomCondition.wait_for(idle, std::chrono::milliseconds(kIdleSleepMs), [&] { return !m_running.load(); });
        }

        if (!network && m_cacheFile.isFullyCached() && !transcodingAtOffset()) notifyCachingComplete();
        m_streamingOnly = network && !m_cachingToDisk.load();
        if (request) m_networkEndOffset = request->m_buffer->endOffset();
        wakeReaders();
    }

    // (The stop has cleared m_cachingToDisk: keepReceivedBytes asks the
    // entry itself whether the bytes continue it.)
    if (request) keepReceivedBytes(*request);
    if (tester) tester->stop();
    VLOG(LogLevel::Info, "Cache: Ending network read thread.");
    m_cachingToDisk = false;
}

bool CachingFileReader::stepNetwork(std::shared_ptr<NetworkRequest>& request, uint64_t startOffset,
                                    std::shared_ptr<ConnectionTester>& tester, int& redirects)
{
    const int limit = m_speedLimit.load();
    const bool limited = limit > 0 && (m_limitInitialBuffer.load() || !m_initialBuffering.load());
    request->setTransferSpeedLimit(limited ? limit : 0);
    const bool running = request->process();

    // Only the sizes of an answer taken are of the resource: not those of
    // an error, a redirect or a refused answer.
    const bool ofTheResource = request->m_headersDone && !request->m_refused;
    if (ofTheResource && !request->m_lengthNoted) noteAnswerLength(*request);
    if (ofTheResource && request->m_totalSize != 0)
    {
        recordLength(request->m_totalSize + startOffset);
    }
    else if (ofTheResource && request->m_sizeMissing)
    {
        m_length = INDETERMINATE_LENGTH_PLACEHOLDER;
    }

    // An answer to the confirming range that is the whole resource again,
    // of the length confirmed (a server that ignores ranges): nothing of it
    // is needed, the entry is complete.
    if (ofTheResource && m_lengthConfirmed.load() && startOffset != 0 && request->m_responseCode == 200 &&
        request->m_resourceLength == startOffset && m_claimedLength.load() == startOffset &&
        m_cacheFile.size() == startOffset && !transcodingAtOffset())
    {
        recordLength(startOffset);
        m_cacheFile.writeMetadata();
        VLOG(LogLevel::Info, "Cache: The server confirms the length of %zu bytes, the entry is complete.", startOffset);
        handleBufferingOffset(0, true);
        request.reset();
        return false;
    }

    if (running && !m_networkUpgraded.load()) return true;

    const int status = request->m_responseCode;
    if (request->redirected() && !m_networkUpgraded.load())
    {
        const std::string target = request->redirectUrl();
        if (!target.empty() && RedirectPolicy::Check(request->m_url, target) == RedirectPolicy::Verdict::Refuse)
        {
            VLOG(LogLevel::Error, "Cache: Refusing the redirect to %s.", target);
            return fatalNetworkError();
        }
        if (!target.empty() && ++redirects <= kMaxRedirects)
        {
            {
                std::lock_guard<std::mutex> guard(m_urlMutex);
                m_redirectUrl = target;
            }
            request = makeRequest(startOffset);
            VLOG(LogLevel::Info, "Cache: Network request got redirected to %s.", target);
            return true;
        }
        VLOG(LogLevel::Error, "Cache: Too many redirects (%d), or one without a target; giving up.", redirects);
        return fatalNetworkError();
    }

    VLOG(LogLevel::Debug, "Cache: Network request is done, stopping.");
    const uint64_t endOffset = request->m_buffer->endOffset();

    // A completed download is complete whatever else the step saw (an
    // upgrade reported meanwhile included).
    if (!running && status >= 200 && status <= 299 && request->m_sizeMissing)
    {
        // A server transcode is never asked for a range: its end is its
        // length. Any other body without a size only names a length that a
        // second answer confirms.
        if (m_claimedLength.load() != endOffset) m_lengthConfirmed = isTranscoding();
        m_claimedLength = endOffset;
        m_length = endOffset;
        if (!transcodingAtOffset())
        {
            m_cacheFile.setTotalSize(endOffset, m_lengthConfirmed.load());
            m_cacheFile.writeMetadata();
        }
        VLOG(LogLevel::Debug, "Cache: End of file on a resource of unknown length, treated it as complete with %d bytes. Awesome!",
             m_length.load());
        handleBufferingOffset(0, true);
        if (!m_lengthConfirmed.load() && m_cachingToDisk.load() && !transcodingAtOffset())
        {
            // Only the length is left to ask for: an upgrade reported
            // meanwhile has no download left to move.
            m_probeOffset = static_cast<int64_t>(endOffset);
            m_networkUpgraded = false;
        }
        return false;
    }

    if (endOffset == m_length.load() && m_length.load() != 0 && status <= 300 && !request->m_sizeMissing &&
        !request->m_refused)
    {
        if (m_cacheFile.size() + request->m_buffer->dataSize() == m_cacheFile.totalSize())
        {
            handleBufferingOffset(0, true);
            VLOG(LogLevel::Info, "Cache: Network completed caching (%zu KB/sec), awesome!", request->transferSpeed() / 1024);
        }
        if (!m_lengthConfirmed.load() && m_cachingToDisk.load() && !transcodingAtOffset())
        {
            // Only the length is left to ask for: an upgrade reported
            // meanwhile has no download left to move.
            m_probeOffset = static_cast<int64_t>(endOffset);
            m_networkUpgraded = false;
        }
        return false;
    }

    // A range past the end is answered 416 with the resource's real length:
    // where this request began is the end (the first answer announced more
    // than it sent).
    if (status == 416 && request->m_completeLength >= 0 &&
        static_cast<uint64_t>(request->m_completeLength) == startOffset && startOffset != 0 &&
        (!m_cachingToDisk.load() || m_cacheFile.size() == startOffset) &&
        (!m_lengthConfirmed.load() || m_claimedLength.load() == startOffset))
    {
        // The bytes held end where the server says the resource ends: that
        // confirms the length, whatever an earlier answer that broke off
        // short of it had announced.
        m_claimedLength = startOffset;
        m_lengthConfirmed = true;
        m_length = startOffset;
        if (!transcodingAtOffset())
        {
            m_cacheFile.setTotalSize(startOffset, true);
            m_cacheFile.writeMetadata();
        }
        VLOG(LogLevel::Info, "Cache: The server says the resource ends at %zu bytes, where this request began; that is its length.",
             startOffset);
        handleBufferingOffset(0, true);
        return false;
    }

    if (status < 0 || status > 399)
        VLOG(LogLevel::Info,
             "Cache: Network error (%d) occurred (retry: %d), we might want to kick off recovery (still %zu bytes in network buffer).",
             status, m_retries, request->m_buffer->dataSize());
    else if (m_networkUpgraded.load())
        VLOG(LogLevel::Info, "Cache: Running connect test, as network connection was upgraded.");
    else
        VLOG(LogLevel::Info, "Cache: Something strange happened, we'll try to resume.");

    // A refused answer that named another length than an unconfirmed claim:
    // its length becomes the claim, and the next answer may confirm it.
    bool askAgain = false;
    if (request->m_refused && request->m_resourceLength != 0 && !m_lengthConfirmed.load() &&
        request->m_resourceLength != m_claimedLength.load())
    {
        VLOG(LogLevel::Info, "Cache: Answers disagree on the length (%zu, then %zu bytes); asking again.",
             m_claimedLength.load(), request->m_resourceLength);
        m_claimedLength = request->m_resourceLength;
        askAgain = true;
    }

    const bool transportError = status == -CURLE_COULDNT_CONNECT || status == -CURLE_SSL_CONNECT_ERROR ||
                                status == -CURLE_OPERATION_TIMEDOUT || status == -CURLE_RECV_ERROR;
    const bool recover = m_retries <= kMaxRetries && (m_networkUpgraded.load() || endOffset != 0 ||
                                                     (status == 400 && isTranscoding()) || transportError || askAgain);
    if (!recover) return fatalNetworkError();

    sleepMs(status == 400 ? 100 : 1000);
    ++m_retries;
    tester = std::make_shared<ConnectionTester>(m_connections, m_part ? m_part->endpoint : std::string());
    tester->run();
    return false;
}

void CachingFileReader::noteAnswerLength(NetworkRequest& request)
{
    request.m_lengthNoted = true;
    const uint64_t named = request.m_resourceLength;
    if (named == 0) return;
    const uint64_t claimed = m_claimedLength.load();
    if (claimed == 0)
    {
        m_claimedLength = named;
        m_lengthConfirmed = false;
    }
    else if (claimed == named && !m_lengthConfirmed.exchange(true))
    {
        VLOG(LogLevel::Info, "Cache: A second answer agrees that the resource is %zu bytes long.", named);
        // What the entry holds may now be complete.
        if (!transcodingAtOffset() && m_cacheFile.totalSize() == named)
        {
            m_cacheFile.setTotalSize(named, true);
            if (m_cacheFile.size() == named) m_cacheFile.writeMetadata();
        }
    }
}

void CachingFileReader::recordLength(uint64_t length)
{
    m_length = length;
    if (transcodingAtOffset()) return;
    const bool confirmed = m_lengthConfirmed.load() && m_claimedLength.load() == length;
    m_cacheFile.setTotalSize(length, confirmed);
}

bool CachingFileReader::fatalNetworkError()
{
    VLOG(LogLevel::Error, "Cache: Network error is considered fatal (retry: %d).", m_retries);
    m_probeOffset = -1;
    giveUp();
    return false;
}

void CachingFileReader::giveUp()
{
    // Nothing refills the ring from the network any more; the disk entry
    // still serves what it holds.
    m_ringFromDisk = true;
    m_gaveUp = true;
    if (auto playing = stream()) playing->setErrored();
    notifyCachingErrored();
    {
        // Waiting for data that never comes is no buffering: the observer
        // hears it ended, and playback runs into the end of what arrived.
        std::lock_guard<std::mutex> guard(m_bufferMutex);
        if (m_buffering.load())
        {
            clearBuffering();
            const auto current = observer();
            if (current && current->onBufferingEnabled()) asyncNotifyBuffering(false);
        }
    }
    wakeReaders();
    if (isSecondReadHead() && m_parentReader) m_parentReader->wakeReaders();
}

void CachingFileReader::stopCachingAtTheBound()
{
    // Without a size the resource has no end the entry could be checked
    // against: it holds at most the placeholder length, what lies beyond is
    // streamed through the ring (whose fill holds the transfer back), and
    // the observer learns that no complete entry comes of this download.
    VLOG(LogLevel::Warning,
         "Cache: A response without a size passed %zu bytes; the disk cache entry ends there and the rest is streamed.",
         INDETERMINATE_LENGTH_PLACEHOLDER);
    m_cachingToDisk = false;
    std::string key;
    const auto current = observer(&key);
    if (current && !m_cachingFailedNotified.exchange(true)) current->onCachingErrored(key);
}

void CachingFileReader::restoreNetworkConnection(std::shared_ptr<NetworkRequest>& request,
                                                 std::shared_ptr<ConnectionTester>& tester, uint64_t& startOffset,
                                                 bool& network, bool networkAhead)
{
    const auto found = tester->result();
    tester.reset();
    {
        std::lock_guard<std::mutex> guard(m_urlMutex);
        m_connection = found;
    }
    if (!found)
    {
        // The thread goes on serving the disk; nothing else will come.
        VLOG(LogLevel::Error, "Cache: The connection test failed, so we're marking the stream as errored.");
        giveUp();
        return;
    }
    // Not caching: on from what the ring and the entry already hold.
    startOffset = m_cachingToDisk.load() ? m_cacheFile.size() : std::max<uint64_t>(m_buffer.endOffset(), diskBytes());
    VLOG(LogLevel::Info, "Cache: Kicking off recovered network session (%s) at offset %zu (network ahead: %d).",
         found->uri, startOffset, networkAhead);
    request = makeRequest(startOffset);
    network = true;
    m_networkUpgraded = false;
}

void CachingFileReader::processNetworkData(std::shared_ptr<NetworkRequest>& request, bool& network,
                                           bool& networkAhead, uint64_t& startOffset)
{
    RingBuffer& received = *request->m_buffer;
    size_t held = received.dataSize();
    const uint64_t blockOffset = received.offset();
    // The first block of a running request is taken once it is 64 KiB long
    // (the MP4 skip looks at it); an ended request gives what it has.
    if (network && blockOffset == 0 && request->m_totalSize > kFirstBlockMinimum && held < kFirstBlockMinimum) return;
    if (m_cachingToDisk.load() && request->m_sizeMissing)
    {
        if (blockOffset >= INDETERMINATE_LENGTH_PLACEHOLDER)
            stopCachingAtTheBound();
        else
            held = static_cast<size_t>(std::min<uint64_t>(held, INDETERMINATE_LENGTH_PLACEHOLDER - blockOffset));
    }

    const bool fits = m_buffer.freeSize() >= held;
    // Streaming without the disk: bytes ahead of the ring wait in the
    // request until the disk refill has brought the ring up to them.
    if (!m_cachingToDisk.load() && held > 0 && m_buffer.endOffset() < blockOffset &&
        m_buffer.endOffset() < diskBytes())
    {
        if (!networkAhead)
        {
            networkAhead = true;
            VLOG(LogLevel::Info, "Cache: Network buffer is now ahead of read buffer, which has %zu bytes. Godspeed.",
                 m_buffer.dataSize());
        }
        // No room for the refill either: wait for the decoder to read.
        if (m_buffer.freeSize() <= kRefillMinimumFree) sleepMs(kIdleSleepMs);
        return;
    }
    if (!request->redirected() && held > 0 && (fits || m_cachingToDisk.load()))
    {
        if (m_block.size() < held) m_block.resize(held);
        char* block = m_block.data();
        if (!received.read(block, held)) return;

        size_t bonus = 0;
        if (m_cachingToDisk.load())
        {
            if (blockOffset == 0 && isMp4Container(m_part)) bonus = computeBonusBytes(block, held, knownLength());
            if (!m_cacheFile.write(block, held))
            {
                VLOG(LogLevel::Error, "Cache: Error writing to cache.");
                // The entry holds what it vouches for and takes no more; the
                // download goes on for the ring alone. Bytes of the block the
                // ring cannot take now are nowhere, so the request starts
                // again at the first of them (a ring behind the disk's end
                // catches up from disk first).
                m_cachingToDisk = false;
                bonus = 0;
                uint64_t next = 0;
                {
                    std::lock_guard<std::mutex> fill(m_fillMutex);
                    std::lock_guard<std::mutex> guard(m_bufferMutex);
                    next = m_buffer.endOffset();
                    if (next >= blockOffset && next < blockOffset + held)
                    {
                        const size_t skip = static_cast<size_t>(next - blockOffset);
                        const size_t take = std::min(held - skip, m_buffer.freeSize());
                        if (take != 0) m_buffer.write(block + skip, take);
                        next += take;
                    }
                    if (next < blockOffset) networkAhead = true;
                }
                if (next < blockOffset + held)
                {
                    startOffset = std::max<uint64_t>(next, m_cacheFile.size());
                    request = makeRequest(startOffset);
                    network = true;
                }
                std::lock_guard<std::mutex> guard(m_bufferMutex);
                handleBufferingOffset(std::max<size_t>(m_buffer.endOffset(), static_cast<size_t>(diskBytes())), false);
                return;
            }
        }

        {
            // Checked and written under the buffer lock, so a seek cannot
            // move the ring between the check and the write.
            std::lock_guard<std::mutex> fill(m_fillMutex);
            std::lock_guard<std::mutex> guard(m_bufferMutex);
            const size_t room = m_buffer.freeSize();
            const uint64_t ringEnd = m_buffer.endOffset();
            if (ringEnd >= blockOffset && ringEnd < blockOffset + held && room > 0)
            {
                // In step, or the ring already holds the block's head (the
                // request started behind it): the ring takes the rest.
                const size_t skip = static_cast<size_t>(ringEnd - blockOffset);
                m_buffer.write(block + skip, std::min(held - skip, room));
            }
            else if (!networkAhead)
            {
                networkAhead = true;
                VLOG(LogLevel::Info, "Cache: Network buffer is now ahead of read buffer, which has %zu bytes. Godspeed.",
                     m_buffer.dataSize());
            }
        }

        if (bonus != 0)
        {
            processBonusBytes(bonus);
            startOffset = m_cacheFile.size();
            VLOG(LogLevel::Info, "Cache: We got %zu bytes for free, kicking off network session at offset %zu.", bonus,
                 startOffset);
            request = makeRequest(startOffset);
            network = true;
            networkAhead = true;
        }

        std::lock_guard<std::mutex> guard(m_bufferMutex);
        handleBufferingOffset(std::max<size_t>(m_buffer.endOffset(), static_cast<size_t>(m_cacheFile.size())), false);
    }
    else if (!fits && !m_cachingToDisk.load())
    {
        sleepMs(kIdleSleepMs);
    }
}

void CachingFileReader::keepReceivedBytes(NetworkRequest& request)
{
    // What a stopped download had received and not yet taken (the first
    // block is held until it is 64 KiB long) goes to the entry, so the next
    // download resumes after it instead of fetching it again.
    RingBuffer& received = *request.m_buffer;
    size_t held = received.dataSize();
    const uint64_t blockOffset = received.offset();
    if (held == 0 || !request.m_headersDone || request.m_refused || request.redirected() || transcodingAtOffset() ||
        blockOffset != m_cacheFile.size() || !m_cacheFile.isWritable())
        return;
    if (request.m_sizeMissing)
    {
        if (blockOffset >= INDETERMINATE_LENGTH_PLACEHOLDER) return;
        held = static_cast<size_t>(std::min<uint64_t>(held, INDETERMINATE_LENGTH_PLACEHOLDER - blockOffset));
    }
    if (m_block.size() < held) m_block.resize(held);
    if (!received.read(m_block.data(), held)) return;
    if (m_cacheFile.write(m_block.data(), held))
    {
        m_cacheFile.writeMetadata();
        VLOG(LogLevel::Info, "Cache: Kept the %zu bytes the stopped download had received at offset %zu.", held,
             blockOffset);
    }
    else
    {
        VLOG(LogLevel::Error, "Cache: Error writing to cache.");
    }
}

void CachingFileReader::readFromDiskCache()
{
    fillFromDisk(true);
}

size_t CachingFileReader::computeBonusBytes(char* block, size_t length, uint64_t resourceLength)
{
    Mp4AtomParser parser(block, length);
    return parser.changeUserDataToFreeSpace(resourceLength);
}

void CachingFileReader::processBonusBytes(size_t count)
{
    // Reader threads run until the process ends: never destroyed.
    static const std::vector<char>& zeros = *new std::vector<char>(kZeroBlock, 0);
    std::lock_guard<std::mutex> guard(m_bufferMutex);
    while (count > 0)
    {
        const size_t piece = std::min(count, kZeroBlock);
        if (!m_cacheFile.write(zeros.data(), piece))
        {
            VLOG(LogLevel::Error, "Cache: Error writing to cache.");
            m_cachingToDisk = false;
            return;
        }
        count -= piece;
    }
}

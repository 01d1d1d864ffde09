#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiskCacheFile.h"
#include "RingBuffer.h"
#include "Settings.h"

class CachingAudioStream;
class CachingFileReaderObserver;
class ConnectionTester;
class MediaPart;
class NetworkConnection;
class NetworkRequest;

// Length reported while the server sends a body without a size.
constexpr uint64_t INDETERMINATE_LENGTH_PLACEHOLDER = 104857600;

// The byte source of one media part. Decoders read, seek and ask for the
// length on their own threads as if it were a local file; the reader answers
// from a RAM ring that its "Buffering Thread" keeps filled from the disk
// cache entry and from one streaming request, every byte of which is also
// written to the entry. A far seek is served by a second read head (a reader
// with an empty key, which writes nothing to disk). Buffering changes reach
// the observer in order on the "Buffering Queue Thread".
//
// Lock order: m_dataMutex before m_bufferMutex (read wakes holding the
// first and takes the second); m_fillMutex before m_bufferMutex;
// m_bufferMutex before a second read head's m_bufferMutex; m_threadMutex is
// taken with no buffer lock held.
class CachingFileReader : public std::enable_shared_from_this<CachingFileReader>
{
public:
    CachingFileReader(std::shared_ptr<CachingAudioStream> stream, const std::string& key,
                      std::shared_ptr<MediaPart> part, const std::vector<std::shared_ptr<NetworkConnection>>& connections,
                      int flags);
    ~CachingFileReader();
    CachingFileReader(const CachingFileReader&) = delete;
    CachingFileReader& operator=(const CachingFileReader&) = delete;

    static size_t ComputeSizeOfBuffer(const std::shared_ptr<MediaPart>& part);

    // Byte access; each may block until data arrives, the reader closes or
    // its network gives up for good.
    void open(size_t offset);
    long read(size_t size, char* destination);
    // Like read, but never waits: up to size of the bytes held now (in the
    // ring, a second read head or the disk entry); 0 at the end of a known
    // length, -1 after close, and kNothingHeld while the next byte has not
    // arrived (the reader then goes into its buffering state, as a read
    // that waits does). For decoders pulled on the mixing thread.
    long readHeld(size_t size, char* destination);
    static constexpr long kNothingHeld = -2;
    bool seek(size_t offset);
    size_t tell() const { return m_buffer.offset(); }
    size_t length();
    bool hasLength() const { return m_length.load() != 0; }
    bool atEndOfFile() const;
    bool isAborted() const { return m_closed.load(); }
    // The buffering thread gave up on the network for good: reads end with
    // what the ring and the disk entry hold.
    bool hasGivenUp() const { return m_gaveUp.load(); }
    size_t cachedLength() const;
    bool isFullyCached() const { return m_cacheFile.isFullyCached(); }
    bool isFile() const;
    std::string path() const { return m_cacheFile.path(); }
    std::string uuid() const { return m_key; }
    void touch() { m_cacheFile.touch(); }
    bool isBuffering() const { return m_buffering.load(); }
    // The complete entry proved not to be the media (the decoder cannot
    // open it): it is emptied, and goes when the reader does.
    void dropEntry();
    // The complete entry's track ends well before the item's duration: its
    // length counts as unconfirmed, so the next download asks for it again.
    void distrustEntry();

    // Control.
    bool close();
    void restart();
    void setObserver(std::shared_ptr<CachingFileReaderObserver> observer, const std::string& key);
    void setStream(std::shared_ptr<CachingAudioStream> stream);
    // The playing stream, while it lives (it is held weakly).
    std::shared_ptr<CachingAudioStream> stream() const;
    void setSpeedLimit(int mbps, bool limitInitialBuffer);
    void setNetworkType(NetworkType type);
    void setTranscodeOffset(int milliseconds) { m_transcodeOffset = milliseconds; }
    void setBitrate(int kbps) { m_bitrate = kbps; }

    // The URL of the next network request.
    std::string url() const;
    bool isTranscoding() const;
    bool transcodingAtOffset() const { return m_transcodeOffset.load() > 0; }
    bool isSecondReadHead() const { return m_key.empty(); }
    void setParentReader(CachingFileReader* parent) { m_parentReader = parent; }

    // Called by the buffering thread (also a second head's, on its parent).
    void handleBufferingOffset(size_t offset, bool readCompleted);

    static constexpr size_t kBackBufferSize = 1048576;
    static constexpr size_t kDiskRefillBlock = 524288;
    static constexpr size_t kReceiveBufferSize = 1048576;
    static constexpr int kMaxRedirects = 10;

private:
    struct BufferingNotification
    {
        std::shared_ptr<CachingFileReaderObserver> observer;
        bool buffering = false;
    };

    void startBufferingThreadAtOffset(size_t offset);
    void stopBufferingThread(std::unique_lock<std::mutex>* callerLock);
    void restartBufferingThreadIfNeeded(std::unique_lock<std::mutex>* callerLock, size_t fromOffset);
    void cancelSecondReadHead();
    // Under m_bufferMutex: up to size bytes of the ring (of the available
    // ones), never past a known length; the second read head is then given up.
    long takeFromRing(char* destination, size_t available, size_t size, uint64_t length);
    // Under m_bufferMutex: up to size bytes a second read head holds at this
    // reader's offset; 0 when it holds none there, -1 on a failed read.
    long takeFromSecondHead(char* destination, size_t size);
    void setBuffering(bool initial);
    void clearBuffering();
    size_t bufferingSize() const;
    void notifyCachingComplete();
    void notifyCachingErrored();
    void asyncNotifyBuffering(bool buffering);
    void wakeReaders();
    void wakeBufferingThread();
    // A length the reader can end at: 0 while unknown or only the placeholder.
    uint64_t knownLength() const;
    // The bytes of the disk entry this reader may use: none for a reader
    // that transcodes at an offset (the entry holds another rendition).
    uint64_t diskBytes() const;
    // The observer, and its key (as one unit) when key is given.
    std::shared_ptr<CachingFileReaderObserver> observer(std::string* key = nullptr) const;
    std::shared_ptr<NetworkConnection> connection() const;
    std::shared_ptr<NetworkRequest> makeRequest(uint64_t startOffset) const;

    static void EnqueueBufferingNotification(std::shared_ptr<CachingFileReaderObserver> observer, bool buffering);
    static void DequeueBufferingNotification();

    // The buffering thread (CachingFileReaderThread.cpp).
    void runBufferingThread(size_t offset);
    bool stepNetwork(std::shared_ptr<NetworkRequest>& request, uint64_t startOffset,
                     std::shared_ptr<ConnectionTester>& tester, int& redirects);
    void restoreNetworkConnection(std::shared_ptr<NetworkRequest>& request, std::shared_ptr<ConnectionTester>& tester,
                                  uint64_t& startOffset, bool& network, bool networkAhead);
    void processNetworkData(std::shared_ptr<NetworkRequest>& request, bool& network, bool& networkAhead,
                            uint64_t& startOffset);
    // The stand-in completion of a reader that writes nothing to disk.
    void notifyStreamedToTheEnd();
    void readFromDiskCache();
    // Buffering thread, as it ends: writes the bytes the request holds to
    // the entry when they continue it.
    void keepReceivedBytes(NetworkRequest& request);
    bool fillFromDisk(bool onBufferingThread);
    // Whether a buffering thread starting now serves the ring from the disk
    // entry alone (a complete entry, a local file, no connection).
    bool startsFromDiskOnly() const;
    // The user-data bytes beyond the block that need not be downloaded, the
    // skip bounded by the resource's length (0: unknown, nothing skipped).
    size_t computeBonusBytes(char* block, size_t length, uint64_t resourceLength);
    void processBonusBytes(size_t count);
    bool fatalNetworkError();
    // Buffering thread: takes the length an accepted answer names (once per
    // request): the first named becomes the claim, a second that agrees
    // confirms it.
    void noteAnswerLength(NetworkRequest& request);
    // Buffering thread: the length the request's answer gives the resource
    // is the entry's total, confirmed or not.
    void recordLength(uint64_t length);
    // Buffering thread: nothing more comes from the network. The stream is
    // marked errored and the observer told, the buffering state is left and
    // blocked reads and length calls return with what there is.
    void giveUp();
    // Whether a read that the ring cannot answer would wait in vain: this
    // reader gave up, and so did the second read head serving it, if any.
    bool nothingMoreArrives() const;
    // Buffering thread: a body without a size passed the bound the entry
    // may hold (INDETERMINATE_LENGTH_PLACEHOLDER); the rest is streamed.
    void stopCachingAtTheBound();

    std::weak_ptr<CachingAudioStream> m_stream; // guarded by m_observerMutex
    DiskCacheFile m_cacheFile;
    const std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    std::shared_ptr<NetworkConnection> m_connection; // guarded by m_urlMutex
    const std::shared_ptr<MediaPart> m_part;
    std::string m_redirectUrl; // guarded by m_urlMutex
    mutable std::mutex m_urlMutex;
    const std::string m_key;
    std::atomic<int> m_bitrate{0};
    std::atomic<uint64_t> m_length{0};
    std::atomic<int> m_transcodeOffset{0};
    std::mutex m_bufferMutex; // guards the use of m_buffer and m_secondReadHead
    // Held by whoever adds bytes to m_buffer (a disk refill on either thread,
    // a network write), so one filler at a time; taken before m_bufferMutex.
    std::mutex m_fillMutex;
    RingBuffer m_buffer;
    std::condition_variable m_dataCondition;
    std::mutex m_dataMutex; // guards waits on m_dataCondition; m_dataGeneration changes under it
    std::atomic<uint64_t> m_dataGeneration{0};
    // The idle buffering thread waits here for one idle step; stop signals
    // it after clearing m_running.
    std::condition_variable m_roomCondition;
    std::mutex m_roomMutex; // guards waits on m_roomCondition
    std::mutex m_threadMutex; // guards m_bufferingThread (start and stop)
    std::thread m_bufferingThread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cachingToDisk{false};
    std::atomic<bool> m_ringFromDisk{false}; // the buffering thread feeds the ring from the disk entry
    std::atomic<bool> m_networkUpgraded{false};
    std::atomic<uint64_t> m_networkEndOffset{0};
    int m_retries = 0; // buffering thread only; never reset
    // The length of the resource the answers have named, which the next
    // answer must name too, and whether two answers agreed on it (or a
    // complete entry vouched for it). An entry is complete only with a
    // confirmed length. Written by the buffering thread.
    std::atomic<uint64_t> m_claimedLength{0};
    std::atomic<bool> m_lengthConfirmed{false};
    // Buffering thread only: where a request that asks the server to
    // confirm the length starts, once the body that named it is taken; -1
    // for none.
    int64_t m_probeOffset = -1;
    std::atomic<bool> m_initialBuffering{true};
    std::atomic<bool> m_buffering{false};
    std::atomic<uint64_t> m_bufferingTarget{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_gaveUp{false}; // set by giveUp, cleared when a thread starts that can fetch again
    std::atomic<NetworkType> m_networkType{NetworkType::Unset};
    std::atomic<int> m_speedLimit{0};
    std::atomic<bool> m_limitInitialBuffer{false};
    // guards m_observer and m_observerKey (replaced as one), the two
    // generations and m_stream
    mutable std::mutex m_observerMutex;
    std::shared_ptr<CachingFileReaderObserver> m_observer;
    std::string m_observerKey;
    uint64_t m_observerGeneration = 1;     // counts setObserver calls
    uint64_t m_completeToldGeneration = 0; // the observer that heard of the completion
    std::atomic<bool> m_cachingCompleteNotified{false}; // some observer heard of it
    std::atomic<bool> m_cachingFailedNotified{false}; // the stand-in of notifyStreamedToTheEnd was told
    std::atomic<bool> m_streamingOnly{false};
    std::vector<char> m_block; // buffering thread only: the block taken from the request
    std::shared_ptr<CachingFileReader> m_secondReadHead;
    CachingFileReader* m_parentReader = nullptr;

    // Never destroyed: the queue thread waits on them until the process ends.
    static std::list<BufferingNotification>& g_notificationQueue;
    static std::mutex& g_queueMutex; // guards g_notificationQueue and g_queueRunning
    static std::condition_variable& g_queueCond;
    static bool g_queueRunning;
    static std::atomic<int> g_numberLive;
};

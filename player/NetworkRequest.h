#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CurlEasy.h"
#include "CurlHandles.h"

class MediaSource;
class NetworkConnection;
class PlayerInfo;
class RingBuffer;

// One HTTP transfer that its owner pumps step by step on its own thread: a
// private multi handle with one easy handle, the body landing in a ring that
// the owner drains. A full ring pauses the transfer (flow control) unless the
// request is growable. Also home of the handle set-up shared by every
// transfer of the engine and of the blocking document fetches.
class NetworkRequest
{
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The most a body held in memory may grow to (decoded bytes, so a small
    // compressed answer cannot inflate without end); past it the transfer
    // ends with a write error. Bodies meant to be larger go to files.
    static constexpr size_t kMaxBodyInMemory = 64u * 1024 * 1024;

    NetworkRequest(std::shared_ptr<NetworkConnection> connection, const std::string& url, uint64_t rangeStart,
                   uint64_t bufferSize, const Headers& headers = {}, bool growable = false,
                   const std::string& method = "GET", const std::string& body = "");
    ~NetworkRequest();
    NetworkRequest(const NetworkRequest&) = delete;
    NetworkRequest& operator=(const NetworkRequest&) = delete;

    // (Re)makes the easy handle and adds it to the multi handle.
    void create(const std::shared_ptr<NetworkConnection>& connection, const Headers& headers);

    // One pumping step: true while the transfer runs or waits for room in
    // the ring, false once it has ended (m_responseCode tells how).
    bool process();
    // For an owner whose ring is drained by another thread: while the ring
    // holds the transfer back, waits (at most the timeout) until the
    // consumer has made the room the next step needs.
    void waitForRoom(std::chrono::milliseconds timeout) const;

    // Receive cap in megabits per second (0 = none), applied at the next step.
    void setTransferSpeedLimit(int megabitsPerSecond);

    bool redirected() const { return m_responseCode >= 300 && m_responseCode < 400; }
    std::string redirectUrl() const;
    // Average download speed in bytes per second.
    uint64_t transferSpeed() const;

    // Pumps to the end and replaces `output` with the body; true for a 2xx
    // answer. A failed transfer leaves `output` empty. For growable requests.
    bool fetchData(std::string& output);

    // Blocking GET of a path (with its query) on a media source: the client
    // identity and the token go as query arguments; on failure a connection
    // test picks a connection for one retry. The body, or "" on failure.
    static std::string Fetch(const std::shared_ptr<PlayerInfo>& playerInfo, const std::shared_ptr<MediaSource>& source,
                             const std::string& path, bool acceptJson);
    // General blocking request to base + path; true for a 2xx answer.
    static bool Fetch(const std::string& base, const std::string& path, const std::string& method,
                      const std::map<std::string, std::string>& headers, const std::string& body,
                      std::string& output, int& responseCode);

    static std::string BuildUrl(const std::shared_ptr<MediaSource>& source,
                                const std::shared_ptr<NetworkConnection>& connection, const std::string& path);

    // An easy handle configured for one request, owning its header and pin
    // lists; not ok() when libcurl gave no handle or refused a vital option.
    static CurlEasy CreateHandle(const std::shared_ptr<NetworkConnection>& connection, const std::string& url,
                                 const std::string& method, const Headers& headers, uint64_t rangeStart,
                                 const std::string& body);
    // The set-up every handle of the engine gets, connection tests included:
    // the CA bundle, the address pin, http and https as the only protocols
    // (for redirects too) and no signals. False when a vital option failed.
    static bool ApplyTransportSetup(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection);
    // Pins the connection's decoded host and port to its address on the
    // handle; the pin list stays with the handle. True when nothing needed
    // pinning or the pin was set.
    static bool AddDnsEntry(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection);
    // The resolve entry AddDnsEntry would set ("host:port:address"), or "".
    static std::string DnsEntry(const std::shared_ptr<NetworkConnection>& connection);

    // The CA bundle of every later handle; "" keeps libcurl's own setting.
    static void SetCertPath(const std::string& path);
    static std::string GetCertPath();
    // Runs libcurl's global initialisation once per process.
    static void GlobalInit();

    static size_t HandleCurlHeader(char* buffer, size_t size, size_t count, void* userData);
    // The first byte of a "Content-Range: bytes a-b/n" header line, if the
    // line is one.
    static bool ParseContentRangeFirst(const char* line, size_t length, uint64_t& first);
    // The complete length of a "Content-Range: bytes a-b/n" or
    // "Content-Range: bytes */n" header line (the form a 416 answer carries),
    // if the line is one and gives the length.
    static bool ParseContentRangeComplete(const char* line, size_t length, uint64_t& complete);
    // The whole of a "Content-Range: bytes a-b/n" header line: first and last
    // byte and the complete length (-1 for "*"); false for any other line,
    // for a range whose last byte is before its first, and for "*/n".
    struct ContentRange
    {
        uint64_t first = 0;
        uint64_t last = 0;
        int64_t complete = -1;
    };
    static bool ParseContentRange(const char* line, size_t length, ContentRange& range);
    // Whether a Content-Type names a page (HTML or other text) rather than
    // media: the answer of a login portal or an error page sent as 200.
    static bool IsPageType(const std::string& contentType);
    static size_t HandleCurlData(char* buffer, size_t size, size_t count, void* userData);

    // The network type the host last reported (NetworkType as int).
    static std::atomic<int> networkType;
    static std::atomic<bool> initialized;

    // Read by the owner directly.
    std::string m_url;
    std::string m_method = "GET";
    std::string m_body;
    uint64_t m_rangeStart = 0;
    CurlMultiPtr m_multi;
    CurlEasy m_handle; // with its header and pin lists
    std::shared_ptr<RingBuffer> m_buffer;
    bool m_growable = false;
    int m_responseCode = 0;
    uint64_t m_totalSize = 0;
    bool m_sizeMissing = false;
    int64_t m_discardRemaining = -1;
    bool m_logResponse = true;
    int64_t m_speedLimit = 0; // bytes per second
    int m_idleWaits = 0;
    int64_t m_rangeFirst = -1;    // where a partial answer says it starts; -1 unknown
    int64_t m_completeLength = -1; // the resource length a Content-Range gives; -1 unknown
    int64_t m_rangeLast = -1;      // the last byte a partial answer says it holds; -1 unknown
    bool m_rangeMismatch = false; // a partial answer that does not serve the range asked for

    // Set by the owner of a media request before the first step: the answer
    // must be the media itself. A 2xx answer that is a text page, a partial
    // answer whose Content-Length is not its range, or one that names another
    // length of the resource than m_knownLength (0: none known yet) is
    // refused at the end of its headers: not one byte of its body is taken,
    // and the transfer ends as failed (m_refused).
    bool m_mediaRequest = false;
    uint64_t m_knownLength = 0;
    // Set at the end of the headers of a 2xx answer: the length of the whole
    // resource the answer names (0: none), and whether it was taken.
    uint64_t m_resourceLength = 0;
    bool m_headersDone = false;
    bool m_refused = false;
    bool m_lengthNoted = false; // the owner's mark: it has taken the length this answer names
    uint64_t m_bodyBytes = 0;     // body bytes taken from the transfer, dropped ones included
    uint64_t m_bodyBytesSeen = 0; // the owner's mark: how many of them it has counted
    // The ring holds the transfer back until the owner drains it.
    bool heldBack() const;

private:
    void releaseHandle();
    void checkPartialAnswer();
    // At the end of the headers of a 2xx answer: false when the answer is
    // not to be taken (see m_mediaRequest).
    bool checkMediaAnswer();
    // Free ring space the next step needs before it pumps.
    size_t roomNeeded() const;

    size_t m_pausedBytes = 0; // size of the chunk libcurl holds back because it did not fit; 0 = none

    static std::mutex& g_certPathMutex; // guards g_certPath; both never destroyed
    static std::string& g_certPath;
};

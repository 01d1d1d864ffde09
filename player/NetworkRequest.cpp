/*
 * Runs one HTTP transfer through libcurl and puts its body into a ring buffer. The constructor
 * builds the handle and adds it to a multi handle; the owner then calls process() until it returns
 * false, and libcurl calls back from inside those steps, first with header lines and then with
 * body chunks. A fixed ring pauses the transfer while it is full, and a growable one collects a
 * whole document for fetchData() and the two Fetch() calls. The outcome is left in m_responseCode:
 * an HTTP status, a negated libcurl error, or -100 when the transfer could not be run.
 */
#include "NetworkRequest.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ConnectionTester.h"
#include "CurlEasy.h"
#include "Lasting.h"
#include "Logger.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "RedirectPolicy.h"
#include "RingBuffer.h"
#include "Settings.h"
#include "Utils.h"

namespace
{
constexpr size_t kMinFreeToPump = 16384;   // a step pumps only with at least this much room
constexpr int kWaitTimeoutMs = 100;
constexpr long kCurlBufferSize = 32768;
// The two fetch sizes are only starting sizes: both are used with growable rings, which
// HandleCurlData() enlarges as the body arrives.
constexpr uint64_t kFetchBufferSize = 65536;
constexpr uint64_t kGeneralFetchBufferSize = 262144;

// The shortest numeric text of an address, without any name resolution.
bool normaliseAddress(const std::string& address, std::string& out)
{
    // The IPv6 size is the larger of the two text forms, so one array serves both.
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof(text)))
    {
        out = text;
        return true;
    }
    // Groups lose their leading zeros here: 2001:0db8:0000:0000:0000:0000:0000:0001 becomes
    // 2001:db8::1.
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof(text)))
    {
        out = text;
        return true;
    }
    return false;
}
} // namespace

std::atomic<int> NetworkRequest::networkType{static_cast<int>(NetworkType::Unset)};
std::atomic<bool> NetworkRequest::initialized{false};
namespace
{
// Read by every request the engine's threads make, until the process ends.
Lasting<std::mutex> g_certPathMutexStorage;
Lasting<std::string> g_certPathStorage;
} // namespace

// These references bind to the storage defined above. Globals of one source file are initialised
// in order, so the storage has to stay first.
std::mutex& NetworkRequest::g_certPathMutex = *g_certPathMutexStorage;
std::string& NetworkRequest::g_certPath = *g_certPathStorage;

void NetworkRequest::GlobalInit()
{
    // Threads that arrive during the first call wait for it to finish, so none goes on with
    // libcurl half set up. The flag is stored last for the same reason.
    static std::once_flag once;
    std::call_once(once, [] {
        // The engine's threads (a reader's detached thread, the pools) may
        // still run while the process exits. libcrypto's exit handler would
        // free the per-thread state of every thread that used it, and such a
        // thread ending after that frees its own state a second time. Asked
        // first, this keeps the handler from being registered; where the host
        // set libcrypto up before us, its own choice stands.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_ALL);
        initialized.store(true);
    });
}

void NetworkRequest::SetCertPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_certPathMutex);
    g_certPath = path;
}

std::string NetworkRequest::GetCertPath()
{
    // The copy is made under the lock, so a caller's text does not change when SetCertPath() runs
    // on another thread.
    std::lock_guard<std::mutex> lock(g_certPathMutex);
    return g_certPath;
}

// Builds the host:port:address text that CURLOPT_RESOLVE takes, such as a host on port 443
// followed by 10.0.0.5. An empty result means there is nothing to pin, which is the normal case
// for a URI without an encoded address.
std::string NetworkRequest::DnsEntry(const std::shared_ptr<NetworkConnection>& connection)
{
    if (!connection || connection->host().empty() || connection->address().empty() || connection->port() <= 0)
        return std::string();
    std::string address;
    // The connection accepted only a well-formed numeric address; anything
    // else is never pinned, and never handed to a resolver.
    if (!normaliseAddress(connection->address(), address)) return std::string();
    return fmt::format("{}:{}:{}", connection->host(), connection->port(), address);
}

bool NetworkRequest::AddDnsEntry(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection)
{
    const std::string entry = DnsEntry(connection);
    // Having nothing to pin counts as success; false is left for a pin that was wanted and could
    // not be set.
    if (entry.empty()) return true;
    return handle.setResolve(entry);
}

bool NetworkRequest::ApplyTransportSetup(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection)
{
    // Without this libcurl may use signals for its timeouts, which does not work in a process with
    // several threads. In the lines below the call stands left of "&& ok", so every option is
    // still tried after one has failed and the failure is kept.
    bool ok = handle.setOption(CURLOPT_NOSIGNAL, 1L);
    // Only http and https, on the first request and on any redirect libcurl
    // might be asked to follow; a handle that cannot be held to that is not
    // used at all.
    ok = handle.setOption(CURLOPT_PROTOCOLS_STR, RedirectPolicy::kProtocols) && ok;
    ok = handle.setOption(CURLOPT_REDIR_PROTOCOLS_STR, RedirectPolicy::kProtocols) && ok;
    const std::string certPath = GetCertPath();
    // With no path set, libcurl keeps its own default certificates.
    if (!certPath.empty()) ok = handle.setOption(CURLOPT_CAINFO, certPath.c_str()) && ok;
    return AddDnsEntry(handle, connection) && ok;
}

// Builds a configured handle without starting anything. On failure the handle returned is one
// whose ok() is false, so callers test that and get no exception or partly configured request.
// Options whose result goes into ok are required; the others only tune the transfer and may fail
// unnoticed.
CurlEasy NetworkRequest::CreateHandle(const std::shared_ptr<NetworkConnection>& connection, const std::string& url,
                                      const std::string& method, const Headers& headers, uint64_t rangeStart,
                                      const std::string& body)
{
    GlobalInit();
    CurlEasy handle = CurlEasy::Make();
    if (!handle.ok()) return handle;

    bool ok = true;
    if (method == "POST")
    {
        ok = handle.setOption(CURLOPT_POST, 1L) && ok;
    }
    else if (method == "HEAD")
    {
        // A custom "HEAD" would still wait for a body that never comes.
        ok = handle.setOption(CURLOPT_NOBODY, 1L) && ok;
    }
    else if (method != "GET")
    {
        // This changes only the method word. For a PUT with a body, the post fields set below make
        // libcurl send the body and this word replaces POST in the request line.
        ok = handle.setOption(CURLOPT_CUSTOMREQUEST, method.c_str()) && ok;
    }
    // A body goes out with every method that carries one; dropping it would
    // report the server's answer to an empty request as success.
    if (method == "POST" || (!body.empty() && method != "GET" && method != "HEAD"))
    {
        if (!body.empty())
        {
            // The size has to come before the copy: libcurl then copies exactly that many bytes,
            // zero bytes included, where it would otherwise stop at the first zero. As the data is
            // copied, the caller's string need not outlive this call.
            ok = handle.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) && ok;
            ok = handle.setOption(CURLOPT_COPYPOSTFIELDS, body.c_str()) && ok;
        }
        else
        {
            ok = handle.setOption(CURLOPT_POSTFIELDS, "") && ok;
        }
    }

    ok = handle.setOption(CURLOPT_URL, url.c_str()) && ok;
    handle.setOption(CURLOPT_USERAGENT, "VANTIC/2.1");
    handle.setOption(CURLOPT_BUFFERSIZE, kCurlBufferSize);
    // Together with the next line this ends a transfer that stays below 1024 bytes per second for
    // 30 seconds, so a stalled server cannot hold a request for ever.
    handle.setOption(CURLOPT_LOW_SPEED_TIME, 30L);
    handle.setOption(CURLOPT_LOW_SPEED_LIMIT, 1024L);
    handle.setOption(CURLOPT_CONNECTTIMEOUT, 20L);
    // Makes a status of 400 or above end the transfer as CURLE_HTTP_RETURNED_ERROR, the case
    // process() turns back into the status. The error page is then not delivered as body.
    ok = handle.setOption(CURLOPT_FAILONERROR, 1L) && ok;
    handle.setOption(CURLOPT_ACCEPT_ENCODING, "");
    ok = ApplyTransportSetup(handle, connection) && ok;

    Headers lines = headers;
    // An offset of 0 asks for the whole resource with no range. An offset of 1000 sends "1000-",
    // from byte 1000 to the end.
    if (rangeStart != 0)
    {
        const std::string range = fmt::format("{}-", rangeStart);
        ok = handle.setOption(CURLOPT_RANGE, range.c_str()) && ok;
        lines.emplace_back("X-Orvo-Indeterminate-Ranges", "1");
    }
    ok = handle.setHeaders(lines) && ok;
    // A request that would go out other than asked is not made at all.
    if (!ok) return CurlEasy();
    return handle;
}

NetworkRequest::NetworkRequest(std::shared_ptr<NetworkConnection> connection, const std::string& url,
                               uint64_t rangeStart, uint64_t bufferSize, const Headers& headers, bool growable,
                               const std::string& method, const std::string& body)
    : m_url(url), m_method(method), m_body(body), m_rangeStart(rangeStart),
      m_buffer(std::make_shared<RingBuffer>(static_cast<size_t>(bufferSize))), m_growable(growable)
{
    // Nothing is thrown when the setup below fails: m_handle stays empty and the first process()
    // reports -100.
    GlobalInit();
    m_multi.reset(curl_multi_init());
    create(connection, headers);
}

NetworkRequest::~NetworkRequest()
{
    // The easy handle must leave the multi handle before that is destroyed. The ring goes last
    // because the write callback uses it for as long as a transfer exists.
    releaseHandle();
    m_multi.reset();
    m_buffer.reset();
}

void NetworkRequest::releaseHandle()
{
    // libcurl requires an easy handle to be taken out of its multi handle before it is cleaned up,
    // so the assignment below has to come second.
    if (m_handle.ok() && m_multi) curl_multi_remove_handle(m_multi.get(), m_handle.get());
    m_handle = CurlEasy();
}

void NetworkRequest::create(const std::shared_ptr<NetworkConnection>& connection, const Headers& headers)
{
    m_buffer->clear(static_cast<size_t>(m_rangeStart));
    releaseHandle();
    m_pausedBytes = 0;

    // The callbacks set below receive this object's address, so the request must not move in
    // memory while the handle lives.
    CurlEasy handle = CreateHandle(connection, m_url, m_method, headers, m_rangeStart, m_body);
    const bool ok = handle.ok() && handle.setOption(CURLOPT_WRITEFUNCTION, &NetworkRequest::HandleCurlData) &&
                    handle.setOption(CURLOPT_WRITEDATA, this) &&
                    handle.setOption(CURLOPT_HEADERFUNCTION, &NetworkRequest::HandleCurlHeader) &&
                    handle.setOption(CURLOPT_HEADERDATA, this);
    if (!ok || !m_multi || curl_multi_add_handle(m_multi.get(), handle.get()) != CURLM_OK)
    {
        VLOG(LogLevel::Error, "Network: Failure creating network handle for %s.", m_url);
        return;
    }
    // Stored only once the multi handle has accepted it. On the failure path above m_handle stays
    // empty, and releaseHandle() never removes a handle that was not added.
    m_handle = std::move(handle);
}

// Performs one step of the transfer and returns true while the owner should call again. False
// means it is over, well or badly, and m_responseCode tells which. A step may block for a short
// time in the waits at its end.
bool NetworkRequest::process()
{
    if (!m_handle.ok() || !m_multi)
    {
        // A code that is already known is kept; only a request that never got one is marked as
        // failed here.
        if (m_responseCode == 0) m_responseCode = -100;
        return false;
    }
    // Held back until the owner has drained the ring: resuming sooner would
    // only have libcurl offer the held chunk again and pause once more.
    if (!m_growable && m_buffer->freeSize() < roomNeeded()) return true;

    // Set again on each step that pumps, so a new limit takes effect during a transfer. A negative
    // value leaves the option as it was.
    if (m_speedLimit >= 0) m_handle.setOption(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(m_speedLimit));
    // Cleared before the transfer is resumed, because curl_easy_pause() may itself call the write
    // callback. If that pauses again, it records the chunk's size here, and clearing afterwards
    // would lose it.
    m_pausedBytes = 0;
    curl_easy_pause(m_handle.get(), CURLPAUSE_CONT);

    int running = 0;
    const CURLMcode result = curl_multi_perform(m_multi.get(), &running);
    if (result == CURLM_CALL_MULTI_PERFORM) return true;
    if (result != CURLM_OK)
    {
        VLOG(LogLevel::Error, "Cache: Error doing multi perform (%d)", static_cast<int>(result));
        m_responseCode = -100;
        return false;
    }

    int pending = 0;
    // Failures are taken from the message queue before the running count is looked at, so the
    // final code is in place when false is returned. A transfer that ended well is skipped and
    // keeps the status noted by the header callback.
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &pending))
    {
        if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK) continue;
        if (message->data.result == CURLE_HTTP_RETURNED_ERROR)
        {
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            m_responseCode = static_cast<int>(status);
        }
        else
        {
            // Overwrites even a 200 seen earlier, so a body that breaks off does not pass for a
            // success. A timeout, CURLE_OPERATION_TIMEDOUT (28), becomes -28.
            m_responseCode = -static_cast<int>(message->data.result);
        }
    }

    if (running == 0) return false;
    // A paused transfer has nothing to wait for: only the owner draining
    // the ring lets it go on, so the step returns to the owner at once.
    if (m_pausedBytes > 0) return true;

    // The wait may return at once when libcurl has no socket to watch, for example during name
    // resolution. After some activity, the first empty wait counts 1 and loops again; the second
    // counts 2 and sleeps, which keeps the owner's loop from spinning.
    int activity = 0;
    curl_multi_wait(m_multi.get(), nullptr, 0, kWaitTimeoutMs, &activity);
    if (activity > 0)
    {
        m_idleWaits = 0;
    }
    else if (++m_idleWaits >= 2)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitTimeoutMs));
    }
    return true;
}

bool NetworkRequest::heldBack() const
{
    // The same test that makes process() return without pumping, so an owner can tell a full ring
    // from a slow server. A growable ring is never held back.
    return !m_growable && m_buffer->freeSize() < roomNeeded();
}

size_t NetworkRequest::roomNeeded() const
{
    // A paused chunk is offered again whole, so it needs its full size: 20000 paused bytes need
    // 20000 free, while 5000 still need 16384.
    return std::max(kMinFreeToPump, m_pausedBytes);
}

void NetworkRequest::waitForRoom(std::chrono::milliseconds timeout) const
{
    if (m_growable || !m_buffer) return;
    const size_t needed = roomNeeded();
    if (m_buffer->freeSize() >= needed) return;
    // The result of the wait is not passed on. After a timeout there may still be too little room,
    // and process() checks again for itself.
    m_buffer->waitForFree(needed, timeout);
}

void NetworkRequest::setTransferSpeedLimit(int megabitsPerSecond)
{
    // In 64 bits: every int the host may give fits once multiplied.
    m_speedLimit = static_cast<int64_t>(megabitsPerSecond) * 125000;
}

std::string NetworkRequest::redirectUrl() const
{
    if (!m_handle.ok()) return std::string();
    char* target = nullptr;
    if (curl_easy_getinfo(m_handle.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return std::string();
    // libcurl owns the text behind the pointer, so it is copied into the returned string while the
    // handle still exists.
    return target;
}

uint64_t NetworkRequest::transferSpeed() const
{
    if (!m_handle.ok()) return 0;
    curl_off_t speed = 0;
    // libcurl gives an average in bytes per second. A failed query reads as 0, the same as no
    // transfer.
    if (curl_easy_getinfo(m_handle.get(), CURLINFO_SPEED_DOWNLOAD_T, &speed) != CURLE_OK || speed < 0) return 0;
    return static_cast<uint64_t>(speed);
}

// Called by libcurl for each line of the head, the status line and the closing blank line
// included; the text has no terminating zero. Facts are gathered line by line and judged at the
// blank line. Returning anything but the full length makes libcurl abort.
size_t NetworkRequest::HandleCurlHeader(char* buffer, size_t size, size_t count, void* userData)
{
    auto* request = static_cast<NetworkRequest*>(userData);
    const size_t length = size * count;
    CURL* handle = request->m_handle.get();
    if (request->m_responseCode == 0)
    {
        long status = 0;
        // An interim answer (100 Continue) is not the response.
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200)
        {
            if (request->m_logResponse)
                VLOG(LogLevel::Info, "Cache: HTTP response code was %d.", static_cast<int>(status));
            request->m_responseCode = static_cast<int>(status);
        }
    }
    // A redirect's length belongs to its own small body, so it is not taken. -1 means that the
    // server named no length.
    if (!request->redirected() && request->m_totalSize == 0)
    {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced != -1)
        {
            if (request->m_logResponse)
                VLOG(LogLevel::Info, "Cache: HTTP response total size was %d.", static_cast<int64_t>(announced));
            // The total counts from the asked offset. When a server ignores the range and
            // announces 5000 bytes for a request from 1000, 4000 are left; a 206 announces only
            // its part and needs no change.
            uint64_t total = static_cast<uint64_t>(announced);
            if (request->m_rangeStart != 0 && request->m_responseCode != 206)
                total = total > request->m_rangeStart ? total - request->m_rangeStart : 0;
            request->m_totalSize = total;
        }
    }
    // All three parsers see every line and leave their output alone unless it is a Content-Range
    // line they accept, so the last accepted line counts. The limits to INT64_MAX below are there
    // because the fields are signed and use negative values for unknown.
    uint64_t first = 0;
    if (ParseContentRangeFirst(buffer, length, first)) request->m_rangeFirst = static_cast<int64_t>(first);
    uint64_t complete = 0;
    if (ParseContentRangeComplete(buffer, length, complete) && complete <= static_cast<uint64_t>(INT64_MAX))
        request->m_completeLength = static_cast<int64_t>(complete);
    ContentRange range;
    if (ParseContentRange(buffer, length, range) && range.last <= static_cast<uint64_t>(INT64_MAX))
        request->m_rangeLast = static_cast<int64_t>(range.last);
    // The blank line that ends a head arrives as CR LF or a single LF.
    const bool headEnd = length <= 2 && length > 0 && (buffer[0] == '\r' || buffer[0] == '\n');
    // Has to run before checkMediaAnswer(), which relies on the m_rangeMismatch flag set there.
    if (headEnd && request->m_responseCode == 206 && request->m_rangeStart != 0) request->checkPartialAnswer();
    if (headEnd && request->m_responseCode >= 200 && request->m_responseCode <= 299 && !request->m_headersDone)
    {
        if (request->m_mediaRequest && !request->checkMediaAnswer())
        {
            // Ended here, before any of the body is read.
            request->m_refused = true;
            // The 0 returned next is shorter than the line, so libcurl fails the transfer and
            // process() replaces the 2xx status with a negative code.
            request->m_totalSize = 0;
            return 0;
        }
        request->m_headersDone = true;
    }
    return length;
}

// Decides from the head alone whether a 2xx answer can be the media that was asked for, and
// records the full length of the resource. False makes the header callback end the transfer.
bool NetworkRequest::checkMediaAnswer()
{
    CURL* handle = m_handle.get();
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type && IsPageType(type))
    {
        VLOG(LogLevel::Error, "Cache: The answer for %s is a page (%s), not the media; refusing it.", m_url,
             std::string(type));
        return false;
    }
    curl_off_t announced = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
    if (m_responseCode == 206)
    {
        // A request from offset 0 does not go through checkPartialAnswer(), so the last test is
        // what refuses a 206 that starts later than asked in that case.
        if (m_rangeFirst < 0 || m_rangeLast < 0 || m_rangeMismatch ||
            static_cast<uint64_t>(m_rangeFirst) > m_rangeStart)
        {
            VLOG(LogLevel::Error, "Cache: Partial answer for %s does not prove the range it holds; refusing it.", m_url);
            return false;
        }
        // Both ends are included: bytes 1000-4999 are 4000 bytes, and an announced length has to
        // agree.
        const uint64_t span = static_cast<uint64_t>(m_rangeLast - m_rangeFirst) + 1;
        if (announced >= 0 && static_cast<uint64_t>(announced) != span)
        {
            VLOG(LogLevel::Error,
                 "Cache: Partial answer for %s says bytes %zu-%zu but holds %zu bytes; refusing it.", m_url,
                 static_cast<uint64_t>(m_rangeFirst), static_cast<uint64_t>(m_rangeLast),
                 static_cast<uint64_t>(announced));
            return false;
        }
        // Positions count from 0, so in a resource of 5000 bytes the last may be 4999 at most. A
        // length given as "*" is negative here and skips the test.
        if (m_completeLength >= 0 && static_cast<uint64_t>(m_rangeLast) >= static_cast<uint64_t>(m_completeLength))
        {
            VLOG(LogLevel::Error, "Cache: Partial answer for %s ends past the length it names; refusing it.", m_url);
            return false;
        }
        // 0 stands for an unknown length, which the comparison below leaves out.
        m_resourceLength = m_completeLength >= 0 ? static_cast<uint64_t>(m_completeLength) : 0;
    }
    else if (announced >= 0)
    {
        // Any other 2xx carries the whole resource, wherever it was asked from.
        m_resourceLength = static_cast<uint64_t>(announced);
    }
    // Compared only when both lengths are known. A difference means the answer belongs to another
    // resource, or to one that has changed, and its bytes must not be mixed with those already
    // held.
    if (m_knownLength != 0 && m_resourceLength != 0 && m_resourceLength != m_knownLength)
    {
        VLOG(LogLevel::Error, "Cache: The answer for %s names a resource of %zu bytes where %zu are known; refusing it.",
             m_url, m_resourceLength, m_knownLength);
        return false;
    }
    return true;
}

// Cuts off parameters and surrounding blanks, then compares in lower case: "Text/HTML;
// charset=utf-8" becomes "text/html" and is a page, while "video/mp4" is not. Every text/ type
// counts, plain text included.
bool NetworkRequest::IsPageType(const std::string& contentType)
{
    size_t from = 0;
    while (from < contentType.size() && (contentType[from] == ' ' || contentType[from] == '\t')) ++from;
    size_t to = contentType.find(';', from);
    if (to == std::string::npos) to = contentType.size();
    while (to > from && (contentType[to - 1] == ' ' || contentType[to - 1] == '\t')) --to;
    std::string media = contentType.substr(from, to - from);
    for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return media.rfind("text/", 0) == 0 || media == "application/xhtml+xml";
}

namespace
{
// A "Content-Range: bytes a-b/n" header line as written: the range (none
// for "*") and the complete length (-1 for "*"). False for any other line;
// only the line end may follow the length.
struct ContentRangeFields
{
    bool hasRange = false;
    uint64_t first = 0;
    uint64_t last = 0;
    int64_t complete = -1;
};

bool ScanContentRange(const char* line, size_t length, ContentRangeFields& fields)
{
    static constexpr char kName[] = "content-range:";
    static constexpr char kUnit[] = "bytes";
    size_t at = 0;
    // Only the line is put into lower case, so the words passed in must already be lower case.
    auto matchWord = [&](const char* word, size_t count) {
        for (size_t i = 0; i < count; ++i, ++at)
            if (at >= length || std::tolower(static_cast<unsigned char>(line[at])) != word[i]) return false;
        return true;
    };
    auto skipSpaces = [&] {
        const size_t from = at;
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        return at != from;
    };
    auto digits = [&](uint64_t& value) {
        const size_t from = at;
        uint64_t number = 0;
        for (; at < length && line[at] >= '0' && line[at] <= '9'; ++at)
        {
            const uint64_t digit = static_cast<uint64_t>(line[at] - '0');
            // Tests before multiplying, so the number cannot wrap. After 1844674407370955161 a
            // digit 5 still fits and gives UINT64_MAX; a 6 is refused.
            if (number > (UINT64_MAX - digit) / 10) return false;
            number = number * 10 + digit;
        }
        value = number;
        return at != from;
    };
    if (!matchWord(kName, sizeof(kName) - 1)) return false;
    skipSpaces();
    // Blanks after the colon are optional, but at least one must separate the unit from the range.
    if (!matchWord(kUnit, sizeof(kUnit) - 1) || !skipSpaces()) return false;
    ContentRangeFields parsed;
    if (at < length && line[at] == '*')
        ++at;
    else if (!digits(parsed.first) || at >= length || line[at++] != '-' || !digits(parsed.last))
        return false;
    else
        parsed.hasRange = true;
    if (at >= length || line[at++] != '/') return false;
    if (at < length && line[at] == '*')
    {
        ++at;
    }
    else
    {
        uint64_t complete = 0;
        if (!digits(complete) || complete > static_cast<uint64_t>(INT64_MAX)) return false;
        parsed.complete = static_cast<int64_t>(complete);
    }
    while (at < length && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n')) ++at;
    if (at != length) return false;
    // The caller's fields are written only when the whole line has matched, so a half-read line
    // changes nothing.
    fields = parsed;
    return true;
}
} // namespace

bool NetworkRequest::ParseContentRange(const char* line, size_t length, ContentRange& range)
{
    ContentRangeFields fields;
    // A line without a range, or one that ends before it starts, is refused and leaves the output
    // untouched. The complete length may still be -1.
    if (!ScanContentRange(line, length, fields) || !fields.hasRange || fields.last < fields.first) return false;
    range.first = fields.first;
    range.last = fields.last;
    range.complete = fields.complete;
    return true;
}

// Reads only as far as the dash after the first number. A line with a damaged end therefore still
// tells where the answer starts: "bytes 500-" gives 500 here, while ParseContentRange() refuses
// it.
bool NetworkRequest::ParseContentRangeFirst(const char* line, size_t length, uint64_t& first)
{
    static constexpr char kName[] = "content-range:";
    constexpr size_t kNameLength = sizeof(kName) - 1;
    if (length < kNameLength) return false;
    for (size_t i = 0; i < kNameLength; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
    size_t at = kNameLength;
    auto skipSpaces = [&] {
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    skipSpaces();
    static constexpr char kUnit[] = "bytes";
    for (size_t i = 0; i < sizeof(kUnit) - 1; ++i, ++at)
        if (at >= length || std::tolower(static_cast<unsigned char>(line[at])) != kUnit[i]) return false;
    const size_t unitEnd = at;
    skipSpaces();
    // No blank after the unit means another word, so the line is not taken.
    if (at == unitEnd) return false;
    uint64_t value = 0;
    const size_t digitsFrom = at;
    for (; at < length && line[at] >= '0' && line[at] <= '9'; ++at)
    {
        const uint64_t digit = static_cast<uint64_t>(line[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (at == digitsFrom || at >= length || line[at] != '-') return false;
    first = value;
    return true;
}

bool NetworkRequest::ParseContentRangeComplete(const char* line, size_t length, uint64_t& complete)
{
    ContentRangeFields fields;
    if (!ScanContentRange(line, length, fields) || fields.complete < 0) return false;
    complete = static_cast<uint64_t>(fields.complete);
    return true;
}

void NetworkRequest::checkPartialAnswer()
{
    // A 206 must answer the range asked for: one that starts earlier is
    // taken from the asked offset on; one that starts later, or says
    // nothing of where it starts, ends the transfer as failed.
    const int64_t first = m_rangeFirst;
    if (first >= 0 && static_cast<uint64_t>(first) == m_rangeStart) return;
    if (first >= 0 && static_cast<uint64_t>(first) < m_rangeStart)
    {
        // Asked from 1000 and answered from 600, the first 400 bytes are dropped, and an announced
        // total of 4400 becomes 4000. An unknown total of 0 stays 0.
        const uint64_t skip = m_rangeStart - static_cast<uint64_t>(first);
        VLOG(LogLevel::Warning, "Cache: Partial answer starts at %zu instead of %zu, tossing %zu bytes.",
             static_cast<uint64_t>(first), m_rangeStart, skip);
        m_discardRemaining = static_cast<int64_t>(skip);
        m_totalSize = m_totalSize > skip ? m_totalSize - skip : 0;
        return;
    }
    VLOG(LogLevel::Error, "Cache: Partial answer does not start at the asked offset %zu (starts at %d), failing it.",
         m_rangeStart, first);
    // HandleCurlData() takes no bytes once this is set, which ends the transfer at its first
    // chunk.
    m_rangeMismatch = true;
}

// Called by libcurl with each piece of the body. Returning the full length accepts the chunk, the
// pause value leaves all of it with libcurl to be offered again, and any smaller count ends the
// transfer with an error.
size_t NetworkRequest::HandleCurlData(char* buffer, size_t size, size_t count, void* userData)
{
    auto* request = static_cast<NetworkRequest*>(userData);
    RingBuffer& ring = *request->m_buffer;
    const size_t length = size * count;
    if (request->m_rangeMismatch) return 0; // a wrong range is never taken
    // The common chunk of a streaming body: a fixed ring and nothing (more)
    // to drop. The ring takes it whole in one locked step, or the transfer
    // pauses with it; the consumer on another thread contends for that one
    // lock only.
    const bool dropping = request->m_discardRemaining > 0 ||
                          (request->m_discardRemaining == -1 && request->m_rangeStart != 0 &&
                           request->m_responseCode != 206);
    if (!request->m_growable && !dropping)
    {
        if (!ring.write(buffer, length))
        {
            // Remembered so that roomNeeded() asks for space for this whole chunk before process()
            // resumes.
            request->m_pausedBytes = length;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (request->m_totalSize == 0 && !request->m_sizeMissing)
        {
            VLOG(LogLevel::Info, "Cache: HTTP response did not have a size.");
            request->m_sizeMissing = true;
        }
        request->m_bodyBytes += length;
        return length;
    }
    // The pause has to come before any byte is dropped. The whole chunk is offered again later,
    // and bytes counted as dropped now would be counted twice.
    if (!request->m_growable && ring.freeSize() < length)
    {
        request->m_pausedBytes = length;
        return CURL_WRITEFUNC_PAUSE;
    }

    if (request->m_totalSize == 0 && !request->m_sizeMissing)
    {
        VLOG(LogLevel::Info, "Cache: HTTP response did not have a size.");
        request->m_sizeMissing = true;
    }
    if (request->m_responseCode != 206 && request->m_rangeStart != 0 && request->m_discardRemaining == -1)
    {
        VLOG(LogLevel::Info, "Cache: We're gonna have to toss %zu bytes, because this server can walk but it can't seek.",
             request->m_rangeStart);
        // -1 means that no drop has been decided. The count ends at 0, not at -1, so the drop is
        // not started a second time and later chunks take the short path above.
        request->m_discardRemaining = static_cast<int64_t>(request->m_rangeStart);
    }

    size_t dropped = 0;
    if (request->m_discardRemaining != -1)
    {
        // With 1000 bytes to drop and chunks of 600, the first is dropped whole and leaves 400;
        // the second loses 400 and its last 200 go into the ring.
        dropped = std::min(static_cast<size_t>(request->m_discardRemaining), length);
        request->m_discardRemaining -= static_cast<int64_t>(dropped);
    }
    const size_t rest = length - dropped;

    // Checked before growing, so a server that sends without end cannot use up memory. Dropped
    // bytes are not held and do not count.
    if (request->m_growable && ring.dataSize() + rest > kMaxBodyInMemory)
    {
        VLOG(LogLevel::Error, "Network: The answer for %s is larger than %zu bytes, giving up.", request->m_url,
             kMaxBodyInMemory);
        return 0; // libcurl ends the transfer with a write error
    }
    if (request->m_growable && ring.freeSize() < rest)
    {
        // Room for everything held plus the whole chunk, at least doubling.
        const size_t capacity =
            std::min(std::max(ring.maxDataSize() * 2, ring.dataSize() + rest), kMaxBodyInMemory);
        // A ring of 65536 that holds 60000 and gets 16384 more grows to 131072, not to 76384,
        // which keeps resizes rare. The cap cannot cut below the need, as anything larger was
        // refused above.
        ring.resize(capacity);
        VLOG(LogLevel::Debug, "Cache: Resizing data buffer, now %d bytes (%d free).", ring.maxDataSize(),
             ring.freeSize());
    }

    const size_t toWrite = std::min(rest, ring.freeSize());
    // A write that fails counts as 0, so the returned sum falls short of the chunk and libcurl
    // ends the transfer.
    const size_t written = toWrite > 0 && ring.write(buffer + dropped, toWrite) ? toWrite : 0;
    if (dropped > 0)
        VLOG(LogLevel::Info, "Cache: Discarded %zu bytes, %zu left to discard, returning %zu of requested %zu.",
             dropped, request->m_discardRemaining, dropped + written, length);
    // Dropped bytes count here too: this is what was received, not what reached the ring.
    request->m_bodyBytes += dropped + written;
    return dropped + written;
}

// Runs the transfer to its end on the calling thread. Nothing reads the ring meanwhile, so it has
// to be growable: a fixed one that filled up would keep process() returning true.
bool NetworkRequest::fetchData(std::string& output)
{
    while (process())
    {
    }
    const size_t received = m_buffer->dataSize();
    output.assign(received, '\0');
    if (received > 0 && !m_buffer->read(output.data(), received)) output.clear();
    // Only a 2xx status is a success; a redirect status, a negative code and -100 all end in the
    // failure path.
    if (m_responseCode >= 200 && m_responseCode <= 299) return true;
    VLOG(LogLevel::Error, "Network: Failed request for %s with response code %d and %d bytes.", m_url, m_responseCode,
         received);
    // What a failed transfer left behind is not the document.
    output.clear();
    return false;
}

std::string NetworkRequest::BuildUrl(const std::shared_ptr<MediaSource>& source,
                                     const std::shared_ptr<NetworkConnection>& connection, const std::string& path)
{
    // The parts are joined as they are, with no slash added, so one of them has to bring it.
    // Without a connection the path alone is the URL.
    return (connection ? connection->uri : std::string()) + path;
}

// Fetches a document from the first connection and, if that fails, from one found by testing them
// all. The result is empty when there is no source, no connection or no successful answer.
std::string NetworkRequest::Fetch(const std::shared_ptr<PlayerInfo>& playerInfo,
                                  const std::shared_ptr<MediaSource>& source, const std::string& path,
                                  bool acceptJson)
{
    std::string result;
    if (!source || source->connections.empty()) return result;

    Headers headers;
    if (acceptJson) headers.emplace_back("Accept", "application/json");
    std::map<std::string, std::string> args;
    if (playerInfo) playerInfo->setHeaders(args);
    // Set after setHeaders(), so the source's token replaces an entry of the same name. These
    // arguments go into the URL, not into the header lines.
    if (!source->token.empty()) args["X-Orvo-Token"] = source->token;
    const std::string pathWithArgs = Utils::AddArgsToUrl(path, args);

    // Each attempt uses a request of its own, and fetchData() empties the result on failure, so
    // nothing of a failed first answer gets into the second. The URL is handed back for the log
    // line below.
    auto attempt = [&](const std::shared_ptr<NetworkConnection>& connection, std::string& url) {
        url = BuildUrl(source, connection, pathWithArgs);
        NetworkRequest request(connection, url, 0, kFetchBufferSize, headers, true, "GET");
        return request.fetchData(result);
    };

    std::string url;
    if (attempt(source->connections.front(), url)) return result;
    // With a single connection a test could only offer the one that has just failed.
    if (source->connections.size() <= 1) return result;

    auto tester = std::make_shared<ConnectionTester>(source->connections, pathWithArgs);
    tester->run();
    const auto found = tester->waitForCompletion();
    // The tester is let go before the second attempt, which may take long and no longer needs it.
    tester.reset();
    if (!found) return result;
    if (!attempt(found, url))
        VLOG(LogLevel::Error, "Network: Failed request for %s after connection test (%d connections), giving up.", url,
             source->connections.size());
    return result;
}

bool NetworkRequest::Fetch(const std::string& base, const std::string& path, const std::string& method,
                           const std::map<std::string, std::string>& headerMap, const std::string& body,
                           std::string& output, int& responseCode)
{
    // The base goes through NetworkConnection so that a host name with an encoded address is
    // pinned here as well.
    auto connection = std::make_shared<NetworkConnection>(base, true, false);
    Headers headers(headerMap.begin(), headerMap.end());
    NetworkRequest request(connection, base + path, 0, kGeneralFetchBufferSize, headers, true, method, body);
    // Takes effect in time because the constructor transfers nothing; the first header line
    // arrives during fetchData().
    request.m_logResponse = false;
    const bool ok = request.fetchData(output);
    // Filled in on failure too, so the caller can tell an HTTP status such as 404 from a negative
    // transport error.
    responseCode = request.m_responseCode;
    return ok;
}

/*
 * Runs one HTTP request for a host that wants callbacks, from the easy handle to a single
 * completion call. libcurl's header and data callbacks feed the object, which sends the body to
 * memory, to a temporary file or to an event-stream parser. Redirects are not left to libcurl: the
 * end of a response head marks one as pending, its body is dropped, and followRedirect rebuilds
 * the handle for the next hop. setCompletionCode must record the outcome before complete runs,
 * because complete judges by it whether an output file is kept and which code is reported.
 */
#include "NetworkRequestContext.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "FileUtils.h"
#include "Logger.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "RedirectPolicy.h"
#include "RingBuffer.h"

namespace
{
// Starting size of the body ring when no usable length was announced before the first data
// arrived.
constexpr size_t kInitialBodySize = 16384;
// An announced length sizes the body up front only up to this; a larger
// body grows as it arrives, so a false length cannot demand the memory.
constexpr int64_t kMaxPresizedBody = 8 * 1024 * 1024;
// Least time between two progress calls; chunks that arrive sooner are counted without a call, so
// the last chunk may go unreported.
constexpr auto kProgressInterval = std::chrono::milliseconds(249);

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string bodyText(RingBuffer& buffer)
{
    std::string body(buffer.dataSize(), '\0');
    if (!body.empty()) buffer.read(body.data(), body.size());
    return body;
}
} // namespace

NetworkRequestContext::NetworkRequestContext(int id, const std::string& verb, const std::string& uri,
                                             const Headers& headers, uint64_t rangeStart, const std::string& data,
                                             int timeoutMs, const std::string& dataFile)
    : m_id(id), m_verb(verb), m_uri(uri), m_headers(headers), m_rangeStart(rangeStart), m_data(data),
      m_timeoutMs(timeoutMs), m_started(std::chrono::steady_clock::now())
{
    if (logged())
        VLOG(LogLevel::Debug, "Networking: Create request %d: (%s %s) network type %d.", id, verb, uri,
             NetworkRequest::networkType.load());
    // The file's content replaces the data text only if it was read and is not empty; an empty
    // file is logged as a failure and the text is sent instead.
    if (!dataFile.empty())
    {
        std::string content;
        bool read = false;
        try
        {
            read = FileUtils::ReadWholeFile(dataFile, content);
        }
        catch (const std::exception&)
        {
            // Whatever the path names, a read that fails leaves the data text.
            read = false;
        }
        if (read && !content.empty())
        {
            m_data = std::move(content);
            VLOG(LogLevel::Debug, "Networking: Sending %d bytes of data we read from file '%s'.", m_data.size(),
                 dataFile);
        }
        else
        {
            VLOG(LogLevel::Error, "Networking: Unable to read data file '%s'.", dataFile);
        }
    }
    // Must come last, since the handle is configured from m_data, which the file above may just
    // have replaced.
    buildHandle();
}

NetworkRequestContext::~NetworkRequestContext() = default;

// Keeps the frequent timeline polls out of the create and complete log lines; errors and redirects
// of such requests are still logged.
bool NetworkRequestContext::logged() const
{
    return m_uri.find("/player/timeline/poll") == std::string::npos;
}

// Used for the first request and again for every redirect hop, so any option that must outlast a
// redirect has to be set here, as the low-speed setting of event streams is. The handle carries
// this object's address as callback data, so the object must not move while a transfer runs. The
// connect timeout is in whole seconds: 2500 ms becomes 2. With CURLOPT_FAILONERROR off, the body
// of a 4xx or 5xx answer still arrives and can be handed to the host.
bool NetworkRequestContext::buildHandle()
{
    m_handle = CurlEasy();
    auto connection = std::make_shared<NetworkConnection>(m_uri, false, false);
    CurlEasy handle = NetworkRequest::CreateHandle(connection, m_uri, m_verb, m_headers, m_rangeStart, m_data);
    // Redirects are followed here, hop by hop (followRedirect), so that the
    // host's own headers stay with the origin they were meant for.
    const bool ok = handle.ok() && handle.setOption(CURLOPT_WRITEFUNCTION, &NetworkRequestContext::HandleCurlData) &&
                    handle.setOption(CURLOPT_WRITEDATA, this) &&
                    handle.setOption(CURLOPT_HEADERFUNCTION, &NetworkRequestContext::HandleCurlHeader) &&
                    handle.setOption(CURLOPT_HEADERDATA, this) &&
                    handle.setOption(CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_timeoutMs / 1000)) &&
                    handle.setOption(CURLOPT_FOLLOWLOCATION, 0L) && handle.setOption(CURLOPT_PRIVATE, this) &&
                    handle.setOption(CURLOPT_FAILONERROR, 0L) &&
                    (!m_eventSource || handle.setOption(CURLOPT_LOW_SPEED_TIME, 0L));
    if (!ok)
    {
        VLOG(LogLevel::Error, "Networking: Failure creating network handle for request %d.", m_id);
        return false;
    }
    // Stored only once every option was accepted; after a failure m_handle stays the default one
    // assigned at the top.
    m_handle = std::move(handle);
    return true;
}

// Data is written beside the target under a name holding the request id, so "a/b.mp4" for request
// 7 becomes "a/b.mp4-downloading-7", and the target appears only after success. On failure
// m_outputFile stays set, so the body does not fall back to memory and complete reports a file
// error. An empty path changes nothing and leaves the body in memory.
bool NetworkRequestContext::setOutputFile(const std::string& path)
{
    if (path.empty()) return false;
    m_outputFile = path;
    m_tempFile = path + "-downloading-" + std::to_string(m_id);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    bool directory = true;
    if (!parent.empty() && !FileUtils::CreateDirectories(parent))
    {
        VLOG(LogLevel::Error, "Networking: Unable to create directory %s", parent.string());
        directory = false;
    }
    if (directory) m_file.reset(FileUtils::SafeOpen(m_tempFile, "wb"));
    if (!m_file)
    {
        VLOG(LogLevel::Error, "Networking: Unable to create output file %s", m_tempFile);
        m_writeError = true;
    }
    return m_file != nullptr;
}

void NetworkRequestContext::setProgressCallbacks(bool enabled)
{
    m_progressEnabled = enabled;
}

void NetworkRequestContext::setEventSourceCallbacks(bool enabled)
{
    // The flag is kept as well as applied, because buildHandle reads it when a redirect makes a
    // new handle.
    m_eventSource = enabled;
    // A quiet event stream is not a stalled download.
    if (enabled && m_handle.ok()) m_handle.setOption(CURLOPT_LOW_SPEED_TIME, 0L);
}

void NetworkRequestContext::setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
                                              NetworkEventSourceCallback event, void* userData)
{
    m_progressCallback = progress;
    m_completionCallback = completion;
    m_eventCallback = event;
    m_userData = userData;
}

size_t NetworkRequestContext::HandleCurlHeader(char* buffer, size_t size, size_t count, void* userData)
{
    return static_cast<NetworkRequestContext*>(userData)->handleCurlHeader(buffer, size * count);
}

// libcurl passes one header line per call: the status line, the fields, then an empty line that
// ends the head. Returning anything but the given size would make libcurl abort the transfer.
size_t NetworkRequestContext::handleCurlHeader(const char* buffer, size_t size)
{
    // The buffer is not null-terminated, so the text is built from its length before the line
    // ending is cut off.
    std::string line(buffer, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    long status = 0;
    if (m_headerLines == 0)
    {
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        m_responseCode = static_cast<int>(status);
    }
    else if (line.empty())
    {
        // The end of one response head: the body of a redirect that will be
        // followed is thrown away.
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        // Without a Location field, or with another status such as 304, the answer counts as final
        // and its body is kept.
        m_redirectPending = m_responseHeaders.count("location") &&
                            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    }
    else
    {
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
            size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
            // Names are stored in lower case so that the lookup of "location" works however the
            // server spells it; a repeated field keeps its last value.
            m_responseHeaders[lower(line.substr(0, colon))] = line.substr(start);
        }
    }
    if (m_headerLines > 0)
    {
        // libcurl gives -1 while the length is unknown, which the test for a positive value drops.
        // A 500000-byte answer gets a ring of that size, a 100 MB one starts at 8 MiB and grows in
        // handleCurlData.
        curl_off_t length = 0;
        if (curl_easy_getinfo(m_handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && length != m_contentLength)
        {
            if (m_outputFile.empty() && !m_bodyBuffer)
                m_bodyBuffer = std::make_shared<RingBuffer>(
                    static_cast<size_t>(std::min<int64_t>(length, kMaxPresizedBody)));
            m_contentLength = length;
        }
    }
    ++m_headerLines;
    return size;
}

size_t NetworkRequestContext::HandleCurlData(char* buffer, size_t size, size_t count, void* userData)
{
    return static_cast<NetworkRequestContext*>(userData)->handleCurlData(buffer, size * count);
}

size_t NetworkRequestContext::refuseOversized(const char* what, size_t bound)
{
    VLOG(LogLevel::Error, "Networking: Request %d: the %s is larger than %zu bytes, ending it.", m_id, what, bound);
    // What was held is no answer: the completion carries none of it.
    m_bodyBuffer.reset();
    m_events.clear();
    return 0; // libcurl ends the transfer with a write error
}

// Takes one chunk of body to its destination. Redirect bodies return before the counting at the
// end, so m_bytesReceived and the progress calls cover the final answer only.
size_t NetworkRequestContext::handleCurlData(const char* data, size_t size)
{
    if (m_redirectPending) return size; // the body of a redirect answer
    if (m_eventSource)
    {
        m_events.append(data, size);
        std::string event, text;
        // One chunk may complete several events or none, so the parser is emptied first; the size
        // check after the loop then measures only an unfinished event.
        while (m_events.next(event, text))
        {
            if (m_eventCallback) m_eventCallback(m_userData, m_id, event, text);
            event.clear();
            text.clear();
        }
        if (m_events.pendingSize() > kMaxPendingEvent) return refuseOversized("pending event", kMaxPendingEvent);
    }
    else if (m_outputFile.empty())
    {
        if (!m_bodyBuffer) m_bodyBuffer = std::make_shared<RingBuffer>(kInitialBodySize);
        const size_t held = m_bodyBuffer->dataSize();
        if (held + size > NetworkRequest::kMaxBodyInMemory)
            return refuseOversized("body", NetworkRequest::kMaxBodyInMemory);
        // Growth at least doubles the ring, or adds twice the chunk if that is more: 16384 bytes
        // of capacity and a 20000-byte chunk give 56384. Clamping to the cap is enough, as the
        // check above has already refused any total beyond it.
        if (m_bodyBuffer->freeSize() < size)
        {
            const size_t capacity = m_bodyBuffer->maxDataSize();
            m_bodyBuffer->resize(
                std::min(std::max(capacity * 2, capacity + 2 * size), NetworkRequest::kMaxBodyInMemory));
        }
        m_bodyBuffer->write(data, size);
    }
    else if (m_file)
    {
        // A short write only sets the flag; the transfer runs on, and complete then removes the
        // temporary file and reports a file error.
        if (fwrite(data, 1, size, m_file.get()) != size) m_writeError = true;
    }

    if (m_progressEnabled)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastProgress > kProgressInterval)
        {
            if (m_progressCallback)
                m_progressCallback(m_userData, m_id, m_bytesReceived, static_cast<uint64_t>(m_contentLength));
            m_lastProgress = now;
        }
    }
    m_bytesReceived += size;
    return size;
}

bool NetworkRequestContext::parseEventSourceMessage(std::string& event, std::string& data)
{
    return m_events.next(event, data);
}

// Folds two outcomes into one number: a positive HTTP status, or a negated libcurl code. A write
// error (23) after a 200 gives -23, and a transfer that ended well without any status becomes
// CURLE_GOT_NOTHING, -52.
void NetworkRequestContext::setCompletionCode(CURLcode result)
{
    long status = 0;
    if (m_handle.ok()) curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    m_responseCode = static_cast<int>(status);
    if (m_responseCode != 0 && result == CURLE_OK) return;
    if (result == CURLE_OK) result = CURLE_GOT_NOTHING;
    m_responseCode = -static_cast<int>(result);
    m_errorText = curl_easy_strerror(result);
}

// Prepares the next hop. True means m_handle is a new handle whose transfer is still to be
// started; false means the request is over, with the reason in m_responseCode and m_errorText.
bool NetworkRequestContext::followRedirect()
{
    m_redirectPending = false;
    char* location = nullptr;
    if (m_handle.ok()) curl_easy_getinfo(m_handle.get(), CURLINFO_REDIRECT_URL, &location);
    long status = 0;
    if (m_handle.ok()) curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Copied because libcurl owns the string and buildHandle will replace the handle it belongs
    // to.
    const std::string target = location ? location : "";

    auto refuse = [this](CURLcode code) {
        m_responseCode = -static_cast<int>(code);
        m_errorText = curl_easy_strerror(code);
        return false;
    };
    // Counts before comparing, so exactly kMaxRedirects hops are followed and the next one is
    // refused.
    if (++m_redirects > kMaxRedirects)
    {
        VLOG(LogLevel::Error, "Networking: Request %d redirected more than %d times.", m_id, kMaxRedirects);
        return refuse(CURLE_TOO_MANY_REDIRECTS);
    }
    // Needs m_uri to still be the address that sent the redirect. Headers cleared on this verdict
    // stay gone for all later hops, even one that returns to the first origin.
    const RedirectPolicy::Verdict verdict = RedirectPolicy::Check(m_uri, target);
    if (verdict == RedirectPolicy::Verdict::Refuse)
    {
        VLOG(LogLevel::Error, "Networking: Refusing the redirect of request %d to %s.", m_id, target);
        return refuse(CURLE_UNSUPPORTED_PROTOCOL);
    }
    // The host's headers (tokens among them) were meant for the first
    // origin only.
    if (verdict == RedirectPolicy::Verdict::FollowWithoutCredentials) m_headers.clear();
    // A 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST; 307 and 308
    // repeat the method and data unchanged.
    if ((status == 303 && m_verb != "HEAD") || ((status == 301 || status == 302) && m_verb == "POST"))
    {
        m_verb = "GET";
        m_data.clear();
    }
    VLOG(LogLevel::Debug, "Networking: Request %d redirected (%d) to %s.", m_id, static_cast<int>(status), target);
    m_uri = target;
    // Everything learnt from the redirect answer is reset; m_headerLines at 0 makes the next line
    // count as a status line again. An open output file is kept for the final answer.
    m_responseCode = 0;
    m_contentLength = 0;
    m_responseHeaders.clear();
    m_headerLines = 0;
    m_bodyBuffer.reset();
    m_events.clear();
    if (!buildHandle()) return refuse(CURLE_FAILED_INIT);
    return true;
}

// Only the first call has an effect, and the mark is set before the callback, so a nested call
// returns at once.
void NetworkRequestContext::complete(bool cancelled)
{
    if (m_completed) return;
    m_completed = true;
    const bool hadFile = m_file != nullptr;
    // Closing flushes buffered data, so it can fail even when every write succeeded; it has to
    // happen before the file is moved or removed.
    if (m_file && fclose(m_file.release()) != 0)
    {
        VLOG(LogLevel::Error, "Networking: Unable to finish writing %s", m_tempFile);
        m_writeError = true;
    }
    if (!m_outputFile.empty())
    {
        // Only an uncancelled 2xx answer without write errors reaches the target path; a 404 page
        // written to the temporary file is deleted with it.
        if (m_writeError || m_responseCode < 200 || m_responseCode > 299 || cancelled)
        {
            if (hadFile) FileUtils::Remove(m_tempFile);
            m_bytesReceived = 0;
        }
        else if (!FileUtils::Move(m_tempFile, m_outputFile))
        {
            m_writeError = true;
            VLOG(LogLevel::Error, "Networking: Could not move file from %s to %s", m_tempFile, m_outputFile);
            FileUtils::Remove(m_tempFile);
            m_bytesReceived = 0;
        }
    }
    // Placed after the file handling, so files are settled even without a callback, and a host
    // that is called finds the file already in place.
    if (!m_completionCallback) return;

    // A file error outranks cancellation, which outranks the HTTP or libcurl code.
    const int code = m_writeError ? NetworkResultCode::FileError
                     : cancelled  ? NetworkResultCode::Cancelled
                                  : m_responseCode;
    std::string body;
    if (!cancelled)
    {
        if (m_bodyBuffer && m_bodyBuffer->dataSize() > 0)
            body = bodyText(*m_bodyBuffer);
        else if (code >= 400 && m_events.pendingSize() > 0)
            body = m_events.pendingText(); // the error answer of an event stream
    }
    if (logged())
    {
        const bool wrote = hadFile;
        const uint64_t bytes = wrote ? m_bytesReceived : body.size();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              m_started)
                            .count();
        VLOG(LogLevel::Debug, "Networking: Completed request %d: (%s %s) with code %d (%s %d bytes)%s in %d ms.",
             m_id, m_verb, m_uri, code, wrote ? "wrote" : "have", bytes, cancelled ? " CANCELLED" : "",
             static_cast<int64_t>(ms));
    }
    m_completionCallback(m_userData, m_id, m_responseHeaders, code, m_errorText, body, m_bytesReceived,
                         m_responseType);
}

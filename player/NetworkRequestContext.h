#pragma once

// One HTTP request of the host, run by NetworkRequestManager: the easy handle
// with the engine's set-up, and what the answer brings (headers, the body in
// memory, in a file or as server-sent events). Built on the host's thread,
// then touched only by the "Network Manager" thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CurlEasy.h"
#include "EventStreamParser.h"

class RingBuffer;

// Completion codes besides an HTTP status and minus a libcurl result.
struct NetworkResultCode
{
    static constexpr int NotStarted = 0;
    static constexpr int Cancelled = -10000;
    static constexpr int FileError = -10001;
};

using NetworkResponseHeaders = std::map<std::string, std::string>;
using NetworkProgressCallback = void (*)(void* userData, int id, uint64_t bytesReceived, uint64_t total);
using NetworkCompletionCallback = void (*)(void* userData, int id, const NetworkResponseHeaders& headers, int code,
                                           const std::string& errorText, const std::string& body,
                                           uint64_t bytesReceived, const std::string& responseType);
using NetworkEventSourceCallback = void (*)(void* userData, int id, const std::string& event,
                                            const std::string& data);

class NetworkRequestContext
{
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    static constexpr int kMaxRedirects = 10;
    // The most event-stream text held while its message is not complete;
    // past it the transfer ends with a write error.
    static constexpr size_t kMaxPendingEvent = 8u * 1024 * 1024;

    NetworkRequestContext(int id, const std::string& verb, const std::string& uri, const Headers& headers,
                          uint64_t rangeStart, const std::string& data, int timeoutMs, const std::string& dataFile);
    ~NetworkRequestContext();
    NetworkRequestContext(const NetworkRequestContext&) = delete;
    NetworkRequestContext& operator=(const NetworkRequestContext&) = delete;

    // The body goes to path, written under a temporary name beside it and
    // renamed into place only after a complete 2xx download.
    bool setOutputFile(const std::string& path);
    void setProgressCallbacks(bool enabled);
    void setEventSourceCallbacks(bool enabled);
    void setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
                           NetworkEventSourceCallback event, void* userData);

    // Fixes the completion code from libcurl's result of the transfer.
    void setCompletionCode(CURLcode result);
    // Finishes the request once: file moved or removed, completion reported.
    void complete(bool cancelled);
    // Takes one message out of the event-stream text (EventStreamParser).
    bool parseEventSourceMessage(std::string& event, std::string& data);

    // The transfer ended on a redirect that the request follows itself.
    bool redirectPending() const { return m_redirectPending; }
    // Makes the handle of the next hop (true), or fixes the failure code
    // when the redirect is refused (false). The old handle must already be
    // out of the multi handle.
    bool followRedirect();

    int id() const { return m_id; }
    CURL* handle() const { return m_handle.get(); }
    const std::string& uri() const { return m_uri; }

    static size_t HandleCurlHeader(char* buffer, size_t size, size_t count, void* userData);
    static size_t HandleCurlData(char* buffer, size_t size, size_t count, void* userData);
    size_t handleCurlData(const char* data, size_t size);

    // Set by the C interface after construction; handed back at completion.
    std::string m_responseType;

private:
    bool buildHandle();
    size_t handleCurlHeader(const char* line, size_t size);
    bool logged() const;
    // Ends the transfer (a write error) when a held body or event passes its bound.
    size_t refuseOversized(const char* what, size_t bound);

    int m_id;
    std::string m_verb;
    std::string m_uri;
    Headers m_headers;
    uint64_t m_rangeStart;
    std::string m_data;
    int m_timeoutMs;
    int m_responseCode = 0;
    int64_t m_contentLength = 0;
    std::string m_errorText;
    NetworkResponseHeaders m_responseHeaders;
    std::shared_ptr<RingBuffer> m_bodyBuffer;

    CurlEasy m_handle; // with its header and pin lists

    NetworkProgressCallback m_progressCallback = nullptr;
    NetworkCompletionCallback m_completionCallback = nullptr;
    NetworkEventSourceCallback m_eventCallback = nullptr;
    void* m_userData = nullptr;

    size_t m_headerLines = 0;
    bool m_progressEnabled = false;
    bool m_eventSource = false;
    EventStreamParser m_events;
    std::string m_tempFile;
    std::string m_outputFile;
    struct FileClose
    {
        void operator()(FILE* file) const noexcept
        {
            if (file) fclose(file);
        }
    };
    std::unique_ptr<FILE, FileClose> m_file; // the temporary file while it is open
    bool m_writeError = false;
    uint64_t m_bytesReceived = 0;
    std::chrono::steady_clock::time_point m_lastProgress{};
    std::chrono::steady_clock::time_point m_started;
    bool m_redirectPending = false;
    int m_redirects = 0;
    bool m_completed = false;
};

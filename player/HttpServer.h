#pragma once

// The local HTTP server: plain HTTP on one port of all interfaces. It answers
// nothing itself; every request becomes an AsyncHttpRequest handed to one
// callback, and is answered later, from any thread, with a complete reply, a
// reply sent in pieces, or a file (HttpFileStreamer). Sockets are touched only
// on the "HTTP Server" thread; other threads reach them by deferring calls to
// its loop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FileDescriptor.h"
#include "HttpConnection.h"
#include "HttpResponse.h"

class HttpFileStreamer;
class HttpListener;
class HttpResponse;

using HttpHeaders = std::map<std::string, std::string>;

// One incoming request and its answer.
class AsyncHttpRequest : public std::enable_shared_from_this<AsyncHttpRequest>
{
public:
    // What a client that does not read may hold queued in pieces not yet
    // sent; past it the client counts as gone.
    static constexpr size_t kMaxQueuedBytes = 4u * 1024 * 1024;

    AsyncHttpRequest(std::shared_ptr<HttpResponse> response, const HttpRequestHead* request, int64_t id,
                     std::shared_ptr<HttpLoop> loop);
    virtual ~AsyncHttpRequest();

    int64_t id() const { return m_id; }
    // Method, URL, query and headers; only during the request callback.
    const HttpRequestHead* request() const { return m_request; }
    // 4 bytes for IPv4, 16 for IPv6, empty when unknown.
    const std::vector<uint8_t>& getRemoteAddress() const;
    static std::string AddressAsText(const std::vector<uint8_t>& address);

    // Status line and headers go out with the first answer only; then the body
    // either ends the response or is its first piece (keepOpen).
    void complete(int status, const HttpHeaders& headers, std::string_view body, bool keepOpen, bool unused);
    // One more piece of an open response; an empty piece ends it. False when
    // the client has gone (or holds more than kMaxQueuedBytes unsent).
    bool sendData(const std::string& chunk);
    // The file is opened on the calling thread; the loop only sends it.
    void streamFile(const std::string& path, const HttpHeaders& headers, std::function<void()> completion);
    // Loop thread: the client went away. The connection is let go of at once;
    // the request stays for the host's late answer, which is dropped.
    void abort();

private:
    friend class HttpServer;

    // Loop thread: the response while the connection is held, else null.
    std::shared_ptr<HttpResponse> response() const { return m_response; }
    // Under m_mutex: takes the answer's turn; true when the status line and
    // headers are still to be written.
    bool claimAnswer(bool keepOpen);
    // Loop thread: writes an answer of complete.
    void writeAnswer(const std::string& statusText, const HttpHeaders& headers, std::string_view body,
                     bool keepOpen, bool writeHead);

    const HttpRequestHead* m_request;
    std::shared_ptr<HttpResponse> m_response; // loop thread only; released on abort
    const std::shared_ptr<const std::vector<uint8_t>> m_remoteAddress; // the connection's, shared
    int64_t m_id;
    std::shared_ptr<HttpLoop> m_loop;
    std::mutex m_mutex;
    bool m_aborted = false;                     // guarded by m_mutex
    bool m_headersSent = false;                 // guarded by m_mutex
    bool m_ended = false;                       // guarded by m_mutex
    size_t m_queued = 0;                        // guarded by m_mutex: piece bytes deferred, not yet written
    int m_deferred = 0;                         // guarded by m_mutex: answers deferred and not yet run
    std::shared_ptr<HttpFileStreamer> m_streamer; // guarded by m_mutex
};

// Sends a file as the body of a response. The file goes from its descriptor
// straight to the socket (sendfile) on the loop thread, as fast as the socket
// takes it; nothing is read into memory.
class HttpFileStreamer : public std::enable_shared_from_this<HttpFileStreamer>
{
public:
    HttpFileStreamer(const std::string& path, const HttpHeaders& headers);
    virtual ~HttpFileStreamer();

    // Opens the file without blocking (a FIFO or device never stalls the
    // caller) and takes its size; anything but a regular file stays unopened
    // and is answered with the 404 page. Call before streamFile, off the loop.
    void open();

    // On the loop thread: starts the answer (or sends the 404 page).
    void streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> completion);
    void stop();

private:
    void finish(HttpFileSendResult result); // loop thread: the body is out, or can never be
    void callCompletion();                  // loop thread: once, then released

    FileDescriptor m_file; // loop thread once streaming; closed as soon as the stream is over
    uint64_t m_totalSize = 0;
    std::string m_path;
    HttpHeaders m_headers;
    std::function<void()> m_completion; // loop thread only
};

class HttpServer
{
public:
    using HttpRequestCallback = std::function<void(const std::shared_ptr<AsyncHttpRequest>& request, void* userData)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void setCallback(HttpRequestCallback callback, void* userData);
    // The port listened on (the system's choice for 0), or -1.
    int start(int port);
    void stop();

    // Limits, changed before start: how long a connection may sit without
    // traffic (10 s), how long a request head may take (30 s), and how many
    // connections may be open at once (1024; later ones are closed at once).
    // Connections whose client has ended its side while an answer is still
    // due count apart, up to maxHalfClosed (4096; past it the oldest of them
    // is closed), so clients that gave up on a request the host never
    // answers do not lock new ones out.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_limits.idleTimeout = timeout; }
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_limits.headTimeout = timeout; }
    void setMaxConnections(size_t count) { m_maxConnections = count; }
    void setMaxHalfClosed(size_t count) { m_maxHalfClosed = count; }

private:
    struct Handler
    {
        HttpRequestCallback callback;
        void* userData = nullptr;
    };

    void run(int port, Handler handler);
    void accept(const std::shared_ptr<HttpLoop>& loop, boost::asio::ip::tcp::socket socket,
                const std::shared_ptr<Handler>& handler);
    // Loop thread: the client of that connection ended its side with an
    // answer due; it moves out of the count of open connections.
    void peerClosed(HttpConnection* connection);
    void forget(HttpConnection* connection);
    void processRequest(const std::shared_ptr<HttpLoop>& loop, const std::shared_ptr<HttpResponse>& response,
                        const HttpRequestHead& request, int64_t id, const Handler& handler);

    std::thread m_thread;
    std::condition_variable m_startedCondition;
    std::mutex m_mutex; // guards start and stop, m_listenSocket, m_port, m_loop, m_startDone, m_callback
    std::shared_ptr<HttpListener> m_listenSocket;
    int m_port = -1;
    bool m_startDone = false;
    // Guarded by m_mutex; the loop thread never reads them, it uses the copy
    // that start hands to it.
    HttpRequestCallback m_callback;
    void* m_userData = nullptr;
    std::shared_ptr<HttpLoop> m_loop;
    HttpConnectionLimits m_limits;
    size_t m_maxConnections = 1024;
    size_t m_maxHalfClosed = 4096;
    std::chrono::steady_clock::time_point m_lastRefusalReport{};  // loop thread only
    std::chrono::steady_clock::time_point m_lastEvictionReport{}; // loop thread only
    struct OpenConnection
    {
        std::shared_ptr<HttpConnection> connection;
        bool halfClosed = false;
        std::list<HttpConnection*>::iterator halfClosedAt; // valid while halfClosed
    };
    std::mutex m_socketsMutex; // guards m_sockets, m_halfClosed
    // Every connection; those whose client has ended its side with an answer
    // due are also in m_halfClosed, oldest first.
    std::unordered_map<HttpConnection*, OpenConnection> m_sockets;
    std::list<HttpConnection*> m_halfClosed;
};

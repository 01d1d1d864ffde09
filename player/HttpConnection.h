#pragma once

// The transport under the local HTTP server: one event loop (an io_context run
// by the server thread), the listening socket, and one connection object per
// client that parses requests with Beast's parser and writes the answers
// itself. Everything here except HttpLoop::defer runs on the loop thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>

// The event loop of one server. Other threads reach it only through defer;
// once the loop has finished, deferred calls are dropped instead of queued on
// a loop that nobody runs any more.
class HttpLoop
{
public:
    boost::asio::io_context& context() { return m_context; }

    // Queues the call on the loop; false (and the call dropped) once the loop
    // has finished.
    template <typename F>
    bool defer(F&& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_alive) return false;
        boost::asio::post(m_context, std::forward<F>(call));
        return true;
    }

    // Runs the loop until it has no work left, then marks it finished and
    // runs what was deferred in the meantime, so nothing stays queued.
    void runUntilDone();

private:
    boost::asio::io_context m_context{1};
    std::mutex m_mutex; // guards m_alive
    bool m_alive = true;
};

// Throws nothing; discards a request body while it streams in.
struct HttpDiscardBody
{
    struct value_type
    {
    };

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type&)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

// Read-only view of a parsed request head; valid only while the request
// handler runs.
class HttpRequestHead
{
public:
    explicit HttpRequestHead(const boost::beast::http::request_header<>& head) : m_head(head) {}

    std::string method() const;
    std::string url() const;   // the target without its query
    std::string query() const; // the text after "?", empty when none
    // Every header in arrival order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers() const;

private:
    const boost::beast::http::request_header<>& m_head;
};

class HttpResponse;

// What one connection may take: how long it may sit without traffic, how long
// a request head may take to arrive, and how much answer it may hold queued
// for a client that does not read.
struct HttpConnectionLimits
{
    std::chrono::milliseconds idleTimeout{10000};
    std::chrono::milliseconds headTimeout{30000};
    size_t maxQueuedOutput = 4u * 1024 * 1024;
};

// One client connection: reads and parses requests one after the other and
// carries the response of the current one. A response is addressed by its
// serial number, so a late answer never reaches the next request's response.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    // Returns false when no route takes the request: the connection closes.
    using RequestHandler =
        std::function<bool(const std::shared_ptr<HttpResponse>& response, const HttpRequestHead& head)>;
    using CloseHandler = std::function<void(HttpConnection* connection)>;

    HttpConnection(std::shared_ptr<HttpLoop> loop, boost::asio::ip::tcp::socket socket,
                   const HttpConnectionLimits& limits, RequestHandler onRequest, CloseHandler onClose);
    ~HttpConnection();

    // Connection objects alive in the process, closed or not.
    static int LiveCount() { return s_live.load(); }

    void start();
    // Closes at once; a response still open is aborted.
    void close();

private:
    friend class HttpResponse;

    bool isCurrent(uint64_t serial) const { return !m_closed && m_responseActive && serial == m_serial; }
    void doRead();
    void process();
    void processPending();
    void dispatch();
    void finishResponse();
    void closeSoon();
    void closeAfterFlush();

    void ensureStatus();
    void endHead(std::string_view framing);
    void appendChunk(std::string_view data);
    void flush();
    size_t writeSome(std::string_view first, std::string_view second);
    void waitWritable();

    void touch();
    void armTimer();
    void onTimer();
    std::chrono::steady_clock::time_point nextDeadline() const;
    void setTimeoutEnabled(bool enabled);
    bool bodyForbidden() const;

    // Response operations, for the response with that serial only.
    void writeStatus(uint64_t serial, const std::string& text);
    void writeHeader(uint64_t serial, const std::string& name, const std::string& value);
    void write(uint64_t serial, std::string_view data);
    void end(uint64_t serial, std::string_view data);
    std::pair<bool, bool> tryEnd(uint64_t serial, std::string_view data, uint64_t totalSize);

    std::shared_ptr<HttpLoop> m_loop; // first member: outlives the socket and timer
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    HttpConnectionLimits m_limits;
    std::chrono::steady_clock::time_point m_deadline;     // idle deadline
    std::chrono::steady_clock::time_point m_headDeadline; // while a head is arriving
    std::chrono::steady_clock::time_point m_timerExpiry;
    uint64_t m_timerGeneration = 0;
    bool m_timerArmed = false;
    bool m_timeoutEnabled = true;
    bool m_headPending = false;
    // The client ended its sending side: the request read so far is still
    // answered, then the connection closes.
    bool m_peerClosed = false;
    static std::atomic<int> s_live;

    RequestHandler m_onRequest;
    CloseHandler m_onClose;
    std::vector<uint8_t> m_remoteAddress;

    // Input: bytes received and not parsed yet, and the parser of the current
    // request.
    char m_readBuffer[16384];
    std::string m_pending;
    size_t m_pendingPos = 0;
    std::optional<boost::beast::http::request_parser<HttpDiscardBody>> m_parser;
    bool m_dispatched = false;
    bool m_reading = false;
    bool m_inProcess = false;
    bool m_processAgain = false;
    bool m_closed = false;
    bool m_closeWhenFlushed = false;

    // The current response.
    uint64_t m_serial = 0;
    bool m_responseActive = false;
    bool m_keepAlive = true;
    bool m_http10 = false;
    bool m_statusWritten = false;
    int m_status = 200;
    bool m_headEnded = false;
    bool m_chunked = false;
    bool m_closeAtEnd = false;
    uint64_t m_offset = 0; // body bytes handed to the socket
    std::string m_head;
    std::function<bool(uint64_t)> m_writableHandler;
    std::function<void()> m_abortHandler;

    // Output not yet taken by the socket.
    std::string m_out;
    bool m_waitingWritable = false;
};

// The response of one request. Every operation runs on the loop thread and
// does nothing once the response has ended or the connection has gone.
class HttpResponse
{
public:
    HttpResponse(std::shared_ptr<HttpConnection> connection, uint64_t serial, std::vector<uint8_t> remoteAddress)
        : m_connection(std::move(connection)), m_serial(serial), m_remoteAddress(std::move(remoteAddress))
    {
    }

    bool active() const { return m_connection->isCurrent(m_serial); }
    // The status text, such as "200 OK"; without one "200 OK" is written.
    void writeStatus(const std::string& text) { m_connection->writeStatus(m_serial, text); }
    // Refuses names and values that would break the head (CR, LF, NUL, a
    // colon in the name) and the framing headers, which the response writes
    // itself.
    void writeHeader(const std::string& name, const std::string& value)
    {
        m_connection->writeHeader(m_serial, name, value);
    }
    // One piece of a response of unknown length (chunked); an empty piece
    // writes nothing.
    void write(std::string_view data) { m_connection->write(m_serial, data); }
    // The last (or only) piece; a response not yet started gets its length.
    void end(std::string_view data) { m_connection->end(m_serial, data); }
    // Offers data of a response of the given total length. First: the socket
    // took all of it; second: the response is complete. What the socket did
    // not take is not kept: resend it from writeOffset when writable.
    std::pair<bool, bool> tryEnd(std::string_view data, uint64_t totalSize)
    {
        return m_connection->tryEnd(m_serial, data, totalSize);
    }
    uint64_t writeOffset() const { return m_connection->m_offset; }
    void onWritable(std::function<bool(uint64_t)> handler);
    void onAborted(std::function<void()> handler);
    void setTimeoutEnabled(bool enabled);
    void close();
    // 4 bytes for IPv4, 16 for IPv6, empty when unknown.
    const std::vector<uint8_t>& remoteAddress() const { return m_remoteAddress; }

private:
    std::shared_ptr<HttpConnection> m_connection;
    uint64_t m_serial;
    std::vector<uint8_t> m_remoteAddress;
};

// The listening socket: one port on all interfaces, IPv6 with IPv4 mapped
// where the system has IPv6. Address reuse only lets it bind over closed
// connections; without port reuse a second listener on the port fails.
class HttpListener : public std::enable_shared_from_this<HttpListener>
{
public:
    using SocketHandler = std::function<void(boost::asio::ip::tcp::socket socket)>;

    explicit HttpListener(boost::asio::io_context& context) : m_acceptor(context), m_retryTimer(context) {}
    // The port bound (the system's choice for 0), or -1.
    int listen(int port);
    // Hands over every accepted connection until closed. A failed accept (out
    // of descriptors, say) waits before the next try, longer each time up to
    // a second, and is logged at most once a second.
    void acceptLoop(SocketHandler onSocket);
    void close();

private:
    void acceptNext();
    void acceptFailed(const boost::system::error_code& error);

    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    SocketHandler m_onSocket;
    std::chrono::milliseconds m_retryDelay{0};
    std::chrono::steady_clock::time_point m_lastReport{};
    uint64_t m_unreported = 0; // failures not logged since the last line
};

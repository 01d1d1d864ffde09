#pragma once

// One client connection of the local HTTP server: it reads requests one after
// the other (HttpRequestParser), carries the response of the current one
// (HttpResponseFraming makes its bytes) and writes them to the socket,
// following its back-pressure. Everything here runs on the loop thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "HttpLoop.h"
#include "HttpRequestParser.h"
#include "HttpResponse.h"
#include "HttpResponseFraming.h"

// What one connection may take: how long it may sit without traffic, how long
// a request head may take to arrive, and how much answer it may hold queued
// for a client that does not read.
struct HttpConnectionLimits
{
    std::chrono::milliseconds idleTimeout{10000};
    std::chrono::milliseconds headTimeout{30000};
    size_t maxQueuedOutput = 4u * 1024 * 1024;
};

// A response is addressed by its serial number, so a late answer never
// reaches the next request's response.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    // Returns false when no route takes the request: the connection closes.
    using RequestHandler =
        std::function<bool(const std::shared_ptr<HttpResponse>& response, const HttpRequestHead& head)>;
    using CloseHandler = std::function<void(HttpConnection* connection)>;

    // onPeerClosed runs once, when the client ends its sending side while an
    // answer is still due (a half-close, or a client that has gone: the two
    // look alike until a write). The connection closes at once when its
    // socket then reports hang-up or error.
    HttpConnection(std::shared_ptr<HttpLoop> loop, boost::asio::ip::tcp::socket socket,
                   const HttpConnectionLimits& limits, RequestHandler onRequest, CloseHandler onClose,
                   CloseHandler onPeerClosed = nullptr);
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
    // Reads once this turn's answers are out.
    void readSoon();
    void process();
    void processPending();
    void dispatch();
    void finishResponse();
    void closeSoon();
    void closeAfterFlush();
    // After the client's end: waits for the socket's hang-up or error.
    void watchHangUp();
    bool hungUp();

    void flush();
    // Flushes at the end of this turn of the loop.
    void flushSoon();
    size_t writeSome(std::string_view data);
    void waitWritable();
    // Sends file body while the socket takes it, at most kFileBytesPerTurn in
    // one turn of the loop.
    void pumpFile();
    void endFile(HttpFileSendResult result);

    void touch();
    void armTimer();
    void onTimer();
    std::chrono::steady_clock::time_point nextDeadline() const;
    void setTimeoutEnabled(bool enabled);

    // Response operations, for the response with that serial only.
    void writeStatus(uint64_t serial, const std::string& text);
    void writeHeader(uint64_t serial, const std::string& name, const std::string& value);
    void write(uint64_t serial, std::string_view data);
    void end(uint64_t serial, std::string_view data);
    void sendFile(uint64_t serial, int fd, uint64_t totalSize, std::function<void(HttpFileSendResult)> done);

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
    CloseHandler m_onPeerClosed;
    std::shared_ptr<const std::vector<uint8_t>> m_remoteAddress; // shared with the requests, never null

    // Input: bytes received and not parsed yet, and the parser of the current
    // request.
    char m_readBuffer[16384];
    std::string m_pending;
    size_t m_pendingPos = 0;
    std::optional<HttpRequestParser> m_parser;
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
    HttpResponseFraming m_framing;
    uint64_t m_offset = 0; // body bytes handed to the socket
    std::function<void(uint64_t)> m_writableHandler;
    std::function<void()> m_abortHandler;

    // The file body of the current response, while it is being sent. The
    // descriptor belongs to whoever asked for it, and done holds that owner.
    struct FileBody
    {
        int fd = -1;
        uint64_t size = 0;
        std::function<void(HttpFileSendResult)> done;
    };
    std::optional<FileBody> m_file;

    // Output not yet taken by the socket.
    std::string m_out;
    bool m_waitingWritable = false;
    bool m_flushPosted = false;
    bool m_readAfterFlush = false;
    bool m_readPosted = false;
};


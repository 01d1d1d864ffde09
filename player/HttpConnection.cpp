#include "HttpConnection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "Logger.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using asio::ip::tcp;

namespace
{
constexpr size_t kMaxPendingInput = 65536; // stop reading ahead of a request still answered
constexpr size_t kHeaderLimit = 16384;

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A header name is a token: letters, digits and "!#$%&'*+-.^_`|~".
bool isTokenChar(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool safeHeader(const std::string& name, const std::string& value)
{
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c == '\0' || !isTokenChar(c)) return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}
} // namespace

void HttpLoop::runUntilDone()
{
    m_context.run();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive = false;
    }
    // Calls deferred between the end of the run and the flag: run them now
    // (they find their connections closed) so none stays queued.
    m_context.restart();
    m_context.run();
}

std::string HttpRequestHead::method() const
{
    return std::string(m_head.method_string());
}

std::string HttpRequestHead::url() const
{
    const auto target = m_head.target();
    const auto mark = target.find('?');
    return std::string(mark == boost::beast::string_view::npos ? target : target.substr(0, mark));
}

std::string HttpRequestHead::query() const
{
    const auto target = m_head.target();
    const auto mark = target.find('?');
    return mark == boost::beast::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::vector<std::pair<std::string, std::string>> HttpRequestHead::headers() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : m_head)
        out.emplace_back(lower({field.name_string().data(), field.name_string().size()}),
                         std::string(field.value()));
    return out;
}

std::atomic<int> HttpConnection::s_live{0};

HttpConnection::HttpConnection(std::shared_ptr<HttpLoop> loop, tcp::socket socket,
                               const HttpConnectionLimits& limits, RequestHandler onRequest, CloseHandler onClose)
    : m_loop(std::move(loop)),
      m_socket(std::move(socket)),
      m_timer(m_loop->context()),
      m_limits(limits),
      m_onRequest(std::move(onRequest)),
      m_onClose(std::move(onClose))
{
    ++s_live;
    error_code ec;
    const auto peer = m_socket.remote_endpoint(ec);
    if (!ec)
    {
        if (peer.address().is_v4())
        {
            const auto bytes = peer.address().to_v4().to_bytes();
            m_remoteAddress.assign(bytes.begin(), bytes.end());
        }
        else
        {
            const auto bytes = peer.address().to_v6().to_bytes();
            m_remoteAddress.assign(bytes.begin(), bytes.end());
        }
    }
}

HttpConnection::~HttpConnection()
{
    --s_live;
}

void HttpConnection::start()
{
    error_code ec;
    m_socket.non_blocking(true, ec);
    m_socket.set_option(tcp::no_delay(true), ec);
    setTimeoutEnabled(true);
    doRead();
}

void HttpConnection::close()
{
    if (m_closed) return;
    m_closed = true;
    error_code ec;
    m_timer.cancel();
    m_socket.close(ec);
    const bool wasActive = m_responseActive;
    m_responseActive = false;
    auto abort = std::move(m_abortHandler);
    m_abortHandler = nullptr;
    m_writableHandler = nullptr;
    m_out.clear();
    auto onClose = std::move(m_onClose);
    m_onClose = nullptr;
    // Keep this object alive while its owners let go of it.
    auto self = shared_from_this();
    if (onClose) onClose(this);
    if (wasActive && abort) abort();
}

void HttpConnection::closeSoon()
{
    asio::post(m_loop->context(), [self = shared_from_this()] { self->close(); });
}

void HttpConnection::closeAfterFlush()
{
    if (m_closed) return;
    if (!m_out.empty())
    {
        m_closeWhenFlushed = true;
        return;
    }
    error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
    close();
}

void HttpConnection::doRead()
{
    if (m_closed || m_reading) return;
    if (m_pending.size() - m_pendingPos >= kMaxPendingInput) return;
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self = shared_from_this()](error_code ec, size_t n) {
        self->m_reading = false;
        if (self->m_closed) return;
        if (ec == asio::error::eof && (self->m_responseActive || self->m_pendingPos < self->m_pending.size()))
        {
            // A half-close after the request: answer it, then close. The
            // idle timeout stays on, so a client that has gone altogether is
            // still let go of.
            self->m_peerClosed = true;
            self->setTimeoutEnabled(true);
            self->process();
            return;
        }
        if (ec)
        {
            self->close();
            return;
        }
        if (self->m_pendingPos == self->m_pending.size())
        {
            self->m_pending.clear();
            self->m_pendingPos = 0;
        }
        self->m_pending.append(self->m_readBuffer, n);
        self->touch();
        self->process();
    });
}

void HttpConnection::process()
{
    if (m_inProcess)
    {
        m_processAgain = true;
        return;
    }
    m_inProcess = true;
    do
    {
        m_processAgain = false;
        processPending();
    } while (m_processAgain && !m_closed);
    m_inProcess = false;
    if (m_closed) return;
    if (!m_peerClosed)
        doRead();
    else if (!m_responseActive)
        closeAfterFlush(); // nothing more can arrive
}

void HttpConnection::processPending()
{
    while (!m_closed)
    {
        if (!m_parser)
        {
            if (m_pendingPos == m_pending.size()) return;
            m_parser.emplace();
            m_parser->header_limit(kHeaderLimit);
            m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            m_parser->eager(true);
            m_dispatched = false;
            m_headPending = true;
            m_headDeadline = std::chrono::steady_clock::now() + m_limits.headTimeout;
            armTimer();
        }
        if (m_parser->is_done())
        {
            if (m_responseActive) return; // the next request waits for this answer
            const bool keepAlive = m_keepAlive && !m_closeAtEnd;
            m_parser.reset();
            if (!keepAlive)
            {
                closeAfterFlush();
                return;
            }
            continue;
        }
        if (m_pendingPos == m_pending.size()) return;
        error_code ec;
        const size_t used =
            m_parser->put(asio::buffer(m_pending.data() + m_pendingPos, m_pending.size() - m_pendingPos), ec);
        m_pendingPos += used;
        if (m_pendingPos == m_pending.size())
        {
            m_pending.clear();
            m_pendingPos = 0;
        }
        if (ec == http::error::need_more)
        {
            if (used == 0) return;
        }
        else if (ec)
        {
            close();
            return;
        }
        if (!m_dispatched && m_parser->is_header_done())
        {
            m_dispatched = true;
            m_headPending = false;
            dispatch();
        }
    }
}

void HttpConnection::dispatch()
{
    ++m_serial;
    m_responseActive = true;
    m_keepAlive = m_parser->keep_alive();
    m_http10 = m_parser->get().version() < 11;
    m_statusWritten = false;
    m_status = 200;
    m_headEnded = false;
    m_chunked = false;
    m_closeAtEnd = false;
    m_offset = 0;
    m_head.clear();
    m_writableHandler = nullptr;
    m_abortHandler = nullptr;
    setTimeoutEnabled(true);

    auto response = std::make_shared<HttpResponse>(shared_from_this(), m_serial, m_remoteAddress);
    const HttpRequestHead head(m_parser->get());
    if (!m_onRequest || !m_onRequest(response, head)) close();
}

void HttpConnection::finishResponse()
{
    m_responseActive = false;
    m_abortHandler = nullptr;
    m_writableHandler = nullptr;
    setTimeoutEnabled(true);
    if (m_closeAtEnd || !m_keepAlive)
    {
        // Close once the request has been read whole; the parser step does it.
        m_closeAtEnd = true;
    }
    asio::post(m_loop->context(), [self = shared_from_this()] {
        if (!self->m_closed) self->process();
    });
}

void HttpConnection::ensureStatus()
{
    if (m_statusWritten) return;
    m_head = "HTTP/1.1 200 OK\r\n";
    m_statusWritten = true;
}

bool HttpConnection::bodyForbidden() const
{
    return (m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304;
}

void HttpConnection::endHead(std::string_view framing)
{
    ensureStatus();
    m_out += m_head;
    if (bodyForbidden())
    {
        // No body and no framing; after an interim status nothing more can
        // follow on this connection, so it closes.
        framing = {};
        if (m_status < 200) m_closeAtEnd = true;
    }
    else if (m_http10 && m_keepAlive && framing.substr(0, 15) == "Content-Length:")
    {
        m_out += "Connection: keep-alive\r\n";
    }
    m_out += framing;
    m_out += "\r\n";
    m_head.clear();
    m_headEnded = true;
}

void HttpConnection::appendChunk(std::string_view data)
{
    if (data.empty()) return;
    m_out += fmt::format("{:x}\r\n", data.size());
    m_out += data;
    m_out += "\r\n";
}

void HttpConnection::writeStatus(uint64_t serial, const std::string& text)
{
    if (!isCurrent(serial) || m_statusWritten) return;
    m_head = "HTTP/1.1 " + text + "\r\n";
    m_status = std::atoi(text.c_str());
    m_statusWritten = true;
}

void HttpConnection::writeHeader(uint64_t serial, const std::string& name, const std::string& value)
{
    if (!isCurrent(serial) || m_headEnded) return;
    if (!safeHeader(name, value))
    {
        VLOG(LogLevel::Warning, "HTTP: Refusing response header \"%s\" with a line break or bad character.",
             name);
        return;
    }
    const std::string key = lower(name);
    if (key == "content-length" || key == "transfer-encoding") return; // the response frames itself
    ensureStatus();
    m_head += name;
    m_head += ": ";
    m_head += value;
    m_head += "\r\n";
}

void HttpConnection::write(uint64_t serial, std::string_view data)
{
    if (!isCurrent(serial)) return;
    if (!m_headEnded && bodyForbidden())
    {
        end(serial, {});
        return;
    }
    if (!m_headEnded)
    {
        if (m_http10)
        {
            // No chunked framing for HTTP/1.0: the end of the body is the close.
            m_closeAtEnd = true;
            endHead("");
        }
        else
        {
            m_chunked = true;
            endHead("Transfer-Encoding: chunked\r\n");
        }
    }
    if (m_chunked)
        appendChunk(data);
    else
        m_out += data;
    m_offset += data.size();
    flush();
    if (!m_closed && m_out.size() > m_limits.maxQueuedOutput)
    {
        VLOG(LogLevel::Warning, "HTTP: Client is not reading; closing its connection with %zu bytes queued.",
             m_out.size());
        close();
    }
}

void HttpConnection::end(uint64_t serial, std::string_view data)
{
    if (!isCurrent(serial)) return;
    if (!m_headEnded)
    {
        endHead(fmt::format("Content-Length: {}\r\n", data.size()));
        if (!bodyForbidden()) m_out += data;
    }
    else if (m_chunked)
    {
        appendChunk(data);
        m_out += "0\r\n\r\n";
    }
    else
    {
        m_out += data;
    }
    m_offset += data.size();
    finishResponse();
    flush();
}

std::pair<bool, bool> HttpConnection::tryEnd(uint64_t serial, std::string_view data, uint64_t totalSize)
{
    if (!isCurrent(serial)) return {false, false};
    if (!m_headEnded) endHead(fmt::format("Content-Length: {}\r\n", totalSize));
    if (m_waitingWritable) return {false, false};
    // What the socket takes beyond the pending output is body.
    const size_t pendingBefore = m_out.size();
    const size_t taken = writeSome(m_out, data);
    if (m_closed) return {false, false};
    const size_t outTaken = std::min(taken, pendingBefore);
    m_out.erase(0, outTaken);
    const size_t bodyTaken = taken - outTaken;
    m_offset += bodyTaken;
    const bool done = m_offset >= totalSize;
    if (done) finishResponse();
    if (bodyTaken < data.size() || !m_out.empty())
    {
        waitWritable();
        return {false, done};
    }
    if (done && m_closeWhenFlushed) closeAfterFlush();
    return {true, done};
}

size_t HttpConnection::writeSome(std::string_view first, std::string_view second)
{
    if (first.empty() && second.empty()) return 0;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                    asio::buffer(second.data(), second.size())};
    error_code ec;
    const size_t n = m_socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec)
    {
        // The client has gone; close from the loop, not from inside an answer.
        m_out.clear();
        closeSoon();
        return 0;
    }
    touch();
    return n;
}

void HttpConnection::flush()
{
    if (m_closed || m_waitingWritable) return;
    while (!m_out.empty())
    {
        const size_t n = writeSome(m_out, {});
        if (n == 0) break;
        m_out.erase(0, n);
    }
    if (!m_out.empty())
    {
        waitWritable();
        return;
    }
    if (m_closeWhenFlushed)
    {
        m_closeWhenFlushed = false;
        closeAfterFlush();
    }
}

void HttpConnection::waitWritable()
{
    if (m_waitingWritable || m_closed) return;
    m_waitingWritable = true;
    m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        self->m_waitingWritable = false;
        if (ec || self->m_closed) return;
        self->flush();
        if (self->m_closed || self->m_waitingWritable) return;
        if (self->m_responseActive && self->m_writableHandler)
        {
            auto handler = self->m_writableHandler;
            handler(self->m_offset);
        }
    });
}

void HttpConnection::touch()
{
    m_deadline = std::chrono::steady_clock::now() + m_limits.idleTimeout;
}

std::chrono::steady_clock::time_point HttpConnection::nextDeadline() const
{
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (m_timeoutEnabled) deadline = m_deadline;
    if (m_headPending) deadline = std::min(deadline, m_headDeadline);
    return deadline;
}

void HttpConnection::armTimer()
{
    if (m_closed) return;
    const auto deadline = nextDeadline();
    if (deadline == std::chrono::steady_clock::time_point::max()) return;
    if (m_timerArmed && m_timerExpiry <= deadline) return; // fires first; re-arms then
    // A new expiry cancels a wait still pending; its handler sees a stale
    // generation and does nothing.
    m_timerArmed = true;
    m_timerExpiry = deadline;
    const uint64_t generation = ++m_timerGeneration;
    m_timer.expires_at(deadline);
    m_timer.async_wait([self = shared_from_this(), generation](error_code) {
        if (generation != self->m_timerGeneration) return;
        self->m_timerArmed = false;
        self->onTimer();
    });
}

void HttpConnection::onTimer()
{
    if (m_closed) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_headPending && now >= m_headDeadline)
    {
        VLOG(LogLevel::Debug, "HTTP: Request head not complete in time; closing the connection.");
        close();
        return;
    }
    if (m_timeoutEnabled && now >= m_deadline)
    {
        close();
        return;
    }
    armTimer();
}

void HttpConnection::setTimeoutEnabled(bool enabled)
{
    if (m_peerClosed) enabled = true; // a half-closed client is timed out whatever the answer
    m_timeoutEnabled = enabled;
    if (!enabled) return; // a pending wait finds the flag and lapses
    touch();
    armTimer();
}

void HttpResponse::onWritable(std::function<bool(uint64_t)> handler)
{
    if (active()) m_connection->m_writableHandler = std::move(handler);
}

void HttpResponse::onAborted(std::function<void()> handler)
{
    if (active()) m_connection->m_abortHandler = std::move(handler);
}

void HttpResponse::setTimeoutEnabled(bool enabled)
{
    if (active()) m_connection->setTimeoutEnabled(enabled);
}

void HttpResponse::close()
{
    if (active()) m_connection->close();
}

int HttpListener::listen(int port)
{
    if (port < 0 || port > 65535) return -1;
    error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    m_acceptor.open(tcp::v6(), ec);
    if (!ec) m_acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec)
    {
        // No IPv6 on this system: IPv4 on all interfaces.
        error_code ignored;
        m_acceptor.close(ignored);
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
        ec = {};
        m_acceptor.open(tcp::v4(), ec);
    }
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        error_code ignored;
        m_acceptor.close(ignored);
        return -1;
    }
    const auto local = m_acceptor.local_endpoint(ec);
    return ec ? -1 : local.port();
}

void HttpListener::acceptLoop(SocketHandler onSocket)
{
    m_onSocket = std::move(onSocket);
    acceptNext();
}

void HttpListener::acceptNext()
{
    m_acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        // An accept that completed just before the close still arrives here;
        // taking it would keep the loop (and stop) waiting for that client.
        // The socket closes as it goes out of scope.
        if (!self->m_acceptor.is_open()) return;
        if (ec)
        {
            if (ec != asio::error::operation_aborted) self->acceptFailed(ec);
            return;
        }
        self->m_retryDelay = std::chrono::milliseconds(0);
        if (self->m_onSocket) self->m_onSocket(std::move(socket));
        self->acceptNext();
    });
}

void HttpListener::acceptFailed(const error_code& error)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (m_lastReport == steady_clock::time_point{} || now - m_lastReport >= seconds(1))
    {
        if (m_unreported > 0)
            VLOG(LogLevel::Warning, "HTTP: Accept failed: %s (%llu more since the last report)", error.message(),
                 static_cast<unsigned long long>(m_unreported));
        else
            VLOG(LogLevel::Warning, "HTTP: Accept failed: %s", error.message());
        m_lastReport = now;
        m_unreported = 0;
    }
    else
    {
        ++m_unreported;
    }
    // The pending connection stays in the backlog, so the next accept would
    // fail at once: wait first.
    m_retryDelay = std::min<milliseconds>(std::max(m_retryDelay * 2, milliseconds(10)), seconds(1));
    m_retryTimer.expires_after(m_retryDelay);
    m_retryTimer.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && self->m_acceptor.is_open()) self->acceptNext();
    });
}

void HttpListener::close()
{
    error_code ec;
    m_acceptor.close(ec);
    m_retryTimer.cancel();
    m_onSocket = nullptr;
}

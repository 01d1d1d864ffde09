#include "HttpConnection.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/sendfile.h>

#include "HttpResponse.h"
#include "Logger.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace
{
constexpr size_t kMaxPendingInput = 65536; // stop reading ahead of a request still answered
constexpr size_t kFileBytesPerTurn = 1u << 20; // file body one connection sends before the others' turn

// Errors of sendfile that come from the socket's side: the client has gone.
bool isSocketError(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED ||
           error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH;
}

// sendfile to a socket whose client has gone raises SIGPIPE (it has no
// MSG_NOSIGNAL); the loop thread blocks it (HttpLoop), so it stays pending
// there. Take it, so none is left over.
// The time idle and head deadlines count from: the coarse monotonic clock,
// which costs a memory read where the precise one reads the hardware. It is at
// most a tick behind on the same time base, so its points serve as
// steady_clock points (a deadline may come that tick early).
std::chrono::steady_clock::time_point coarseNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

void takePendingPipeSignal()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{};
    sigtimedwait(&pipe, nullptr, &none);
}
} // namespace

std::atomic<int> HttpConnection::s_live{0};

HttpConnection::HttpConnection(std::shared_ptr<HttpLoop> loop, tcp::socket socket,
                               const HttpConnectionLimits& limits, RequestHandler onRequest, CloseHandler onClose,
                               CloseHandler onPeerClosed)
    : m_loop(std::move(loop)),
      m_socket(std::move(socket)),
      m_timer(m_loop->context()),
      m_limits(limits),
      m_onRequest(std::move(onRequest)),
      m_onClose(std::move(onClose)),
      m_onPeerClosed(std::move(onPeerClosed))
{
    ++s_live;
    error_code ec;
    const auto peer = m_socket.remote_endpoint(ec);
    std::vector<uint8_t> address;
    if (!ec)
    {
        if (peer.address().is_v4())
        {
            const auto bytes = peer.address().to_v4().to_bytes();
            address.assign(bytes.begin(), bytes.end());
        }
        else
        {
            const auto bytes = peer.address().to_v6().to_bytes();
            address.assign(bytes.begin(), bytes.end());
        }
    }
    m_remoteAddress = std::make_shared<const std::vector<uint8_t>>(std::move(address));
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
    // An answer still waiting for its flush gets the one try it was due.
    if (m_flushPosted && !m_waitingWritable && !m_out.empty()) writeSome(m_out);
    m_closed = true;
    error_code ec;
    m_timer.cancel();
    m_socket.close(ec);
    const bool wasActive = m_responseActive;
    m_responseActive = false;
    auto abort = std::move(m_abortHandler);
    m_abortHandler = nullptr;
    m_writableHandler = nullptr;
    m_file.reset();
    m_out.clear();
    m_onPeerClosed = nullptr;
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

void HttpConnection::watchHangUp()
{
    if (m_closed) return;
    m_socket.async_wait(tcp::socket::wait_error, [self = shared_from_this()](error_code ec) {
        if (ec || self->m_closed) return;
        if (self->hungUp())
            self->close();
        else
            self->watchHangUp(); // not an end (urgent data): wait on
    });
    // An end the socket reported before the wait was queued is not
    // reported again.
    if (hungUp()) closeSoon();
}

bool HttpConnection::hungUp()
{
    pollfd state{m_socket.native_handle(), 0, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

void HttpConnection::doRead()
{
    if (m_closed || m_reading) return;
    if (m_pending.size() - m_pendingPos >= kMaxPendingInput) return;
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self = shared_from_this()](error_code ec, size_t n) {
        self->m_reading = false;
        if (self->m_closed) return;
        const bool answerDue = self->m_responseActive || self->m_pendingPos < self->m_pending.size() ||
                               !self->m_out.empty();
        if (ec == asio::error::eof && answerDue)
        {
            // A half-close after the request: answer it (or finish sending
            // the answer), then close. The idle timeout stays on, so a client
            // that has gone altogether is still let go of.
            self->m_peerClosed = true;
            self->setTimeoutEnabled(true);
            self->watchHangUp();
            if (auto onPeerClosed = std::move(self->m_onPeerClosed))
            {
                self->m_onPeerClosed = nullptr;
                onPeerClosed(self.get());
            }
            if (self->m_closed) return;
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
        readSoon();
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
            m_dispatched = false;
            m_headPending = true;
            m_headDeadline = coarseNow() + m_limits.headTimeout;
            armTimer();
        }
        if (m_parser->done())
        {
            if (m_responseActive) return; // the next request waits for this answer
            const bool keepAlive = m_keepAlive && !m_framing.closeAtEnd();
            m_parser.reset();
            if (!keepAlive)
            {
                closeAfterFlush();
                return;
            }
            continue;
        }
        if (m_pendingPos == m_pending.size()) return;
        const size_t used =
            m_parser->put(std::string_view(m_pending.data() + m_pendingPos, m_pending.size() - m_pendingPos));
        m_pendingPos += used;
        if (m_pendingPos == m_pending.size())
        {
            m_pending.clear();
            m_pendingPos = 0;
        }
        if (m_parser->failed())
        {
            close();
            return;
        }
        if (!m_dispatched && m_parser->headDone())
        {
            m_dispatched = true;
            m_headPending = false;
            dispatch();
        }
        else if (used == 0)
        {
            return; // the rest of the head has not arrived
        }
    }
}

void HttpConnection::dispatch()
{
    ++m_serial;
    m_responseActive = true;
    m_keepAlive = m_parser->keepAlive();
    m_framing.reset(m_parser->http10(), m_keepAlive);
    m_offset = 0;
    m_writableHandler = nullptr;
    m_abortHandler = nullptr;
    m_file.reset();
    // The read that brought this head has just renewed the idle deadline.
    if (!m_timeoutEnabled) setTimeoutEnabled(true);

    auto response = std::make_shared<HttpResponse>(shared_from_this(), m_serial);
    const HttpRequestHead head = m_parser->head();
    if (!m_onRequest || !m_onRequest(response, head)) close();
}

void HttpConnection::finishResponse()
{
    m_responseActive = false;
    m_abortHandler = nullptr;
    m_writableHandler = nullptr;
    m_file.reset();
    setTimeoutEnabled(true);
    // A connection that closes after this response does so once the request
    // has been read whole; the parser step does it. Inside that step (an
    // answer given from the request callback) it simply runs again.
    if (m_inProcess)
    {
        m_processAgain = true;
        return;
    }
    asio::post(m_loop->context(), [self = shared_from_this()] {
        if (!self->m_closed) self->process();
    });
}

void HttpConnection::writeStatus(uint64_t serial, const std::string& text)
{
    if (isCurrent(serial)) m_framing.status(text);
}

void HttpConnection::writeHeader(uint64_t serial, const std::string& name, const std::string& value)
{
    if (isCurrent(serial)) m_framing.header(name, value);
}

void HttpConnection::write(uint64_t serial, std::string_view data)
{
    if (!isCurrent(serial)) return;
    if (m_framing.piece(data, m_out))
    {
        // A status without a body: the head was all.
        finishResponse();
        flushSoon();
        return;
    }
    m_offset += data.size();
    if (m_out.size() > m_limits.maxQueuedOutput)
        flush(); // past the bound: what the socket takes now decides
    else
        flushSoon();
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
    m_framing.last(data, m_out);
    m_offset += data.size();
    finishResponse();
    flushSoon();
}

void HttpConnection::sendFile(uint64_t serial, int fd, uint64_t totalSize,
                              std::function<void(HttpFileSendResult)> done)
{
    if (!isCurrent(serial)) return;
    m_framing.sizedHead(totalSize, m_out);
    m_file = FileBody{fd, totalSize, std::move(done)};
    pumpFile();
}

void HttpConnection::pumpFile()
{
    if (m_closed || !m_file || m_waitingWritable) return;
    // The head, and whatever an earlier answer left queued, goes first.
    flush();
    if (m_closed || !m_file || !m_out.empty()) return; // resumed once writable
    const int socket = m_socket.native_handle();
    size_t budget = kFileBytesPerTurn;
    while (m_offset < m_file->size)
    {
        if (budget == 0)
        {
            // The socket still takes more, but the other connections get
            // their turn first.
            asio::post(m_loop->context(), [self = shared_from_this()] { self->pumpFile(); });
            return;
        }
        off_t at = static_cast<off_t>(m_offset);
        const size_t count = static_cast<size_t>(std::min<uint64_t>(m_file->size - m_offset, budget));
        const ssize_t sent = ::sendfile(socket, m_file->fd, &at, count);
        if (sent > 0)
        {
            m_offset += static_cast<uint64_t>(sent);
            budget -= static_cast<size_t>(sent);
            touch();
            continue;
        }
        if (sent == 0)
        {
            endFile(HttpFileSendResult::FileEnded); // the file is shorter than it was
            return;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
        {
            waitWritable();
            return;
        }
        if (isSocketError(error))
        {
            // The client has gone; close from the loop, as for a failed write.
            takePendingPipeSignal();
            m_file.reset();
            closeSoon();
            return;
        }
        VLOG(LogLevel::Debug, "HTTP: Sending file data failed: %s", std::strerror(error));
        endFile(HttpFileSendResult::ReadFailed);
        return;
    }
    endFile(HttpFileSendResult::Complete);
}

void HttpConnection::endFile(HttpFileSendResult result)
{
    auto done = std::move(m_file->done);
    m_file.reset();
    if (result == HttpFileSendResult::Complete)
    {
        finishResponse();
        if (done) done(result);
        return;
    }
    // The length promised cannot be met: the client must see the body cut
    // short, so the connection ends. The owner hears of it through done, not
    // as an abort.
    m_abortHandler = nullptr;
    if (done) done(result);
    close();
}

size_t HttpConnection::writeSome(std::string_view data)
{
    if (data.empty()) return 0;
    error_code ec;
    const size_t n = m_socket.write_some(asio::buffer(data.data(), data.size()), ec);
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
        const size_t n = writeSome(m_out);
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

void HttpConnection::flushSoon()
{
    if (m_closed || m_waitingWritable || m_flushPosted) return;
    // Posted from a handler, the flush runs after the handlers already
    // queued in this turn: the answers of a turn that read many requests go
    // to the kernel back to back, and pieces written in a row leave together.
    m_flushPosted = true;
    asio::post(m_loop->context(), [self = shared_from_this()] {
        self->m_flushPosted = false;
        self->flush();
        if (self->m_readAfterFlush)
        {
            // The rest of the turn has run: read at once. A socket the last
            // read emptied costs no call here; the read waits for the client.
            self->m_readAfterFlush = false;
            if (!self->m_peerClosed) self->doRead();
        }
    });
}

void HttpConnection::readSoon()
{
    if (m_closed || m_reading || m_readPosted) return;
    if (m_flushPosted)
    {
        m_readAfterFlush = true;
        return;
    }
    // A read tried at once, right after an answer, finds nothing yet (the
    // client has not even seen the answer) and costs a call for nothing. Tried
    // after the rest of this turn, it mostly finds the client's next request.
    m_readPosted = true;
    asio::post(m_loop->context(), [self = shared_from_this()] {
        self->m_readPosted = false;
        self->doRead();
    });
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
        self->pumpFile();
    });
}

void HttpConnection::touch()
{
    m_deadline = coarseNow() + m_limits.idleTimeout;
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


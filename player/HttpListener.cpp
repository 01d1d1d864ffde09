#include "HttpListener.h"

#include <algorithm>

#include <fcntl.h>

#include <boost/asio/ip/v6_only.hpp>

#include "Logger.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace
{
// Asio opens and accepts sockets without close-on-exec; a child process the
// host starts must not inherit the listener or a client's connection (it
// would hold them open after the server closed them, and keep the port).
void SetCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
} // namespace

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
    if (!ec) SetCloseOnExec(m_acceptor.native_handle());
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
        SetCloseOnExec(socket.native_handle());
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

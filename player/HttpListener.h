#pragma once

// The listening socket of the local HTTP server: one port on all interfaces,
// IPv6 with IPv4 mapped where the system has IPv6. Address reuse only lets it
// bind over closed connections; without port reuse a second listener on the
// port fails. Runs on the loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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

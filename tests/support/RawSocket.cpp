/*
 * Wraps blocking loopback sockets so a test can control each byte, as a client or as a
 * hand-written server. In RawSocket the descriptor doubles as the state: -1 means closed, and the
 * read methods set it when the peer ends the connection. Everything received stays in m_received,
 * and the reads differ just in the condition they pass to readWhile(). LoopbackListener hands its
 * accepted connections out as RawSocket objects, either directly or to a handler on its thread.
 */
#include "RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace test_support
{
RawSocket::RawSocket(int port, bool ipv6, int receiveBuffer)
{
    m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    int rc;
    if (ipv6)
    {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        rc = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    else
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    // A failed connect leaves m_fd at -1, which is how ok() reports it.
    if (rc != 0) close();
}

std::unique_ptr<RawSocket> RawSocket::Adopt(int fd)
{
    // The default constructor is private, so make_unique can't be used here.
    std::unique_ptr<RawSocket> socket(new RawSocket());
    socket->m_fd = fd;
    return socket;
}

RawSocket::~RawSocket()
{
    close();
}

void RawSocket::close()
{
    if (m_fd >= 0) ::close(m_fd);
    // Marks the socket closed, so a second call or the destructor doesn't close a descriptor
    // number the system may have given out again.
    m_fd = -1;
}

void RawSocket::reset()
{
    if (m_fd < 0) return;
    linger hard{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close();
}

void RawSocket::shutdownWrite()
{
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

size_t RawSocket::queued() const
{
    int count = 0;
    // A closed socket or a failed query counts as 0, the same as nothing waiting.
    if (m_fd < 0 || ioctl(m_fd, FIONREAD, &count) != 0) return 0;
    return static_cast<size_t>(count);
}

bool RawSocket::send(const std::string& data)
{
    size_t sent = 0;
    while (m_fd >= 0 && sent < data.size())
    {
        // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; SIGPIPE would by default end the process.
        const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return m_fd >= 0;
}

std::string RawSocket::readUntil(const std::string& text, std::chrono::milliseconds timeout)
{
    // Searches all that was ever received, so a text that came with an earlier read returns at
    // once. An empty text always wants more, which is what readAll() relies on.
    return readWhile([&] { return text.empty() || m_received.find(text) == std::string::npos; }, timeout);
}

std::string RawSocket::readAtLeast(size_t size, std::chrono::milliseconds timeout)
{
    return readWhile([&] { return m_received.size() < size; }, timeout);
}

std::string RawSocket::readWhile(const std::function<bool()>& wantMore, std::chrono::milliseconds timeout)
{
    // One deadline for the whole read, so a peer that trickles bytes can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_fd >= 0 && wantMore())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        // 0 is the peer's orderly end and a negative value an error. Both close the socket but
        // keep what was received.
        if (n <= 0)
        {
            close();
            break;
        }
        m_received.append(buf, static_cast<size_t>(n));
    }
    return m_received;
}

std::string RawSocket::readAll(std::chrono::milliseconds timeout)
{
    return readUntil(std::string(), timeout);
}

bool RawSocket::waitClosed(std::chrono::milliseconds timeout)
{
    // Reads on past any data still to come, since the end of the stream shows up only after it; a
    // timeout leaves the socket open.
    readAll(timeout);
    return m_fd < 0;
}
LoopbackListener::LoopbackListener(int backlog)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the system picks a free one and getsockname() reads it back into addr.
    socklen_t length = sizeof(addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, backlog) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    // Joined first, because the thread still uses m_fd. This can wait as long as the thread's own
    // accept or read timeouts.
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_fillers) ::close(fd);
    if (m_fd >= 0) ::close(m_fd);
}

std::string LoopbackListener::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::unique_ptr<RawSocket> LoopbackListener::accept(std::chrono::milliseconds timeout)
{
    if (m_fd < 0) return nullptr;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return nullptr;
    return RawSocket::Adopt(client);
}

void LoopbackListener::serve(std::function<void(RawSocket& client, const std::string& head)> handler,
                             int connections)
{
    // A second call waits for the earlier connections to finish; assigning to a joinable thread
    // would terminate the process.
    if (m_thread.joinable()) m_thread.join();
    m_thread = std::thread([this, handler = std::move(handler), connections] {
        for (int i = 0; i < connections; ++i)
        {
            auto client = accept();
            // If no connection comes in time, the remaining ones are given up too.
            if (!client) return;
            // May hold more than the head, such as body bytes that arrived with it, or less if the
            // peer closed or the time ran out.
            const std::string head = client->readUntil("\r\n\r\n");
            handler(*client, head);
        }
    });
}

void LoopbackListener::fillAcceptQueue(int connections)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Non-blocking, so it returns before the handshake is done and the result is ignored. The
        // descriptors stay open until the destructor to keep their places.
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        m_fillers.push_back(fd);
    }
    // The first one takes the queue's place: wait until it is in.
    if (!m_fillers.empty())
    {
        // A socket becomes writable once its connect completes; the wait is limited to 2 s.
        pollfd p{m_fillers.front(), POLLOUT, 0};
        poll(&p, 1, 2000);
    }
}
} // namespace test_support

#pragma once

#include <chrono>
#include <string>

namespace test_support
{
// A plain TCP client on loopback for byte-exact HTTP checks.
class RawSocket
{
public:
    // Connects to 127.0.0.1 (or ::1 with ipv6) on the port; ok() tells.
    // receiveBuffer > 0 sets the socket's receive buffer before connecting,
    // so a client that does not read closes its window early.
    explicit RawSocket(int port, bool ipv6 = false, int receiveBuffer = 0);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool ok() const { return m_fd >= 0; }
    bool send(const std::string& data);
    // Reads until the peer closes or the time runs out; what came so far.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the text has been seen (or the peer closes / time runs out).
    std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closed the connection within the time.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Ends the sending side only (half-close); reading goes on.
    void shutdownWrite();
    void close();
    // Bytes received by the system and not read yet.
    size_t queued() const;

private:
    int m_fd = -1;
    std::string m_received;
};
} // namespace test_support

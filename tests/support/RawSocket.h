#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // Takes over a connected descriptor (an accepted connection).
    static std::unique_ptr<RawSocket> Adopt(int fd);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool ok() const { return m_fd >= 0; }
    bool send(const std::string& data);
    // Reads until the peer closes or the time runs out; what came so far.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the text has been seen (or the peer closes / time runs out).
    std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until size bytes have come in all (or the peer closes / time runs
    // out); everything received so far.
    std::string readAtLeast(size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closed the connection within the time.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Ends the sending side only (half-close); reading goes on.
    void shutdownWrite();
    void close();
    // Closes with a reset (SO_LINGER 0) instead of the orderly end.
    void reset();
    // Bytes received by the system and not read yet.
    size_t queued() const;

private:
    RawSocket() = default;
    // Reads while more is wanted and the peer and the time allow.
    std::string readWhile(const std::function<bool()>& wantMore, std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::string m_received;
};

// A listening TCP socket on 127.0.0.1 for peers a test writes by hand
// (answers no real server gives). Whatever it accepted or started is closed
// and joined by its destructor.
class LoopbackListener
{
public:
    // backlog 0 with fillAcceptQueue makes a peer whose connections never
    // complete.
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0 && m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path = "") const;

    // Waits for one connection; null when none came in time.
    std::unique_ptr<RawSocket> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // On a thread of its own: accepts up to `connections` connections, one
    // after the other, reads each request head and hands the connection to
    // the handler (which answers and may simply return: the connection is
    // closed after it).
    void serve(std::function<void(RawSocket& client, const std::string& head)> handler, int connections = 1);
    // Opens connections to itself that it never accepts, so that a listener
    // with a small backlog drops further connection attempts.
    void fillAcceptQueue(int connections);

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
    std::thread m_thread;
};
} // namespace test_support

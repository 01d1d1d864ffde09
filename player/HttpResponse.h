#pragma once

// The response of one local HTTP request, as the server hands it out. Every
// operation runs on the loop thread and does nothing once the response has
// ended or the connection has gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HttpConnection;

// How a file body went (HttpResponse::sendFile).
enum class HttpFileSendResult
{
    Complete,  // every byte is in the socket; the response is done
    FileEnded, // the file gave out before the length announced
    ReadFailed // reading the file failed
};

class HttpResponse
{
public:
    HttpResponse(std::shared_ptr<HttpConnection> connection, uint64_t serial)
        : m_connection(std::move(connection)), m_serial(serial)
    {
    }

    bool active() const;
    // The status text, such as "200 OK"; without one "200 OK" is written.
    void writeStatus(const std::string& text);
    // Refuses names that are not tokens and values that would break the head
    // (CR, LF, NUL), and the framing headers, which the response writes itself.
    void writeHeader(const std::string& name, const std::string& value);
    // One piece of a response of unknown length (chunked); an empty piece
    // writes nothing.
    void write(std::string_view data);
    // The last (or only) piece; a response not yet started gets its length.
    void end(std::string_view data);
    // The first totalSize bytes of the open file as the body, with that
    // length: sent from the file straight to the socket (sendfile) whenever
    // the socket takes more. The descriptor must stay open until done runs,
    // or until the abort handler does when the client goes first. A file
    // that ends early or fails to read ends the connection after done (the
    // abort handler is not called then).
    void sendFile(int fd, uint64_t totalSize, std::function<void(HttpFileSendResult)> done);
    // Called with the body offset reached when the socket, full before, takes
    // more again.
    void onWritable(std::function<void(uint64_t)> handler);
    void onAborted(std::function<void()> handler);
    void setTimeoutEnabled(bool enabled);
    void close();
    // 4 bytes for IPv4, 16 for IPv6, empty when unknown.
    const std::vector<uint8_t>& remoteAddress() const;
    // The same, shared: the connection's own, kept by whoever holds it.
    const std::shared_ptr<const std::vector<uint8_t>>& sharedRemoteAddress() const;

private:
    std::shared_ptr<HttpConnection> m_connection;
    uint64_t m_serial;
};

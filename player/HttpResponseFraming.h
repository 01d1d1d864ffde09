#pragma once

// The bytes of one local HTTP response: status line, head and body framing
// (a length, chunks, or the close for HTTP/1.0), appended to the caller's
// output. It knows nothing of sockets; the connection sends what it writes.

#include <cstdint>
#include <string>
#include <string_view>

class HttpResponseFraming
{
public:
    // A new response to a request of that version and keep-alive wish.
    void reset(bool http10, bool keepAlive);

    // The status text, such as "200 OK"; only the first counts, and without
    // one "200 OK" is written.
    void status(const std::string& text);
    // Refuses (and logs) names that are not tokens and values that would
    // break the head (CR, LF, NUL); skips the framing headers, which the
    // response writes itself. Nothing once the head is out.
    void header(const std::string& name, const std::string& value);

    // One piece of a body of unknown length; an empty piece writes only the
    // head. True when the response is complete with it (a status that
    // carries no body).
    bool piece(std::string_view data, std::string& out);
    // The last (or only) piece; a response not yet started gets its length.
    void last(std::string_view data, std::string& out);
    // The head of a response of the given total length, unless already out.
    void sizedHead(uint64_t totalSize, std::string& out);

    bool headEnded() const { return m_headEnded; }
    // The connection closes once this response is out.
    bool closeAtEnd() const { return m_closeAtEnd; }

private:
    bool bodyForbidden() const;
    void endHead(std::string_view framing, std::string& out);
    void ensureStatus();

    bool m_http10 = false;
    bool m_keepAlive = true;
    bool m_statusWritten = false;
    int m_status = 200;
    bool m_headEnded = false;
    bool m_chunked = false;
    bool m_closeAtEnd = false;
    std::string m_head; // status line and headers until the head ends
};

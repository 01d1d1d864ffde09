/*
 * Builds a response as text appended to the caller's string. Status and headers collect in m_head
 * until the first call of piece, last or sizedHead ends the head; that call also settles the
 * framing: a known length, chunks for HTTP/1.1, or closing the connection for HTTP/1.0. The status
 * must come before the headers, because the first header fixes a missing status as 200 OK. reset
 * starts the next response.
 */
#include "HttpResponseFraming.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "Logger.h"

namespace
{
// A header name is a token: letters, digits and "!#$%&'*+-.^_`|~" (ASCII,
// whatever the locale).
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool isTokenChar(unsigned char c)
{
    return kTokenChars[c];
}

// "Content-Length: N\r\n", made without the heap.
class LengthLine
{
public:
    explicit LengthLine(uint64_t length)
    {
        static constexpr char kName[] = "Content-Length: ";
        std::memcpy(m_text, kName, sizeof(kName) - 1);
        // Two bytes stay free for the line break. The name takes 16 bytes and a 64-bit length at
        // most 20 digits, so 38 of the 48 bytes are enough.
        char* end = std::to_chars(m_text + sizeof(kName) - 1, m_text + sizeof(m_text) - 2, length).ptr;
        *end++ = '\r';
        *end++ = '\n';
        m_size = static_cast<size_t>(end - m_text);
    }
    // Points into this object: use it before the object goes, as the calls to endHead do within
    // one expression.
    std::string_view view() const { return {m_text, m_size}; }

private:
    char m_text[48];
    size_t m_size = 0;
};

LengthLine lengthLine(uint64_t length)
{
    return LengthLine(length);
}

bool safeHeader(const std::string& name, const std::string& value)
{
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}
} // namespace

void HttpResponseFraming::reset(bool http10, bool keepAlive)
{
    std::string head = std::move(m_head); // its room serves the next head
    head.clear();
    *this = HttpResponseFraming();
    m_head = std::move(head);
    m_http10 = http10;
    m_keepAlive = keepAlive;
}

void HttpResponseFraming::status(const std::string& text)
{
    if (m_statusWritten) return;
    m_head.assign("HTTP/1.1 ").append(text).append("\r\n");
    // The leading digits ("404 NOT OK" is 404).
    m_status = 0;
    // At most three digits count, built up as 4, 40, 404; text without leading digits gives 0.
    for (size_t i = 0; i < text.size() && i < 3 && text[i] >= '0' && text[i] <= '9'; ++i)
        m_status = m_status * 10 + (text[i] - '0');
    m_statusWritten = true;
}

void HttpResponseFraming::ensureStatus()
{
    if (m_statusWritten) return;
    m_head.assign("HTTP/1.1 200 OK\r\n");
    m_statusWritten = true;
}

void HttpResponseFraming::header(const std::string& name, const std::string& value)
{
    if (m_headEnded) return;
    if (!safeHeader(name, value))
    {
        VLOG(LogLevel::Warning, "HTTP: Refusing response header \"%s\" with a line break or bad character.",
             name);
        return;
    }
    // A second length or encoding would contradict the one endHead writes.
    if (boost::beast::iequals(name, "content-length") || boost::beast::iequals(name, "transfer-encoding")) return;
    ensureStatus();
    m_head += name;
    m_head += ": ";
    m_head += value;
    m_head += "\r\n";
}

bool HttpResponseFraming::bodyForbidden() const
{
    return (m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304;
}

void HttpResponseFraming::endHead(std::string_view framing, std::string& out)
{
    ensureStatus();
    out += m_head;
    if (bodyForbidden())
    {
        // No body and no framing; after an interim status nothing more can
        // follow on this connection, so it closes.
        framing = {};
        if (m_status < 200) m_closeAtEnd = true;
    }
    else if (m_http10 && m_keepAlive && !m_closeAtEnd)
    {
        // HTTP/1.0 closes by default, so keeping the connection open must be announced.
        out += "Connection: keep-alive\r\n";
    }
    out += framing;
    out += "\r\n";
    m_head.clear();
    m_headEnded = true;
}

bool HttpResponseFraming::piece(std::string_view data, std::string& out)
{
    if (!m_headEnded)
    {
        if (bodyForbidden())
        {
            endHead({}, out);
            return true;
        }
        if (m_http10)
        {
            // No chunked framing for HTTP/1.0: the end of the body is the close.
            m_closeAtEnd = true;
            endHead({}, out);
        }
        else
        {
            m_chunked = true;
            endHead("Transfer-Encoding: chunked\r\n", out);
        }
    }
    // An empty chunk would read as the end of the body, so nothing is written.
    if (data.empty()) return false;
    if (m_chunked)
    {
        // The chunk size is in hexadecimal: 26 bytes give "1a".
        out += fmt::format("{:x}\r\n", data.size());
        out += data;
        out += "\r\n";
    }
    else
    {
        out += data;
    }
    return false;
}

void HttpResponseFraming::last(std::string_view data, std::string& out)
{
    if (!m_headEnded)
    {
        endHead(lengthLine(data.size()).view(), out);
        // A status such as 204 gets the head alone; the data is dropped.
        if (!bodyForbidden()) out += data;
        return;
    }
    piece(data, out);
    // The zero-length chunk ends the body; without it the client keeps waiting.
    if (m_chunked) out += "0\r\n\r\n";
}

void HttpResponseFraming::sizedHead(uint64_t totalSize, std::string& out)
{
    if (!m_headEnded) endHead(lengthLine(totalSize).view(), out);
}

#pragma once

#include <cstddef>
#include <string>

// The parser of a server-sent event stream, on bytes alone (no I/O): text is
// appended as it arrives and messages are taken out one at a time. Line ends
// LF, CRLF and a lone CR all count as LF, also when a CR and its LF arrive in
// different pieces. Each byte is scanned a bounded number of times however
// the stream is cut, so a long message without its blank line costs linear
// time.
class EventStreamParser
{
public:
    void append(const char* data, size_t size);

    // One message: a block up to the next blank line ("event" and "data"
    // fields; several data lines joined by LF), or a lone comment line at
    // the front without its blank line, reported as event "ping". False
    // while no whole message is held. Fields not in the message are left
    // as they are.
    bool next(std::string& event, std::string& data);

    // Text appended and not yet taken out as a message.
    size_t pendingSize() const { return m_text.size() - m_start; }
    std::string pendingText() const { return m_text.substr(m_start); }
    void clear();

private:
    void parseBlock(size_t begin, size_t end, std::string& event, std::string& data) const;
    void compact();

    std::string m_text;      // normalised text; messages before m_start are taken
    size_t m_start = 0;      // first byte not yet taken
    size_t m_blankFrom = 0;  // where the search for the next blank line goes on
    size_t m_lineFrom = 0;   // where the search for the end of a leading comment goes on
    bool m_afterCR = false;  // the last byte appended was a CR (its LF may follow)
};

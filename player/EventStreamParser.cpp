#include "EventStreamParser.h"

#include <algorithm>

namespace
{
// Taken text is dropped from the front once it is this large and more than
// half of what is held.
constexpr size_t kCompactAt = 65536;
} // namespace

void EventStreamParser::append(const char* data, size_t size)
{
    m_text.reserve(m_text.size() + size);
    for (size_t i = 0; i < size; ++i)
    {
        const char c = data[i];
        if (m_afterCR)
        {
            m_afterCR = false;
            if (c == '\n') continue;
        }
        if (c == '\r')
        {
            m_text += '\n';
            m_afterCR = true;
        }
        else
        {
            m_text += c;
        }
    }
}

bool EventStreamParser::next(std::string& event, std::string& data)
{
    m_blankFrom = std::max(m_blankFrom, m_start);
    const size_t blank = m_text.find("\n\n", m_blankFrom);
    if (blank == std::string::npos)
    {
        // Searched up to the last byte, which may start a blank line.
        m_blankFrom = m_text.empty() ? 0 : std::max(m_start, m_text.size() - 1);
        // A comment line on its own (a keep-alive) is reported as "ping".
        if (pendingSize() >= 2 && m_text[m_start] == ':')
        {
            m_lineFrom = std::max(m_lineFrom, m_start);
            const size_t end = m_text.find('\n', m_lineFrom);
            if (end == std::string::npos)
            {
                m_lineFrom = m_text.size();
                return false;
            }
            m_start = end + 1;
            m_lineFrom = m_start;
            event = "ping";
            compact();
            return true;
        }
        return false;
    }
    parseBlock(m_start, blank, event, data);
    m_start = blank + 2;
    m_blankFrom = m_start;
    m_lineFrom = m_start;
    compact();
    return true;
}

void EventStreamParser::parseBlock(size_t begin, size_t end, std::string& event, std::string& data) const
{
    bool haveData = false;
    size_t start = begin;
    while (start <= end)
    {
        size_t lineEnd = m_text.find('\n', start);
        if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
        const size_t lineStart = start;
        start = lineEnd + 1;
        const auto first = m_text.begin() + static_cast<std::ptrdiff_t>(lineStart);
        const auto last = m_text.begin() + static_cast<std::ptrdiff_t>(lineEnd);
        const size_t colon = static_cast<size_t>(std::find(first, last, ':') - m_text.begin());
        if (colon >= lineEnd || colon == lineStart) continue;
        const std::string name = m_text.substr(lineStart, colon - lineStart);
        // One space after the colon belongs to the syntax, not to the value.
        size_t valueStart = colon + 1;
        if (valueStart < lineEnd && m_text[valueStart] == ' ') ++valueStart;
        const std::string value = m_text.substr(valueStart, lineEnd - valueStart);
        if (name == "event")
        {
            event = value;
        }
        else if (name == "data")
        {
            // Several data lines make one value, joined by line feeds.
            if (haveData) data += '\n';
            data += value;
            haveData = true;
        }
    }
}

void EventStreamParser::compact()
{
    if (m_start < kCompactAt || m_start * 2 < m_text.size()) return;
    m_text.erase(0, m_start);
    m_blankFrom -= std::min(m_blankFrom, m_start);
    m_lineFrom -= std::min(m_lineFrom, m_start);
    m_start = 0;
}

void EventStreamParser::clear()
{
    m_text.clear();
    m_start = 0;
    m_blankFrom = 0;
    m_lineFrom = 0;
    m_afterCR = false;
}

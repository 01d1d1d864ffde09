#include "HttpResponse.h"

#include "HttpConnection.h"

bool HttpResponse::active() const
{
    return m_connection->isCurrent(m_serial);
}

void HttpResponse::writeStatus(const std::string& text)
{
    m_connection->writeStatus(m_serial, text);
}

void HttpResponse::writeHeader(const std::string& name, const std::string& value)
{
    m_connection->writeHeader(m_serial, name, value);
}

void HttpResponse::write(std::string_view data)
{
    m_connection->write(m_serial, data);
}

void HttpResponse::end(std::string_view data)
{
    m_connection->end(m_serial, data);
}

std::pair<bool, bool> HttpResponse::tryEnd(std::string_view data, uint64_t totalSize)
{
    return m_connection->tryEnd(m_serial, data, totalSize);
}

uint64_t HttpResponse::writeOffset() const
{
    return m_connection->m_offset;
}

void HttpResponse::onWritable(std::function<bool(uint64_t)> handler)
{
    if (active()) m_connection->m_writableHandler = std::move(handler);
}

void HttpResponse::onAborted(std::function<void()> handler)
{
    if (active()) m_connection->m_abortHandler = std::move(handler);
}

void HttpResponse::setTimeoutEnabled(bool enabled)
{
    if (active()) m_connection->setTimeoutEnabled(enabled);
}

void HttpResponse::close()
{
    if (active()) m_connection->close();
}

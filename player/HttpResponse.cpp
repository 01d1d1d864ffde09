/*
 * Forwards each operation to the connection that carries the response. Writes pass the serial
 * along so the connection can tell which response they belong to; the operations that take no
 * serial check active() first. A handle kept too long thus cannot touch a later response on the
 * same connection. The address getters need no check, as the address belongs to the connection.
 */
#include "HttpResponse.h"

#include "HttpConnection.h"

const std::vector<uint8_t>& HttpResponse::remoteAddress() const
{
    return *m_connection->m_remoteAddress;
}

const std::shared_ptr<const std::vector<uint8_t>>& HttpResponse::sharedRemoteAddress() const
{
    return m_connection->m_remoteAddress;
}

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

void HttpResponse::sendFile(int fd, uint64_t totalSize, std::function<void(HttpFileSendResult)> done)
{
    m_connection->sendFile(m_serial, fd, totalSize, std::move(done));
}

void HttpResponse::onWritable(std::function<void(uint64_t)> handler)
{
    if (active()) m_connection->m_writableHandler = std::move(handler);
}

// One handler is kept, so a later call replaces the earlier one.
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

#pragma once

#include <memory>
#include <string>

// One way of reaching a media server: a base URI (scheme, host, optional
// port) and whether it is on the local network or goes through a relay.
// Host names of the secure-connection domain that spell an address in their
// first label are decoded once here; transfers for the connection are then
// pinned to that address (NetworkRequest::AddDnsEntry). Immutable after
// construction and shared freely between threads.
class NetworkConnection
{
public:
    NetworkConnection(const std::string& uri, bool local, bool relay);

    const std::string uri;
    const bool local;
    const bool relay;

    // The decoded host name, address and port; empty, empty and 0 when the
    // URI is not address-encoded (or its address is not valid).
    std::string host() const { return m_host; }
    std::string address() const { return m_address; }
    int port() const { return m_port; }
    // True for a decoded IPv4 address in 10/8, 172.16/12 or 192.168/16.
    bool isPrivate() const { return m_private; }

private:
    void decode();

    std::string m_host;
    std::string m_address;
    int m_port = 0;
    bool m_private = false;
};

/*
 * Reads an IP address out of the host name of a base URI. Construction runs the whole decode once:
 * the URI is matched against an IPv4 pattern, then an IPv6 one, the numbers are checked and joined
 * into address text, and inet_pton and the port check come last. The members are stored only after
 * every check has passed, so a URI that fails leaves them at their empty defaults, and host,
 * address and port are set together.
 */
#include "NetworkConnection.h"

#include <arpa/inet.h>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "Lasting.h"
#include "Logger.h"
#include "MediaService.h"

namespace
{
RE2::Options caseless()
{
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return options;
}

// The host name must end the authority: a longer name that merely begins
// like an address-encoded one is another host.
constexpr char kHostEnd[] = "(?::([0-9]+))?(?:[/?#]|$)";

// The patterns last until the process ends (never destroyed): connections
// are made on engine threads too.
const RE2& hostRx()
{
    // Groups in order: scheme, whole host, four numbers, port. decode() passes its outputs in this
    // same order.
    static const Lasting<RE2> rx("^(https?)://(([0-9]+)-([0-9]+)-([0-9]+)-([0-9]+)\\.[a-z0-9]+\\." +
                                     RE2::QuoteMeta(media_service::kSecureConnectionDomain) + ")" + kHostEnd,
                                 caseless());
    return *rx;
}

const RE2& hostRxIPv6()
{
    // Each group is exactly four hex digits, so a shortened address does not match.
    const std::string group = "([0-9a-f]{4})";
    static const Lasting<RE2> rx("^(https?)://(" + group + "-" + group + "-" + group + "-" + group + "-" + group +
                                     "-" + group + "-" + group + "-" + group + "\\.[a-z0-9]+\\." +
                                     RE2::QuoteMeta(media_service::kSecureConnectionDomain) + ")" + kHostEnd,
                                 caseless());
    return *rx;
}

// One number of a dotted IPv4 address: decimal 0 to 255 without leading
// zeros, so that every reader of the text sees the same address.
bool parseOctet(const std::string& text, uint32_t& value)
{
    // Three digits at most keep the value below 1000, so it cannot overflow.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
    return value <= 255;
}

bool parsePort(const std::string& text, const std::string& scheme, int& port)
{
    if (text.empty())
    {
        // The patterns admit two schemes, and length tells them apart whatever their case: five
        // letters is https.
        port = scheme.size() == 5 ? 443 : 80;
        return true;
    }
    // Five digits fit an int, so std::stoi cannot throw; 70000 is then refused by the range.
    if (text.size() > 5) return false;
    port = std::stoi(text);
    return port > 0 && port <= 65535;
}

bool isPrivateIPv4(uint32_t packed)
{
    return (packed >> 24) == 10 || (packed >> 20) == ((172u << 4) | 1u) || (packed >> 16) == ((192u << 8) | 168u);
}
} // namespace

NetworkConnection::NetworkConnection(const std::string& uri_, bool local_, bool relay_)
    : uri(uri_), local(local_), relay(relay_)
{
    decode();
}

void NetworkConnection::decode()
{
    std::string scheme, host, n[4], portText;
    if (RE2::PartialMatch(uri, hostRx(), &scheme, &host, &n[0], &n[1], &n[2], &n[3], &portText))
    {
        uint32_t packed = 0;
        int port = 0;
        for (const auto& number : n)
        {
            uint32_t octet = 0;
            if (!parseOctet(number, octet))
            {
                VLOG(LogLevel::Error, "Network Connection: Invalid URL: %s", uri);
                return;
            }
            // The first number ends in the top byte: 10-0-0-5 gives 0x0A000005.
            packed = (packed << 8) | octet;
        }
        const std::string address = fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]);
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || !parsePort(portText, scheme, port))
        {
            VLOG(LogLevel::Error, "Network Connection: Invalid URL: %s", uri);
            return;
        }
        m_host = host;
        m_address = address;
        m_port = port;
        m_private = isPrivateIPv4(packed);
        return;
    }

    std::string g[8];
    if (RE2::PartialMatch(uri, hostRxIPv6(), &scheme, &host, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6],
                          &g[7], &portText))
    {
        const std::string address =
            fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
        in6_addr parsed{};
        int port = 0;
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1 || !parsePort(portText, scheme, port))
        {
            VLOG(LogLevel::Error, "Network Connection: Invalid URL: %s", uri);
            return;
        }
        // m_private stays false here, as it describes IPv4 only.
        m_host = host;
        m_address = address;
        m_port = port;
    }
}

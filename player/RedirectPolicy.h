#pragma once

#include <optional>
#include <string>

// The one rule for HTTP redirects of every transfer of the engine: only http
// and https are spoken, https never falls back to http, and what was meant
// for one origin (the host's headers, tokens among them) never goes to
// another.
class RedirectPolicy
{
public:
    enum class Verdict
    {
        Follow,                   // same origin: the request goes on as it was
        FollowWithoutCredentials, // another origin: without the caller's headers
        Refuse,                   // not http(s), a downgrade, or no URL at all
    };

    // Scheme, host and port of a URL, lower-cased, read by libcurl's own
    // parser so they agree with what a transfer uses; the port is filled in
    // from the scheme when the URL has none.
    struct Origin
    {
        std::string scheme;
        std::string host;
        std::string port;
        bool operator==(const Origin&) const = default;
    };
    static std::optional<Origin> OriginOf(const std::string& url);

    static Verdict Check(const std::string& from, const std::string& to);

    // The protocols every handle may use, for CURLOPT_PROTOCOLS_STR and
    // CURLOPT_REDIR_PROTOCOLS_STR.
    static constexpr const char* kProtocols = "http,https";
};

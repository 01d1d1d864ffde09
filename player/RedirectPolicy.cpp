/*
 * Judges a redirect by splitting both URLs with libcurl's parser and comparing scheme, host and
 * port, with a refusal when either cannot be split.
 */
#include "RedirectPolicy.h"

#include <cctype>

#include "CurlHandles.h"

namespace
{
std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool part(CURLU* url, CURLUPart which, unsigned flags, std::string& out)
{
    char* raw = nullptr;
    const CURLUcode result = curl_url_get(url, which, &raw, flags);
    CurlTextPtr text(raw);
    if (result != CURLUE_OK || !text) return false;
    out = lower(text.get());
    return true;
}

bool spoken(const std::string& scheme)
{
    return scheme == "http" || scheme == "https";
}
} // namespace

std::optional<RedirectPolicy::Origin> RedirectPolicy::OriginOf(const std::string& url)
{
    CurlUrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Origin origin;
    // The port is asked for with its default, so an https URL without a port gives 443 and equals
    // one that spells 443 out.
    if (!part(parsed.get(), CURLUPART_SCHEME, 0, origin.scheme) || !part(parsed.get(), CURLUPART_HOST, 0, origin.host) ||
        !part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port))
        return std::nullopt;
    return origin;
}

RedirectPolicy::Verdict RedirectPolicy::Check(const std::string& from, const std::string& to)
{
    const auto source = OriginOf(from);
    const auto target = OriginOf(to);
    if (!source || !target || !spoken(target->scheme)) return Verdict::Refuse;
    if (source->scheme == "https" && target->scheme == "http") return Verdict::Refuse;
    // A move from http to https gets this far, but its scheme differs (and its port, 80 against
    // 443 by default), so it goes on without credentials.
    return *source == *target ? Verdict::Follow : Verdict::FollowWithoutCredentials;
}

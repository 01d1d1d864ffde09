/*
 * Decides which URL is fetched for a queue entry and how long it overlaps with the entry before
 * it. selectPart takes a local file first, then the first stored part that fits the bitrate limit
 * and the codec list, and falls back to a server transcode; the source tells it whether a URL may
 * carry the access token. ComputeOverlap parses the ramp texts of two neighbouring items, finds
 * where each crosses a common played loudness and turns the two times into milliseconds.
 * selectPart leaves the item unchanged and hands out new parts, except for a local file, which is
 * the stored part itself.
 */
#include "MediaItem.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

// The plain digest functions: the EVP interface would initialise the whole
// library context (configuration file, providers) for one hash, which costs
// a few megabytes of resident memory in every process that plays an item.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "Logger.h"
#include "MediaService.h"
#include "NetworkConnection.h"
#include "Settings.h"
#include "Utils.h"

namespace
{
// The parts of a URL that decide which server it reaches, in a form that compares with ==.
// originOf sets valid as its last step, so each early return leaves an origin that ownsUrl
// refuses.
struct Origin
{
    std::string scheme;
    std::string host;
    int port = 0;
    bool valid = false;
};

// The character is taken as unsigned because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Scheme, host and port of an absolute http(s) URL.
Origin originOf(const std::string& url)
{
    Origin origin;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return origin;
    origin.scheme = lower(url.substr(0, schemeEnd));
    if (origin.scheme != "http" && origin.scheme != "https") return origin;
    const size_t start = schemeEnd + 3;
    // The server part ends at the first slash, question mark or hash, since a URL may have a query
    // without any path.
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops user information before the host; the last @ counts, because what follows it is the
    // host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    // A bracketed IPv6 address contains colons itself, so the port is looked for behind the
    // closing bracket. The brackets stay part of the host.
    if (!authority.empty() && authority[0] == '[')
    {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return origin;
        origin.host = lower(authority.substr(0, close + 1));
        if (close + 1 < authority.size())
        {
            if (authority[close + 1] != ':') return origin;
            portText = authority.substr(close + 2);
        }
    }
    else
    {
        const size_t colon = authority.find(':');
        origin.host = lower(authority.substr(0, colon));
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (origin.host.empty()) return origin;
    // Filling in the default makes an https URL without a port equal to one that spells out 443.
    if (portText.empty())
        origin.port = origin.scheme == "https" ? 443 : 80;
    else
    {
        // The number has to take up the whole text: "80a" converts to 80 but leaves a rest, and
        // the origin stays invalid.
        auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), origin.port);
        if (ec != std::errc() || ptr != portText.data() + portText.size()) return origin;
    }
    origin.valid = true;
    return origin;
}

// A decimal number from the start of the text, after leading white space;
// what follows the number is ignored. Independent of the process locale.
bool readNumber(const std::string& text, float& value)
{
    // std::from_chars skips no white space and refuses a leading plus, so both are stepped over by
    // hand. It does accept "inf" and "nan", which callers have to expect.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p < end && *p == '+') ++p;
    auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    return ec == std::errc() && ptr != p;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare cuts the range to the length of the text, so a text shorter than the prefix is
    // simply unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

MediaSource::MediaSource(const std::string& source_, const std::string& token_, const std::string& sourceVersion_,
                         const std::vector<std::shared_ptr<NetworkConnection>>& connections_)
    : source(source_), token(token_), sourceVersion(sourceVersion_), connections(connections_)
{
}

// False when there is no connection or the first one is null.
bool MediaSource::local() const
{
    return !connections.empty() && connections.front() && connections.front()->local;
}

bool MediaSource::isPodcastProvider() const
{
    return source.find(media_service::kPodcastProviderIdentifier) != std::string::npos;
}

// Both sides go through originOf, so letter case and a default port make no difference; host names
// are compared as text, not resolved. A bare server path has no origin and gives false, which is
// why selectPart tests for a leading slash separately.
bool MediaSource::ownsUrl(const std::string& url) const
{
    const Origin target = originOf(url);
    if (!target.valid) return false;
    for (const auto& connection : connections)
    {
        if (!connection) continue;
        const Origin own = originOf(connection->uri);
        if (own.valid && own.scheme == target.scheme && own.host == target.host && own.port == target.port)
            return true;
    }
    return false;
}

MediaPart::MediaPart(const std::string& endpoint_, int bitrate_, const std::string& container_,
                     const std::string& codec_, int sampleRate_, int channels_, bool playingImmediately_)
    : endpoint(endpoint_), bitrate(bitrate_), container(container_), codec(codec_), sampleRate(sampleRate_),
      channels(channels_), playingImmediately(playingImmediately_)
{
}

bool MediaPart::isFile() const
{
    return startsWith(endpoint, "file://");
}

// The text "-40 0.5;-20 1.2" gives two points, in the order of the text. A piece without a space
// or with an unreadable number is skipped and the rest is still used.
RampElements ParseRamp(const std::string& text)
{
    RampElements ramp;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        // Moved on before any of the checks below, so that a skipped piece cannot hold the loop in
        // place.
        start = end + 1;
        const size_t space = piece.find(' ');
        if (space == std::string::npos) continue;
        float db = 0.0f, t = 0.0f;
        if (!readNumber(piece.substr(0, space), db) || !readNumber(piece.substr(space + 1), t)) continue;
        // A time that is not finite (inf, nan) is no point of a ramp.
        if (!std::isfinite(t)) continue;
        ramp.push_back(std::make_shared<RampElement>(db, t));
    }
    return ramp;
}

// Walks the points in order and interpolates linearly between the last one below the target and
// the first one above it, so the levels should rise along the ramp. With points -40 dB at 1 s and
// -20 dB at 3 s, a target of -25 gives 1 + 15 * 2 / 20 = 2.5 s.
float ComputeTimeForLoudness(const RampElements& ramp, float targetDb)
{
    const RampElement* prev = nullptr;
    for (const auto& element : ramp)
    {
        if (element->db == targetDb) return element->t;
        if (element->db < targetDb)
        {
            prev = element.get();
            continue;
        }
        // The ramp starts above the target already, so there is nothing to interpolate from.
        if (!prev) return element->t;
        const float scaled = (targetDb - prev->db) * (element->t - prev->t);
        // With ordinary numbers the divisor is above zero, as the two levels lie on either side of
        // the target. A NaN level fails both comparisons above and makes the result NaN, which the
        // caps in ComputeOverlap absorb.
        return prev->t + scaled / (element->db - prev->db);
    }
    return 0.0f;
}

MediaItem::MediaItem(std::shared_ptr<MediaSource> source_, std::vector<std::shared_ptr<MediaPart>> parts_,
                     const std::string& identifier_, const std::string& key_, const std::string& ratingKey,
                     int startOffset, int endOffset, int displayOffset)
    : source(std::move(source_)), parts(std::move(parts_)), identifier(identifier_), key(key_),
      itemStartOffset(std::max(0, startOffset)), itemEndOffset(endOffset), itemDisplayOffset(displayOffset)
{
    // Reads the member, because the parameter has been moved from. A null source counts as an
    // empty host.
    uuid = ComputeMediaUuid(source ? source->source : std::string(), ratingKey);
    // DSD in a "dsf" container always plays at 88200 Hz. Set once here, so
    // that concurrent selections for the item only read the parts.
    for (const auto& part : parts)
        if (part && part->container == "dsf") part->sampleRate = 88200;
}

// Compares names exactly, in lower case. PCM passes in the wav and aiff containers and is refused
// in others, while any codec name beginning with "dsd" passes whatever its container.
bool MediaItem::isDirectPlayable(const MediaPart& part)
{
    constexpr std::string_view codecs[] = {"aac", "mp3", "flac", "alac", "ape", "vorbis", "opus"};
    if (std::find(std::begin(codecs), std::end(codecs), part.codec) != std::end(codecs)) return true;
    if (startsWith(part.codec, "dsd")) return true;
    return (part.container == "wav" || part.container == "aiff") && startsWith(part.codec, "pcm");
}

// The order of parts is the order of preference: the first that fits wins, not the best. Neither a
// null source nor null settings stop the selection.
std::shared_ptr<MediaPart> MediaItem::selectPart(const std::shared_ptr<Settings>& settings, int maxBitrate,
                                                 bool playingImmediately, bool& transcoding) const
{
    // A local file ignores the bitrate limit and the codec list. The stored part is returned
    // itself, so its own playingImmediately stays as it was.
    if (!parts.empty() && parts.front() && parts.front()->isFile())
    {
        transcoding = false;
        return parts.front();
    }

    const bool provider = !source || source->isProvider();
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const auto& part = parts[i];
        if (!part) continue;
        // A provider's last part is taken even when it does not fit, so the transcode request is
        // not reached after it. A null source counts as a provider.
        const bool lastOfProvider = i + 1 == parts.size() && provider;
        const bool fits = (maxBitrate == 0 || part->bitrate <= maxBitrate) && isDirectPlayable(*part);
        if (!lastOfProvider && !fits)
        {
            VLOG(LogLevel::Info, "Media: Passing on an item with bitrate %d and codec '%s'.", part->bitrate,
                 part->codec);
            continue;
        }

        std::map<std::string, std::string> args;
        // The token goes only to the source's own servers: a path on the
        // current connection, or a full URL on one of its connections.
        const bool ownServer = startsWith(part->endpoint, "/") || (!provider && source->ownsUrl(part->endpoint));
        // The source can still be null here when the endpoint is a server path.
        if (ownServer && source) args["X-Orvo-Token"] = source->token;
        if (!provider)
        {
            if (settings) settings->playerInfo->setHeaders(args);
            args.insert_or_assign("download", std::string(1, '1'));
        }
        // A provider's full URL without arguments stays exactly as it was given.
        const std::string url = args.empty() ? part->endpoint : Utils::AddArgsToUrl(part->endpoint, args);
        VLOG(LogLevel::Info, "Media: Found an item (%d channels) to direct play with bitrate under %d (it was %d kbps).",
             part->channels, maxBitrate, part->bitrate);
        transcoding = false;
        // A new part carries the finished URL, so the stored endpoint stays free of arguments and
        // the next selection starts from it again.
        return std::make_shared<MediaPart>(url, part->bitrate, part->container, part->codec, part->sampleRate,
                                           part->channels, playingImmediately);
    }

    const std::string clientIdentifier = settings ? settings->playerInfo->clientIdentifier() : std::string();
    // The same item on the same client gets the same session name each time.
    const std::string session = clientIdentifier + "-" + identifier;
    std::string profileExtra =
        "add-transcode-target(replace=true&type=musicProfile&context=streaming&protocol=http&container=ogg&"
        "audioCodec=opus)";
    if (settings && settings->conversionMixdownToStereo.load())
        profileExtra += "+add-limitation(scope=musicCodec&scopeName=opus&type=upperBound&name=audio.channels&"
                        "value=2&onlyTranscodes=true&replace=true)";
    // Never below stereo: a mono first part still counts as two channels.
    int channels = 2;
    if (!parts.empty() && parts.front() && parts.front()->channels > 2) channels = parts.front()->channels;
    const int conversionBitrate = settings ? settings->conversionBitrate.load() : 0;
    // Settings and limit are meant for a stereo pair and are scaled by channel. A setting of 256
    // with 6 channels gives 128 * 6 = 768; a limit of 128 lowers that to 64 * 6 = 384.
    int bitrate = (conversionBitrate / 2) * channels;
    if (maxBitrate != 0) bitrate = std::min(bitrate, (maxBitrate / 2) * channels);

    std::map<std::string, std::string> args = {
        {"path", key},
        {"musicBitrate", std::to_string(bitrate)},
        {"directPlay", "0"},
        {"session", session},
        {"X-Orvo-Session-Identifier", session},
        {"X-Orvo-Token", source ? source->token : std::string()},
        {"X-Orvo-Chunked", "1"},
        {"X-Orvo-Client-Profile-Extra", profileExtra},
    };
    if (settings) settings->playerInfo->setHeaders(args);
    transcoding = true;
    VLOG(LogLevel::Info,
         "Media: Couldn't find item with supported codec and bitrate under %d, transcoding with %d channels and "
         "bitrate %d kbps.",
         maxBitrate, channels, bitrate);
    return std::make_shared<MediaPart>(Utils::AddArgsToUrl("/audio/:/transcode/universal/start", args), bitrate,
                                       "ogg", "opus", 48000, channels, playingImmediately);
}

// The SHA-256 of "host-ratingKey" as 64 hex digits. Scheme and path are cut off, so http and https
// forms of a source give the same id; a port stays in and changes it.
std::string MediaItem::ComputeMediaUuid(const std::string& source, const std::string& ratingKey)
{
    std::string host = source;
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos) host = host.substr(scheme + 3);
    const size_t slash = host.find('/');
    if (slash != std::string::npos) host = host.substr(0, slash);
    const std::string input = host + "-" + ratingKey;

    unsigned char digest[SHA256_DIGEST_LENGTH];
    const unsigned int length = SHA256_DIGEST_LENGTH;
    SHA256_CTX context;
    // Each of these calls returns 1 on success; after a failure the id is empty rather than a hash
    // of partial data.
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, input.data(), input.size()) != 1 ||
        SHA256_Final(digest, &context) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// The played level is the ramp level plus the gain, so the ramp is searched at -16 minus the gain:
// a gain of -4 dB looks for -12. An end of 4 s and a start of 2.5 s give an overlap of 6500 ms and
// a ramp-in of 2500 ms; 12 s and 6 s give 15000 and 6000.
void MediaItem::ComputeOverlap(const std::shared_ptr<MediaItem>& previous, const std::shared_ptr<MediaItem>& item,
                               int& overlap, int& rampIn)
{
    if (!previous || !item || previous->endRamp.empty() || item->startRamp.empty()) return;
    const RampElements endRamp = ParseRamp(previous->endRamp);
    const RampElements startRamp = ParseRamp(item->startRamp);
    const float previousGain = std::isnan(previous->gain) ? 0.0f : previous->gain;
    const float gain = std::isnan(item->gain) ? 0.0f : item->gain;
    const float endLength = ComputeTimeForLoudness(endRamp, -16.0f - previousGain);
    const float startLength = ComputeTimeForLoudness(startRamp, -16.0f - gain);
    const float total = endLength + startLength;
    VLOG(LogLevel::Info, "RAMP: End ramp length: %.2f Start ramp length: %.2f Total overlap: %.2f.", endLength,
         startLength, total);
    // The cap takes the sum only below it, so a NaN sum gives the cap; a
    // negative length never makes a negative duration.
    const float cappedTotal = total < MAX_OVERLAP_SECONDS ? total : MAX_OVERLAP_SECONDS;
    const float cappedStart = startLength < MAX_OVERLAP_SECONDS ? startLength : MAX_OVERLAP_SECONDS;
    // Limited below before the conversion, which a value out of the int range
    // would make undefined.
    overlap = static_cast<int>(std::max(0.0f, 1000.0f * cappedTotal));
    rampIn = static_cast<int>(std::max(0.0f, 1000.0f * cappedStart));
}

void MediaItem::ComputeOverlap(const std::shared_ptr<MediaItem>& previous, const std::shared_ptr<MediaItem>& item,
                               std::atomic<int>& overlap, std::atomic<int>& rampIn)
{
    // Loaded first, because the int version may write nothing and the old values must then be
    // stored back unchanged.
    int computedOverlap = overlap.load();
    int computedRampIn = rampIn.load();
    ComputeOverlap(previous, item, computedOverlap, computedRampIn);
    overlap = computedOverlap;
    rampIn = computedRampIn;
}

#pragma once

// Fixed names of the media service that the engine talks to.
namespace media_service
{
// Host names under this domain whose first label spells an IPv4 or IPv6
// address ("192-168-1-20.<label>.<domain>") are connected to that address
// directly instead of being resolved.
inline constexpr const char* kSecureConnectionDomain = "direct.vantic.test";

// A source whose identifier contains this text is the service's podcast
// provider; its items are never cached partially.
inline constexpr const char* kPodcastProviderIdentifier = "provider.podcasts.vantic.test";
} // namespace media_service

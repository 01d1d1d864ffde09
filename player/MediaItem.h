#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class NetworkConnection;
class Settings;

// Where items come from: the server or provider URI, its access token, its
// version (empty for a provider) and the connections that reach it.
class MediaSource
{
public:
    MediaSource(const std::string& source, const std::string& token, const std::string& sourceVersion,
                const std::vector<std::shared_ptr<NetworkConnection>>& connections);

    const std::string source;
    const std::string token;
    const std::string sourceVersion;
    const std::vector<std::shared_ptr<NetworkConnection>> connections;

    // The first connection is on the local network.
    bool local() const;
    bool isProvider() const { return sourceVersion.empty(); }
    bool isPodcastProvider() const;
    // Whether a full URL goes to one of this source's own servers (the
    // scheme, host and port of one of its connections).
    bool ownsUrl(const std::string& url) const;
};

// One playable rendition of an item.
class MediaPart
{
public:
    MediaPart(const std::string& endpoint, int bitrate, const std::string& container, const std::string& codec,
              int sampleRate = 0, int channels = 0, bool playingImmediately = false);

    std::string endpoint; // server path, full URL or "file://" path
    int bitrate = 0;      // kbps
    std::string container;
    std::string codec;
    int sampleRate = 0;
    int channels = 0;
    bool playingImmediately = false;

    bool isFile() const;
};

// One point of a loudness ramp: level in dB and time in seconds.
class RampElement
{
public:
    RampElement(float db_, float t_) : db(db_), t(t_) {}
    float db;
    float t;
};

using RampElements = std::vector<std::shared_ptr<RampElement>>;

// Reads ramp text ("level time" pairs joined by ";"), whatever the locale.
RampElements ParseRamp(const std::string& text);
// The time at which the ramp crosses the target level; 0 when it never does.
float ComputeTimeForLoudness(const RampElements& ramp, float targetDb);

// The cap of crossfade overlap and ramp-in.
constexpr float MAX_OVERLAP_SECONDS = 15.0f;

// One queue entry.
class MediaItem
{
public:
    MediaItem(std::shared_ptr<MediaSource> source, std::vector<std::shared_ptr<MediaPart>> parts,
              const std::string& identifier, const std::string& key, const std::string& ratingKey,
              int startOffset, int endOffset, int displayOffset);

    std::shared_ptr<MediaSource> source;
    std::vector<std::shared_ptr<MediaPart>> parts;
    std::string uuid;
    std::string identifier;
    std::string key;
    int duration = 0;
    float gain = 0.0f; // dB; NaN for none
    // Written by the player under its stream-list lock (at enqueue and when
    // analysis is injected); the ramp texts are read under that lock too.
    std::string startRamp;
    std::string endRamp;
    // Read by any thread (the joins, the report hand-over), hence atomic.
    std::atomic<int> overlapDuration{0};
    std::atomic<int> rampInDuration{0};
    bool longFormAudio = false;
    int itemStartOffset = 0;
    int itemEndOffset = -1;
    int itemDisplayOffset = 0;

    int startOffset() const { return itemStartOffset + itemDisplayOffset; }
    int endOffset() const { return itemEndOffset > 0 ? itemEndOffset + itemDisplayOffset : 0; }
    int displayOffset() const { return itemDisplayOffset; }

    static bool isDirectPlayable(const MediaPart& part);

    // The rendition to fetch: a stored file within maxBitrate (0 = any) with
    // its query arguments, or a server transcode to Ogg Opus. Never null.
    std::shared_ptr<MediaPart> selectPart(const std::shared_ptr<Settings>& settings, int maxBitrate,
                                          bool playingImmediately, bool& transcoding) const;

    static std::string ComputeMediaUuid(const std::string& source, const std::string& ratingKey);

    // Crossfade overlap and ramp-in (ms) of `item` after `previous`; writes
    // nothing unless both ramps are known.
    static void ComputeOverlap(const std::shared_ptr<MediaItem>& previous, const std::shared_ptr<MediaItem>& item,
                               int& overlap, int& rampIn);
    // The same into the item's own fields.
    static void ComputeOverlap(const std::shared_ptr<MediaItem>& previous, const std::shared_ptr<MediaItem>& item,
                               std::atomic<int>& overlap, std::atomic<int>& rampIn);
};

#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The host's network class; a larger value is a better connection. The host
// may report any integer, which is stored unchanged.
enum class NetworkType : int
{
    Unset = -1,
    Cellular = 1,
    WiFi = 2,
    Fast = 3,
};

// Whether a host download in the offline directories is adopted into the cache.
enum class PreferDownloadedMedia : int
{
    Never = 0,
    OnCellular = 1,
    Always = 2,
};

// How the output device follows the format of the music.
enum class DeviceSourceMatching : int
{
    Off = 0,
    MatchOnOpen = 1,
    MatchEveryStream = 2,
};

// The client identity sent to the media server; the user name is never sent.
class PlayerInfo
{
public:
    void username(const std::string& value);
    void clientIdentifier(const std::string& value);
    void platform(const std::string& value);
    void platformVersion(const std::string& value);
    void product(const std::string& value);
    void version(const std::string& value);
    void device(const std::string& value);
    void deviceName(const std::string& value);

    std::string clientIdentifier() const;

    // Puts the seven "X-Orvo-" identity entries into the map, overwriting
    // those keys and leaving every other entry.
    void setHeaders(std::map<std::string, std::string>& headers) const;

private:
    void store(std::string& field, const std::string& value);

    mutable std::mutex m_mutex; // guards every field below
    std::string m_username;
    std::string m_clientIdentifier;
    std::string m_platform;
    std::string m_platformVersion;
    std::string m_product;
    std::string m_version;
    std::string m_device;
    std::string m_deviceName;
};

// The engine's one configuration record. Scalars are atomics read without a
// lock; the device uuid and the equaliser bands sit under m_mutex.
class Settings
{
public:
    Settings();

    std::atomic<bool> dynamicBoost{false};
    std::atomic<bool> silenceCompression{false};
    std::atomic<int> transcodeBitrateThreshold{160};
    std::atomic<int> transcodeBitrateThresholdCellular{128};
    std::atomic<int> cachingLimitWiFi{15};
    std::atomic<int> cachingLimitCellular{5};
    std::atomic<int> precacheNetworkSpeed{0};
    std::atomic<float> preampGain{4.0f};
    std::atomic<float> equalizerPreampGain{0.0f};
    std::atomic<bool> limiter{true};
    std::atomic<int> conversionBitrate{128};
    std::atomic<bool> conversionMixdownToStereo{true};
    std::atomic<bool> mixdownToStereo{false};
    std::atomic<float> rate{1.0f};
    std::atomic<bool> highQualityVisualizers{false};
    std::atomic<PreferDownloadedMedia> preferDownloadedMedia{PreferDownloadedMedia::Never};
    const std::shared_ptr<PlayerInfo> playerInfo;
    std::atomic<NetworkType> networkType{NetworkType::Unset};
    std::atomic<DeviceSourceMatching> sourceMatchingMode{DeviceSourceMatching::Off};
    std::atomic<bool> exclusiveMode{false};
    std::atomic<int> audioBufferSize{100};

    // The highest bitrate played as stored; 0 for a local source.
    int getTranscodeBitrateThreshold(bool local) const;
    // How many upcoming queue items are pre-cached (a negative limit is 0).
    int getCacheAheadCount() const;

    // Replaces both lists; lists of unequal length (one gain per band
    // frequency) change nothing and give false.
    bool setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains);
    // Copies the bands out; true when at least one gain is not 0.0.
    bool getEqualizerValues(std::vector<int>& frequencies, std::vector<float>& gains) const;
    bool isEqualizerActive() const;

    void setAudioDevice(const std::string& uuid);
    void getAudioDevice(std::string& out) const;

private:
    mutable std::mutex m_mutex; // guards m_audioDevice, m_equalizerFrequencies, m_equalizerGains
    std::string m_audioDevice;
    std::vector<int> m_equalizerFrequencies;
    std::vector<float> m_equalizerGains;
};

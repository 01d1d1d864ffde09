/*
 * Stores the client identity and the engine's options, and works out the values that depend on the
 * network type. Strings and lists are copied in and out under a mutex, so callers hold no
 * reference to the stored ones. The scalars are loaded one by one without it, so two read in a row
 * may come from different moments.
 */
#include "Settings.h"

#include <algorithm>

using Lock = std::lock_guard<std::mutex>;

void PlayerInfo::store(std::string& field, const std::string& value)
{
    Lock lock(m_mutex);
    field = value;
}

void PlayerInfo::username(const std::string& value) { store(m_username, value); }
void PlayerInfo::clientIdentifier(const std::string& value) { store(m_clientIdentifier, value); }
void PlayerInfo::platform(const std::string& value) { store(m_platform, value); }
void PlayerInfo::platformVersion(const std::string& value) { store(m_platformVersion, value); }
void PlayerInfo::product(const std::string& value) { store(m_product, value); }
void PlayerInfo::version(const std::string& value) { store(m_version, value); }
void PlayerInfo::device(const std::string& value) { store(m_device, value); }
void PlayerInfo::deviceName(const std::string& value) { store(m_deviceName, value); }

std::string PlayerInfo::clientIdentifier() const
{
    Lock lock(m_mutex);
    return m_clientIdentifier;
}

void PlayerInfo::setHeaders(std::map<std::string, std::string>& headers) const
{
    Lock lock(m_mutex);
    // One lock covers the seven copies, so no setter comes in between. A field not yet set goes
    // out as an empty value.
    headers["X-Orvo-Client-Identifier"] = m_clientIdentifier;
    headers["X-Orvo-Platform"] = m_platform;
    headers["X-Orvo-Platform-Version"] = m_platformVersion;
    headers["X-Orvo-Product"] = m_product;
    headers["X-Orvo-Version"] = m_version;
    headers["X-Orvo-Device"] = m_device;
    headers["X-Orvo-Device-Name"] = m_deviceName;
}

Settings::Settings()
    : playerInfo(std::make_shared<PlayerInfo>())
{
}

int Settings::getTranscodeBitrateThreshold(bool local) const
{
    if (local) return 0;
    // Only Cellular has its own threshold; Unset and unknown values use the general one, 160 by
    // default against 128.
    return networkType.load() == NetworkType::Cellular ? transcodeBitrateThresholdCellular.load()
                                                       : transcodeBitrateThreshold.load();
}

int Settings::getCacheAheadCount() const
{
    switch (networkType.load())
    {
    case NetworkType::WiFi:
    case NetworkType::Fast:
        return std::max(0, cachingLimitWiFi.load());
    case NetworkType::Cellular:
        return std::max(0, cachingLimitCellular.load());
    // Unset and integers outside the enum come here, where neither caching limit counts.
    default:
        return 2;
    }
}

bool Settings::setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains)
{
    // Compared before either list changes, so the stored lists stay paired.
    if (frequencies.size() != gains.size()) return false;
    Lock lock(m_mutex);
    m_equalizerFrequencies = frequencies;
    m_equalizerGains = gains;
    return true;
}

bool Settings::getEqualizerValues(std::vector<int>& frequencies, std::vector<float>& gains) const
{
    Lock lock(m_mutex);
    frequencies = m_equalizerFrequencies;
    gains = m_equalizerGains;
    // Both lists are filled already, even when the answer is false. Negative zero counts as zero,
    // NaN as a set gain, and empty lists give false.
    for (float gain : gains)
        if (!(gain == 0.0f)) return true;
    return false;
}

bool Settings::isEqualizerActive() const
{
    std::vector<int> frequencies;
    std::vector<float> gains;
    return getEqualizerValues(frequencies, gains);
}

void Settings::setAudioDevice(const std::string& uuid)
{
    Lock lock(m_mutex);
    m_audioDevice = uuid;
}

void Settings::getAudioDevice(std::string& out) const
{
    Lock lock(m_mutex);
    out = m_audioDevice;
}

// The player's face: the singleton, the process-wide values and the
// operations the C interface calls. The bodies land group by group.
#include "AudioPlayer.h"

#include <mutex>

#include "AudioProcessValues.h"
#include "CachingAudioStream.h"
#include "MediaItem.h"

AudioPlayer::AudioPlayer() = default;

AudioPlayer* AudioPlayer::Get() { return GetSingleton(); }
AudioPlayer* AudioPlayer::GetShared() { return GetSingleton(); }

AudioPlayer*& AudioPlayer::GetSingletonPointerRef()
{
    static AudioPlayer* instance = nullptr;
    return instance;
}

void AudioPlayer::CreateSingletonStatic() { GetSingletonPointerRef() = new AudioPlayer(); }

AudioPlayer* AudioPlayer::GetSingleton()
{
    static std::once_flag once;
    std::call_once(once, CreateSingletonStatic);
    return GetSingletonPointerRef();
}

void AudioPlayer::SetPluginPath(const std::string& path) { AudioProcessValues::SetPluginPath(path); }
std::string AudioPlayer::GetPluginPath() { return AudioProcessValues::GetPluginPath(); }
void AudioPlayer::SetPreferredAudioImplementation(const std::string& name)
{
    AudioProcessValues::SetPreferredAudioImplementation(name);
}
std::string AudioPlayer::GetPreferredAudioImplementation() { return AudioProcessValues::GetPreferredAudioImplementation(); }
int AudioPlayer::GetSessionId() { return AudioProcessValues::GetSessionId(); }

void AudioPlayer::LoadPlugin(const std::string&, const void*, DWORD) {}

std::shared_ptr<PlayerInfo> AudioPlayer::getPlayerInfo() { return nullptr; }
void AudioPlayer::setTranscodeBitrateThreshold(int) {}
void AudioPlayer::setTranscodeBitrateThresholdCellular(int) {}
void AudioPlayer::setPreampGain(float) {}
void AudioPlayer::setDsdGain(int) {}
void AudioPlayer::setConversionBitrate(int) {}
void AudioPlayer::setConversionMixdownToStereo(bool) {}
void AudioPlayer::setMixdownToStereo(bool) {}
void AudioPlayer::setSampleRateQuality(int) {}
void AudioPlayer::setHighQualityVisualizers(bool) {}
void AudioPlayer::setPreferDownloadedMedia(PreferDownloadedMedia) {}
void AudioPlayer::setSourceMatchingMode(DeviceSourceMatching) {}
void AudioPlayer::setAudioBufferSize(int) {}
void AudioPlayer::setCachingLimitWiFi(int) {}
void AudioPlayer::setCachingLimitCellular(int) {}
void AudioPlayer::setPrecacheNetworkSpeed(int) {}
void AudioPlayer::setDynamicBoost(bool) {}
void AudioPlayer::setLimiter(bool) {}
void AudioPlayer::setSilenceCompression(bool) {}
void AudioPlayer::setEqualizerPreampGain(float) {}
void AudioPlayer::setEqualizerValues(const std::vector<int>&, const std::vector<float>&) {}

void AudioPlayer::onNetworkSwitch(NetworkType) {}
void AudioPlayer::setNetworkCostChangeCallback(NetworkCostChangeCallback, void*) {}
void AudioPlayer::onNetworkConstraintFlagChanged(bool) {}
void AudioPlayer::onNetworkCostFlagChanged(bool) {}

void AudioPlayer::enqueue(std::shared_ptr<MediaItem>, bool) {}
void AudioPlayer::remove(const std::string&, bool, bool, std::shared_ptr<CachingAudioStream>) {}
void AudioPlayer::setPlayQueue(std::shared_ptr<MediaSource>, const std::string&) {}
std::vector<std::string> AudioPlayer::queue() { return {}; }
double AudioPlayer::progress() { return 0; }
bool AudioPlayer::play() { return true; }
void AudioPlayer::pause(bool) {}
bool AudioPlayer::playPause() { return false; }
void AudioPlayer::stop() {}
void AudioPlayer::seekTime(int) {}
void AudioPlayer::seekRelative(int) {}
void AudioPlayer::setLooping(bool) {}
void AudioPlayer::setRate(float) {}
void AudioPlayer::setVolume(float) {}
float AudioPlayer::volume() { return 100.0f; }
void AudioPlayer::slideVolume(float, int) {}

void AudioPlayer::state(std::string&, std::string& state, double& position, double&, double& volume, double&,
                        double&, bool&, bool&, bool&, std::string&, std::string&, int&, bool&)
{
    state = "stopped";
    position = -1.0;
    volume = 100.0;
}
std::string AudioPlayer::state() { return "stopped"; }
void AudioPlayer::setStateChangeCallback(StateChangeCallback, void*) {}
void AudioPlayer::setStateChangeMaxInterval(int) {}
void AudioPlayer::enableStateChanges() {}
void AudioPlayer::disableStateChanges() {}

void AudioPlayer::setAudioRoute(const std::string&, const std::string&,
                                const std::vector<std::shared_ptr<NetworkConnection>>&)
{
}

void AudioPlayer::onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>&) {}
void AudioPlayer::onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>&) {}
void AudioPlayer::onStreamEnded(const std::shared_ptr<CachingAudioStream>&) {}
void AudioPlayer::onStreamBuffering(const std::shared_ptr<CachingAudioStream>&, bool) {}
void AudioPlayer::onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>&) {}
void AudioPlayer::onFlushRequested(double) {}

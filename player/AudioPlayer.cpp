// The player's core: the singleton, its construction (renderer, device
// manager, mixer, plug-ins, BASS options), the one start of the pipeline and
// of the two player threads, the settings setters and the network reports. The
// stream list and transport, the transitions, the idle machine and the state
// reports are in the AudioPlayer*.cpp files beside this one.
#include "AudioPlayer.h"

#include <bass_fx.h>
#include <bassmix.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "AudioDeviceManager.h"
#include "AudioProcessValues.h"
#include "AudioRenderer.h"
#include "BassHandles.h"
#include "CachingAudioStream.h"
#include "AudioRendererFactory.h"
#include "DiskCacheManager.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "NetworkRequest.h"
#include "OpusStreamPlugin.h"
#include "PlayQueue.h"
#include "ThreadPool.h"
#include "TrackAnalyzer.h"

namespace
{
constexpr const char* kThreadPoolVersion = "v3.0.0 (2022-05-30)";

// A version word as its four bytes, most significant first.
std::string versionText(DWORD version)
{
    return std::to_string((version >> 24) & 0xff) + "." + std::to_string((version >> 16) & 0xff) + "." +
           std::to_string((version >> 8) & 0xff) + "." + std::to_string(version & 0xff);
}

void logCurlVersion()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_ELEVENTH);
    if (!info) return;
    std::string protocols;
    // The protocol array ends with a null pointer. Each name brings its own leading space, which
    // is why the format below has none after "protocols:".
    for (const char* const* p = info->protocols; p && *p; ++p) protocols += std::string(" ") + *p;
    VLOG(LogLevel::Info, "BASS: Curl version is %s (protocols:%s; ssl: %s; libz: %s; DNS: %s).",
         info->version ? info->version : "", protocols, info->ssl_version ? info->ssl_version : "",
         info->libz_version ? info->libz_version : "not available",
         (info->features & CURL_VERSION_ASYNCHDNS) ? "threaded" : "simple");
}
} // namespace

// ---- Singleton -----------------------------------------------------------------

AudioPlayer* AudioPlayer::Get() { return GetSingleton(); }
// The same instance as Get returns.
AudioPlayer* AudioPlayer::GetShared() { return GetSingleton(); }

AudioPlayer*& AudioPlayer::GetSingletonPointerRef()
{
    // A static inside the function is ready whichever file asks first. It is returned by reference
    // so that CreateSingletonStatic fills the very pointer GetSingleton reads.
    static AudioPlayer* instance = nullptr;
    return instance;
}

void AudioPlayer::CreateSingletonStatic() { GetSingletonPointerRef() = new AudioPlayer(); }

AudioPlayer* AudioPlayer::GetSingleton()
{
    static std::once_flag once;
    // Threads arriving during construction wait here until the player is complete. Nothing the
    // constructor runs may call Get, since entering the same call_once again would block on
    // itself.
    std::call_once(once, CreateSingletonStatic);
    return GetSingletonPointerRef();
}

// ---- Process-wide values -------------------------------------------------------

void AudioPlayer::SetPluginPath(const std::string& path) { AudioProcessValues::SetPluginPath(path); }
std::string AudioPlayer::GetPluginPath() { return AudioProcessValues::GetPluginPath(); }
void AudioPlayer::SetPreferredAudioImplementation(const std::string& name)
{
    AudioProcessValues::SetPreferredAudioImplementation(name);
}
std::string AudioPlayer::GetPreferredAudioImplementation() { return AudioProcessValues::GetPreferredAudioImplementation(); }
int AudioPlayer::GetSessionId() { return AudioProcessValues::GetSessionId(); }

// ---- Construction ------------------------------------------------------------

AudioPlayer::AudioPlayer()
    : m_settings(std::make_shared<Settings>()), m_playQueue(std::make_shared<PlayQueue>(m_settings))
{
    VLOG(LogLevel::Debug, "BASS: Starting up.");
    // Adds the "Default" entry to the BASS device list. It has to come before the device manager
    // is created, which lists devices at once and relies on index 1 being that entry and real
    // devices starting at 2.
    BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1);

    std::string routeName;
    {
        // The name is copied in its own scope so the route lock is released before the renderer is
        // created.
        LockGuard lock(m_route.mutex);
        routeName = m_route.lastName;
    }
    m_renderer.store(CreateAudioRenderer(this, routeName, {}));
    VLOG(LogLevel::Debug, "BASS: Created %s audio renderer.", renderer()->name());

    // Created before the mixer, which takes it as an argument. The manager then gets the mixer
    // back as a weak reference, so the two do not keep each other alive.
    m_deviceManager = std::make_shared<AudioDeviceManager>(m_settings);
    m_deviceManager->registerForDefaultDeviceChange(OnDefaultAudioDeviceChanged, this);
    m_deviceManager->registerForAudioRouteChange(OnAudioRouteChanged, this);
    registerForNetworkChanges();

    m_mixer = std::make_shared<Mixer>(m_deviceManager, m_settings, OnDeviceFailure, this);
    m_deviceManager->setMixer(m_mixer);
    renderer()->setMixer(m_mixer->getStream());

    // The plug-in path is read only here, so it has to be set before the first Get. "/opt/x"
    // becomes "/opt/x/" and yields "/opt/x/libbassflac.so"; an empty path leaves bare file names
    // for the system's library search.
    std::string directory = GetPluginPath();
    if (!directory.empty() && directory.back() != '/') directory += "/";
    if (!directory.empty()) VLOG(LogLevel::Debug, "BASS: Using plugin path '%s'.", directory);
    const std::string aac = directory + "libbass_aac.so";
    const std::string alac = directory + "libbassalac.so";
    const std::string flac = directory + "libbassflac.so";
    const std::string ape = directory + "libbassape.so";
    const std::string mpc = directory + "libbass_mpc.so";
    const std::string dsd = directory + "libbassdsd.so";
    LoadPlugin("AAC", aac.c_str(), 0);
    LoadPlugin("ALAC", alac.c_str(), 0);
    LoadPlugin("FLAC", flac.c_str(), 0);
    // This plug-in is linked into the program: with BASS_PLUGIN_PROC the argument is the address
    // of its entry function, not a file name.
    LoadPlugin("OPUS", reinterpret_cast<const void*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
    LoadPlugin("APE", ape.c_str(), 0);
    LoadPlugin("MPC", mpc.c_str(), 0);
    LoadPlugin("DSD", dsd.c_str(), 0);

    BASS_SetConfig(BASS_CONFIG_UNICODE, 1);
    BASS_SetConfig(BASS_CONFIG_DSD_GAIN, 0);

    VLOG(LogLevel::Info, "BASS: Core version %s", versionText(BASS_GetVersion()));
    VLOG(LogLevel::Info, "BASS: Mixer version %s", versionText(BASS_Mixer_GetVersion()));
    VLOG(LogLevel::Info, "BASS: FX version %s", versionText(BASS_FX_GetVersion()));
    logCurlVersion();
    VLOG(LogLevel::Info, "BASS: Thread pool library is version %s", kThreadPoolVersion);

    BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 3);
    // 0x40000 is 262144 bytes, or 256 KiB.
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 0x40000);
    BASS_SetConfig(BASS_CONFIG_IOS_SESSION, 0);

    // The disk cache works with the engine's settings from here on (the
    // offline adoption reads the network type and the preference).
    DiskCacheManager::Get()->setSettings(m_settings);

    // This callback and the one below hold a plain pointer to the player and do not keep it alive,
    // so they may run only while the player exists.
    m_trackAnalyzer = std::make_unique<TrackAnalyzer>(
        [this](const std::string& uuid, const AnalysisResult& result) { onAnalysisComplete(uuid, result); });
    m_playQueue->setCacheCompleteCallback(
        [this](const std::string& uuid, const std::string& path) { onTrackCachedForAnalysis(uuid, path); });

    // The same presence test as in the device list, so the route and the listed device agree.
    // Without JACK the player begins with its output marked suspended.
    if (std::getenv("SENDARO_JACK"))
        setAudioRoute("JACK", "JACK", {});
    else
        m_output.suspended = true;
}

void AudioPlayer::LoadPlugin(const std::string& name, const void* file, DWORD flags)
{
    // The file is a path or, with BASS_PLUGIN_PROC, a function address, hence the untyped pointer.
    // A plug-in that fails to load is logged and skipped; the constructor goes on with the others.
    const HPLUGIN plugin = BASS_PluginLoad(static_cast<const char*>(file), flags);
    if (plugin == 0)
    {
        LogBassError("plugin = BASS_PluginLoad(file, flags)");
        return;
    }
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(plugin);
    if (!info) return;
    std::string formats;
    for (DWORD i = 0; i < info->formatc; ++i)
    {
        const BASS_PLUGINFORM& format = info->formats[i];
        // Builds entries such as " A *.a; B *.b;", with missing names or extensions left blank.
        // The leading space is removed after the loop.
        formats += std::string(" ") + (format.name ? format.name : "") + " " + (format.exts ? format.exts : "") + ";";
    }
    if (!formats.empty()) formats.erase(0, 1);
    VLOG(LogLevel::Info, "BASS: Loaded %s plug-in version %s (%s)", name, versionText(info->version), formats);
}

// ---- The pipeline ----------------------------------------------------------------

bool AudioPlayer::initialize(bool paused)
{
    // Callers are serialised: a second one waits for the first to finish, then sees the flag and
    // returns false. False therefore means the pipeline was already started, not that starting
    // failed.
    LockGuard lock(m_initializeMutex);
    if (m_initialized.load()) return false;

    auto [rate, channels] = getCurrentStreamSampleRateAndChannels();
    const std::shared_ptr<AudioRenderer> output = renderer();
    output->adjustSampleRateAndChannels(rate, channels);
    // A paused start or a virtual renderer builds the mixer for decoding only.
    const bool decodeOnly = paused || output->isVirtual();
    m_mixer->initializeAudioPipeline(rate, channels, false, m_latency, decodeOnly);
    // The constructor handed over the mixer's stream before the pipeline was set up, so the
    // renderer is given the current one again.
    output->setMixer(m_mixer->getStream());
    // Output is paused whatever the argument says; nothing in this method starts playback. A
    // failure is only logged.
    if (!BASS_Pause()) LogBassError("BASS_Pause()");

    // The spectrum feed first, then the state reports.
    startSpectrumFeed();
    // The reporter gets two steps, one that fills a snapshot and one that hands a finished report
    // to the observer. Both use the player through a plain pointer.
    m_reporter.start([this](StateSnapshot& snapshot) { takeSnapshot(snapshot); },
                     [this](const StateSnapshot& report) { notifyStateObserver(report); });
    // Set last, so a thread that sees it true finds the pipeline built and both player threads
    // started.
    m_initialized = true;
    return true;
}

// ---- Identity and settings ---------------------------------------------------------

std::shared_ptr<PlayerInfo> AudioPlayer::getPlayerInfo() { return m_settings->playerInfo; }

// The plain setters write to the one Settings object shared with the play queue, device manager,
// mixer and disk cache. Those see the new value when they next read it; setters that must act
// sooner make further calls.
void AudioPlayer::setTranscodeBitrateThreshold(int kbps) { m_settings->transcodeBitrateThreshold = kbps; }
void AudioPlayer::setTranscodeBitrateThresholdCellular(int kbps) { m_settings->transcodeBitrateThresholdCellular = kbps; }
void AudioPlayer::setPreampGain(float db)
{
    // A gain that is not a number would reach every later stream's gain
    // effect; the setting stays as it was.
    if (!std::isfinite(db))
    {
        // Covers infinities as well as NaN.
        VLOG(LogLevel::Warning, "BASS: Ignoring preamp gain %f.", db);
        return;
    }
    m_settings->preampGain = db;
}
// Goes straight to BASS and is not kept in Settings, replacing the 0 set by the constructor. The
// cast keeps the bits of a negative gain, so -6 travels as 0xFFFFFFFA.
void AudioPlayer::setDsdGain(int gain) { BASS_SetConfig(BASS_CONFIG_DSD_GAIN, static_cast<DWORD>(gain)); }
void AudioPlayer::setConversionBitrate(int kbps) { m_settings->conversionBitrate = kbps; }
void AudioPlayer::setConversionMixdownToStereo(bool on) { m_settings->conversionMixdownToStereo = on; }
void AudioPlayer::setMixdownToStereo(bool on) { m_settings->mixdownToStereo = on; }
void AudioPlayer::setSampleRateQuality(int quality) { BASS_SetConfig(BASS_CONFIG_SRC, static_cast<DWORD>(quality)); }
void AudioPlayer::setHighQualityVisualizers(bool on) { m_settings->highQualityVisualizers = on; }
void AudioPlayer::setPreferDownloadedMedia(PreferDownloadedMedia mode) { m_settings->preferDownloadedMedia = mode; }
void AudioPlayer::setSourceMatchingMode(DeviceSourceMatching mode) { m_settings->sourceMatchingMode = mode; }
void AudioPlayer::setAudioBufferSize(int size) { m_settings->audioBufferSize = size; }
void AudioPlayer::setPrecacheNetworkSpeed(int mbps) { m_settings->precacheNetworkSpeed = mbps; }

void AudioPlayer::setCachingLimitWiFi(int limit)
{
    // Stored before the refresh is asked for, so the queue works with the new limit and not the
    // old one.
    m_settings->cachingLimitWiFi = limit;
    m_playQueue->asyncRefresh();
}

void AudioPlayer::setCachingLimitCellular(int limit)
{
    m_settings->cachingLimitCellular = limit;
    m_playQueue->asyncRefresh();
}

void AudioPlayer::setDynamicBoost(bool on)
{
    // The current and next streams exist already and are told directly; the stored setting is for
    // streams made later. Each local pointer keeps its stream alive during the call, and a missing
    // stream is skipped.
    if (const StreamPtr current = currentStream()) current->setDynamicBoost(on);
    if (const StreamPtr next = nextStream()) next->setDynamicBoost(on);
    m_settings->dynamicBoost = on;
}

void AudioPlayer::setLimiter(bool on)
{
    if (const StreamPtr current = currentStream()) current->setLimiter(on);
    if (const StreamPtr next = nextStream()) next->setLimiter(on);
    m_settings->limiter = on;
}

void AudioPlayer::setSilenceCompression(bool on)
{
    // Same pattern as the dynamic boost: live streams first, then the stored value.
    if (const StreamPtr current = currentStream()) current->setSilenceCompression(on);
    if (const StreamPtr next = nextStream()) next->setSilenceCompression(on);
    m_settings->silenceCompression = on;
}

void AudioPlayer::setEqualizerPreampGain(float db)
{
    if (!std::isfinite(db))
    {
        VLOG(LogLevel::Warning, "BASS: Ignoring equalizer preamp gain %f.", db);
        return;
    }
    // Stored first because configurePreamp receives no value of its own. Unlike the preamp gain
    // above, this one is applied to the mixer at once.
    m_settings->equalizerPreampGain = db;
    m_mixer->configurePreamp();
}

void AudioPlayer::setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains)
{
    // A gain that is not a number counts as active and would reach the
    // equaliser's parameters: the whole list is refused and the bands stay.
    if (!std::all_of(gains.begin(), gains.end(), [](float gain) { return std::isfinite(gain); }))
    {
        VLOG(LogLevel::Warning, "BASS: Ignoring equalizer gains that are not finite.");
        return;
    }
    // When the settings turn the values down, the mixer is left alone.
    if (!m_settings->setEqualizerValues(frequencies, gains)) return;
    m_mixer->configureEqualizer();
    m_mixer->configurePreamp();
}

// ---- Network -------------------------------------------------------------------

void AudioPlayer::registerForNetworkChanges()
{
    // This platform has no network monitor to attach.
}

void AudioPlayer::onNetworkSwitch(NetworkType type)
{
    // A repeated report of the same type ends here, so streams and queue hear only real changes.
    if (type == m_settings->networkType.load()) return;
    VLOG(LogLevel::Info, "BASS: Network switched to %d.", static_cast<int>(type));
    // Both copies of the type are updated before anyone is told, so a handler that reads either
    // finds the new value.
    m_settings->networkType = type;
    NetworkRequest::networkType = static_cast<int>(type);
    // Held to the end of the method, through the stream handlers and the queue's. None of them may
    // wait for another thread that needs this lock, or both would stop.
    LockGuard lock(m_streams.mutex);
    for (const StreamPtr& stream : m_streams.copy()) stream->onNetworkSwitch(type);
    m_playQueue->onNetworkSwitch();
}

void AudioPlayer::setNetworkCostChangeCallback(NetworkCostChangeCallback callback, void* context)
{
    {
        LockGuard lock(m_networkCostMutex);
        m_networkCostChangeCallback = callback;
        m_networkCostChangeContext = context;
    }
    // The host learns the present state at once instead of waiting for the first change. With a
    // null callback this only writes the log line.
    notifyNetworkCostChangeObserver();
}

void AudioPlayer::notifyNetworkCostChangeObserver()
{
    const bool constrained = m_networkConstrained.load();
    const bool expensive = m_networkExpensive.load();
    VLOG(LogLevel::Debug, "Network Cost: Updated to %s, %s.", constrained ? "constrained" : "unconstrained",
         expensive ? "expensive" : "cheap");
    // Function and context are copied together under the lock, so a pair from two different
    // registrations is never used. The call comes after the release, so a callback that clears its
    // own registration does not block on the lock.
    NetworkCostChangeCallback callback = nullptr;
    void* context = nullptr;
    {
        LockGuard lock(m_networkCostMutex);
        callback = m_networkCostChangeCallback;
        context = m_networkCostChangeContext;
    }
    if (callback) callback(context, constrained, expensive);
}

void AudioPlayer::onNetworkConstraintFlagChanged(bool constrained)
{
    // Stored before notifying, because the report reads both flags afresh. Setting constrained
    // while the network is cheap sends (true, false). A call with an unchanged value is reported
    // too.
    m_networkConstrained = constrained;
    notifyNetworkCostChangeObserver();
}

void AudioPlayer::onNetworkCostFlagChanged(bool expensive)
{
    m_networkExpensive = expensive;
    notifyNetworkCostChangeObserver();
}

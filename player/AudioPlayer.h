#pragma once

// The playback engine: one object per process, made on first use and never
// destroyed. The C interface reaches it through AudioPlayer::Get.
//
// Lock order. A lock on the left may be held while one to its right is
// taken, never the reverse:
//
//   m_playStateMutex, m_silenceMutex, m_idleMutex, m_reconfigureMutex,
//   m_initializeMutex, m_streamsMutex, m_dyingMutex
//
// PlayQueue::mutex and a stream's own locks come after m_streamsMutex; the
// stream-list lock comes before the mixer's lock (the mixer's lock is also
// taken under m_reconfigureMutex and m_idleMutex). m_dyingMutex is held only
// for one map operation and never while another player lock is taken. The
// state reporter's locks and the callback slots' locks are leaves.
//
// Threads that call in: host threads (the C interface), ThreadPool workers
// (seeks, ends of fades, idle entry, the stream events), the serial opening
// queue (one pool worker at a time, named "Opening Thread"), the "Player State
// Thread", the readers' "Buffering Queue Thread" (buffering reports), BASS's
// threads (device failure, fade ends; both only post or store). Nothing here
// runs on the mixing thread.

#include <bass.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AudioRendererObserver.h"
#include "CachingAudioStreamHandler.h"
#include "Mutex.h"
#include "Settings.h"

class AnalysisResult;
class AudioDeviceManager;
class AudioRenderer;
class CachingAudioStream;
class MediaItem;
class MediaSource;
class Mixer;
class NetworkConnection;
class PlayQueue;
class TrackAnalyzer;

class AudioPlayer : public CachingAudioStreamHandler, public AudioRendererObserver
{
public:
    // The engine-side state callback: the context, then the fourteen values
    // of a snapshot in order (see state()).
    using StateChangeCallback = void (*)(void* context, const std::string& identifier, const std::string& state,
                                         double position, double duration, double volume, double buffered, double rate,
                                         bool dynamicBoost, bool silenceCompression, bool transcoding,
                                         const std::string& container, const std::string& codec, int bitrate,
                                         bool looping);
    // Context, then constrained, then expensive.
    using NetworkCostChangeCallback = void (*)(void* context, bool constrained, bool expensive);

    // ---- Singleton (any thread) -------------------------------------------
    static AudioPlayer* Get();
    // The same pointer as Get (no shared ownership).
    static AudioPlayer* GetShared();

    // ---- Process-wide values (any thread; see AudioProcessValues) ----------
    // Takes effect only before the engine is created.
    static void SetPluginPath(const std::string& path);
    static std::string GetPluginPath();
    static void SetPreferredAudioImplementation(const std::string& name);
    static std::string GetPreferredAudioImplementation();
    static int GetSessionId();

    // Loads one BASS format plug-in (a file, or a plug-in procedure with
    // BASS_PLUGIN_PROC) and logs what it brings.
    static void LoadPlugin(const std::string& name, const void* file, DWORD flags);

    // ---- Identity and settings (host threads) ------------------------------
    std::shared_ptr<PlayerInfo> getPlayerInfo();

    void setTranscodeBitrateThreshold(int kbps);
    void setTranscodeBitrateThresholdCellular(int kbps);
    void setPreampGain(float db);
    void setDsdGain(int gain);
    void setConversionBitrate(int kbps);
    void setConversionMixdownToStereo(bool on);
    void setMixdownToStereo(bool on);
    void setSampleRateQuality(int quality);
    void setHighQualityVisualizers(bool on);
    void setPreferDownloadedMedia(PreferDownloadedMedia mode);
    void setSourceMatchingMode(DeviceSourceMatching mode);
    void setAudioBufferSize(int size);
    void setCachingLimitWiFi(int limit);
    void setCachingLimitCellular(int limit);
    void setPrecacheNetworkSpeed(int mbps);
    void setDynamicBoost(bool on);
    void setLimiter(bool on);
    void setSilenceCompression(bool on);
    void setEqualizerPreampGain(float db);
    // One entry per band in each list; lists of unequal length change nothing.
    void setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains);

    // ---- Network (host threads) --------------------------------------------
    void onNetworkSwitch(NetworkType type);
    // Stores the callback and reports the current cost at once, on this thread.
    void setNetworkCostChangeCallback(NetworkCostChangeCallback callback, void* context);
    void onNetworkConstraintFlagChanged(bool constrained);
    void onNetworkCostFlagChanged(bool expensive);

    // ---- Queue and transport (host threads) --------------------------------
    // Queues the item; only the first item of an empty list may start
    // playing (paused false).
    void enqueue(std::shared_ptr<MediaItem> item, bool paused);
    // Removes the stream with the identifier (fading it out when fade), and
    // starts the one after it when kickOffNext and the removed one was heard.
    // Also called by the player's own threads.
    void remove(const std::string& identifier, bool kickOffNext, bool fade,
                std::shared_ptr<CachingAudioStream> current = nullptr);
    void setPlayQueue(std::shared_ptr<MediaSource> source, const std::string& path);
    // The identifiers of the current and the next stream (0, 1 or 2).
    std::vector<std::string> queue();
    // Percent played of the current stream; 0 without one.
    double progress();
    // False only when the output could not be brought back.
    bool play();
    void pause(bool immediate);
    // The pause intent before the call; false without a current stream.
    bool playPause();
    void stop();
    // Seeks on a pool worker; returns at once.
    void seekTime(int ms);
    void seekRelative(int ms);
    void setLooping(bool looping);
    // A rate of 0, below 0 or not a number is refused.
    void setRate(float rate);
    // 0 to 100; a value that is not finite is ignored, others are clamped.
    void setVolume(float volume);
    float volume();
    // Slides the output volume without storing it as the host's.
    void slideVolume(float volume, int ms);

    // ---- State (host threads and the state thread) -------------------------
    // The snapshot of the audible stream: each value is left as the caller
    // set it where there is nothing to report (identifier, looping).
    void state(std::string& identifier, std::string& state, double& position, double& duration, double& volume,
               double& buffered, double& rate, bool& dynamicBoost, bool& silenceCompression, bool& transcoding,
               std::string& container, std::string& codec, int& bitrate, bool& looping);
    // The state text alone.
    std::string state();
    void setStateChangeCallback(StateChangeCallback callback, void* context);
    void setStateChangeMaxInterval(int seconds);
    void enableStateChanges();
    void disableStateChanges();

    // ---- Output route (host threads; the constructor) ------------------------
    void setAudioRoute(const std::string& identifier, const std::string& name,
                       const std::vector<std::shared_ptr<NetworkConnection>>& connections);

    // ---- CachingAudioStreamHandler (pool workers; buffering on the
    // "Buffering Queue Thread"; completed caching on a reader thread) --------
    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) override;
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) override;

    // ---- AudioRendererObserver (a renderer's thread; none calls it here) ----
    void onFlushRequested(double mixerTime) override;

private:
    AudioPlayer();
    ~AudioPlayer() = delete;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    static AudioPlayer* GetSingleton();
    static void CreateSingletonStatic();
    static AudioPlayer*& GetSingletonPointerRef();
};

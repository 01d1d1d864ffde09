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
#include "PlayerOutputState.h"
#include "PlayerStreamList.h"
#include "SerialQueue.h"
#include "Settings.h"
#include "StateReporter.h"

struct AnalysisResult;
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
    using StateChangeCallback = StateReporter::Callback;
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
    // A gain that is not finite is refused (the setting stays); so in the
    // two equaliser setters below.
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
    // One entry per band in each list; lists of unequal length, or any gain
    // that is not finite, change nothing.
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
    using StreamPtr = std::shared_ptr<CachingAudioStream>;

    AudioPlayer();
    ~AudioPlayer() = delete;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    static AudioPlayer* GetSingleton();
    static void CreateSingletonStatic();
    static AudioPlayer*& GetSingletonPointerRef();

    // ---- Core (AudioPlayer.cpp) ------------------------------------------
    // Builds the pipeline and starts the state thread once; true only for
    // the call that built it. Any player thread; takes the stream-list lock
    // (for the current stream's format) inside m_initializeMutex.
    bool initialize(bool paused) EXCLUDES(m_initializeMutex);
    std::shared_ptr<AudioRenderer> renderer() const { return m_renderer.load(); }
    void registerForNetworkChanges();
    void notifyNetworkCostChangeObserver() EXCLUDES(m_networkCostMutex);
    // The two callbacks of the analysis bridge (their work comes later).
    void onAnalysisComplete(const std::string& uuid, const AnalysisResult& result);
    void onTrackCachedForAnalysis(const std::string& uuid, const std::string& path);

    // ---- Stream list and transport (AudioPlayerStreams.cpp) ----------------
    // The audible stream: the front, or the incoming side of a crossfade
    // once the outgoing one is heard in its end ramp.
    StreamPtr currentStream() EXCLUDES(m_streams.mutex);
    StreamPtr currentStreamLocked() REQUIRES(m_streams.mutex);
    StreamPtr nextStream() EXCLUDES(m_streams.mutex);
    StreamPtr nextStreamLocked() REQUIRES(m_streams.mutex);
    StreamPtr streamAfter(const StreamPtr& stream) EXCLUDES(m_streams.mutex);
    StreamPtr streamBefore(const StreamPtr& stream) EXCLUDES(m_streams.mutex);
    // remove by stream (target) or, without one, by identifier. Host,
    // state and pool threads.
    void removeStream(const StreamPtr& target, const std::string& identifier, bool kickOffNext, bool fade,
                      StreamPtr current) EXCLUDES(m_streams.mutex);
    // Seeks the current stream on this thread (a pool worker, or a route
    // change), optionally stopping the renderer around it.
    void actuallySeekTime(int ms, bool stopRenderer);
    // Pauses in the mix every stream that has a channel (the current one and
    // the other side of a crossfade), at once.
    void pauseSoundingInputs() EXCLUDES(m_streams.mutex);
    // Puts the paused streams back to what was heard of them, so that what
    // the mix and the device held but never let be heard plays after a
    // resume (for a long-form item, `rewind` seconds earlier than that).
    void holdAtHeardPosition(const StreamPtr& current, double rewind) EXCLUDES(m_streams.mutex);

    // ---- Transitions (AudioPlayerTransitions.cpp) --------------------------
    // Opens the stream on the serial opening queue; returns at once.
    void asyncOpenStream(const StreamPtr& stream, bool paused);
    // The opening queue ("Opening Thread"): the open waits for the network
    // with no player lock held; the joins after it run under
    // m_reconfigureMutex.
    void openStream(const StreamPtr& stream, bool paused) EXCLUDES(m_reconfigureMutex);
    // Decides how the stream after s follows it (restart: s was moved by a
    // seek, so a begun crossfade starts over). Any player thread.
    void scheduleNextStream(const StreamPtr& s, bool restart = false) EXCLUDES(m_streams.mutex);
    void playStreamImmediately(const StreamPtr& next);
    // Fades the stream out: to kill it (150 ms, its own input) or to pause
    // (300 ms, the whole mix). Host or pool thread.
    void pauseWithFade(const StreamPtr& stream, bool kill);
    // BASS thread or fade timer: posts OnChannelPaused to the pool.
    static void CALLBACK AsyncOnChannelPaused(HSYNC handle, DWORD channel, DWORD data, void* user);
    // Pool worker (or the caller, for a dormant stream): the end of a fade.
    static void CALLBACK OnChannelPaused(HSYNC handle, DWORD channel, DWORD data, void* user);
    void onChannelPaused(DWORD channel);
    // Fades back in after a pause: the whole mix when the pause fade was
    // still running, else each stream the pause held, as the mix takes it.
    void resumeWithFade(const StreamPtr& current, bool pausedInMix) EXCLUDES(m_streams.mutex);
    void getRidOfStream(const StreamPtr& stream);
    StreamPtr getAndClearDyingStream(DWORD channel);
    void resetOtherMixerOffsets(const StreamPtr& stream) EXCLUDES(m_streams.mutex);
    void dumpStreamTimes() EXCLUDES(m_streams.mutex);
    // The input's mixer flags say it is paused (or it is in no mix).
    static bool inputPaused(HSTREAM channel);

    // ---- Idle machine and output recovery (AudioPlayerIdle.cpp) ------------
    // The idle gate. Host, state and pool threads.
    bool setIdle(bool idle, bool restoreVolume, bool evenWhilePlayingSilence, bool afterDelay)
        EXCLUDES(m_output.idleMutex);
    // Pool worker: takes the output down 3 s after the latest idle request
    // (or at once), unless the output left idle meanwhile.
    void enterIdle() EXCLUDES(m_output.idleMutex);
    bool leaveIdle(bool restoreVolume) REQUIRES(m_output.idleMutex);
    void leaveIdleSlightly(bool evenWhileOpening);
    bool suspend();
    void playSilence(bool silence) EXCLUDES(m_output.silenceMutex);
    void resetDevice(bool soft, bool force);
    void reconfigureMixer(bool force, bool soft) EXCLUDES(m_reconfigureMutex);
    std::pair<int, int> getCurrentStreamSampleRateAndChannels();
    // Snapshot threads: suspends the output device after a long quiet spell.
    void suspendQuiescentDevice() EXCLUDES(m_output.idleMutex, m_streams.mutex);
    void onAudioRouteChanged(const std::string& identifier, const std::string& name,
                             const std::vector<std::shared_ptr<NetworkConnection>>& connections) EXCLUDES(m_routeMutex);
    // BASS thread: the output device failed.
    static void CALLBACK OnDeviceFailure(HSYNC handle, DWORD channel, DWORD data, void* user);
    static void OnDefaultAudioDeviceChanged(void* user);
    static void OnAudioRouteChanged(void* user, const std::string& identifier, const std::string& name);

    // ---- State (AudioPlayerState.cpp) ----------------------------------------
    std::string playState(const StreamPtr& stream);
    // Kicks the state thread.
    void notifyStateObserver(bool force);
    // The state thread: one report, then the play queue learns the item.
    void notifyStateObserver(const StateSnapshot& report);
    void takeSnapshot(StateSnapshot& snapshot);

    // ---- Members -------------------------------------------------------------
    // Made by the constructor and kept for the process (never replaced).
    const std::shared_ptr<Settings> m_settings;
    const std::shared_ptr<PlayQueue> m_playQueue;
    std::shared_ptr<AudioDeviceManager> m_deviceManager;
    std::shared_ptr<Mixer> m_mixer;
    std::unique_ptr<TrackAnalyzer> m_trackAnalyzer;
    // The output back-end; replaced on a route change (under m_routeMutex),
    // read anywhere as a whole.
    std::atomic<std::shared_ptr<AudioRenderer>> m_renderer;

    // Serialises initialize; m_initialized is read without it.
    Mutex m_initializeMutex ACQUIRED_AFTER(m_reconfigureMutex) ACQUIRED_BEFORE(m_streams.mutex);
    std::atomic<bool> m_initialized{false};
    int m_latency GUARDED_BY(m_initializeMutex) = -1;

    // The stream list (its lock is the stream-list lock) and the dying streams.
    PlayerStreamList m_streams;
    DyingStreams m_dying;
    // One opening's joins or one mixer reconfiguration at a time.
    Mutex m_reconfigureMutex ACQUIRED_AFTER(m_output.idleMutex) ACQUIRED_BEFORE(m_streams.mutex);
    SerialQueue m_openQueue;

    // The pause intent and the interruption flags; changed together under
    // m_playStateMutex (recursive), read anywhere.
    RecursiveMutex m_playStateMutex ACQUIRED_BEFORE(m_output.silenceMutex);
    std::atomic<bool> m_paused{true};
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_resumeAfterInterruption{false};

    // The latest pause fade: it completes the pause only when no play came
    // after it and it has run its length. A leaf lock.
    Mutex m_pauseFadeMutex;
    uint64_t m_playGeneration GUARDED_BY(m_pauseFadeMutex) = 0;
    uint64_t m_pauseFadeGeneration GUARDED_BY(m_pauseFadeMutex) = 0;
    std::chrono::steady_clock::time_point m_pauseFadeStarted GUARDED_BY(m_pauseFadeMutex){};

    // The idle and output state with its locks.
    PlayerOutputState m_output;

    // Route changes, one at a time.
    Mutex m_routeMutex ACQUIRED_BEFORE(m_output.idleMutex);
    std::string m_lastRouteIdentifier GUARDED_BY(m_routeMutex);
    std::string m_lastRouteName GUARDED_BY(m_routeMutex);

    // State reports: the state thread, its wake-up and the callback slot.
    StateReporter m_reporter;

    // The network cost report. A leaf lock.
    Mutex m_networkCostMutex;
    NetworkCostChangeCallback m_networkCostChangeCallback GUARDED_BY(m_networkCostMutex) = nullptr;
    void* m_networkCostChangeContext GUARDED_BY(m_networkCostMutex) = nullptr;
    std::atomic<bool> m_networkExpensive{false};
    std::atomic<bool> m_networkConstrained{false};
};

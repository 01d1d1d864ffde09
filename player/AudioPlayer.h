#pragma once

// The playback engine: one object per process, made on first use and never
// destroyed. The C interface reaches it through AudioPlayer::Get.
//
// Lock order. A lock on the left may be held while one to its right is
// taken, never the reverse:
//
//   m_playStateMutex, m_route.mutex, m_silenceMutex, m_idleMutex,
//   m_reconfigureMutex, m_initializeMutex, m_streamsMutex, m_dyingMutex
//
// PlayQueue::mutex and a stream's own locks come after m_streamsMutex; the
// stream-list lock comes before the mixer's lock (the mixer's lock is also
// taken under m_reconfigureMutex and m_idleMutex). m_dyingMutex is held only
// for one map operation and never while another player lock is taken. The
// state reporter's locks, the device report's lock and the callback slots'
// locks are leaves, and so are the analysis bridge's callback locks.
// m_analysisSetMutex is taken with no other player lock held, before
// m_streamsMutex (and the play queue's and the analyzer's locks).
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
#include <unordered_set>
#include <vector>

#include "AudioDeviceReport.h"
#include "AudioRendererObserver.h"
#include "CachingAudioStreamHandler.h"
#include "Mutex.h"
#include "PlayerOutputState.h"
#include "PlayerRoute.h"
#include "PlayerStreamList.h"
#include "SerialQueue.h"
#include "Settings.h"
#include "SpectrumFeed.h"
#include "StateReporter.h"

struct AnalysisResult;
struct AudioDevice;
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

    // ---- Spectrum feed (the visualiser's thread; AudioPlayerSpectrum.cpp) -----
    // Copies the set of 256 spectrum values computed since the previous call
    // (empty before the FFT thread's first cycle) and asks for the next one;
    // with wanted false the next set is zeros. Takes only the feed's lock.
    void getLatestFrequencyValues(std::vector<float>& values, bool wanted);
    // Percent played of the current stream at the last cycle, rounded.
    int getLatestProgress() const;
    // The mix sample rate of the last computed set (0 before one).
    int getLatestSampleRate() const;

    // ---- CachingAudioStreamHandler (pool workers; buffering on the
    // "Buffering Queue Thread"; completed caching on a reader thread) --------
    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) override;
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) override;

    // ---- AudioRendererObserver (a renderer's thread; none calls it here) ----
    void onFlushRequested(double mixerTime) override;

    // ---- Output devices, routes, interruptions and application hooks
    // (AudioPlayerDevices.cpp, AudioPlayerInterruptions.cpp) -----------------
    // The context, the device name and a second text (always empty).
    using AudioDeviceChangeCallback = AudioDeviceReport::Callback;
    // Host threads: the output devices (the JACK device alone under JACK).
    std::vector<std::shared_ptr<AudioDevice>> getAudioDevices();
    // Host threads: chooses the output device by uuid (empty: the system
    // default). A changed choice rebuilds the output; then the device in use
    // is reported when its name changed (or nothing was reported yet).
    void setAudioDevice(const std::string& uuid);
    // Host threads: stores the callback and reports the device in use when
    // nothing was reported yet, on this thread.
    void setAudioDeviceChangeCallback(AudioDeviceChangeCallback callback, void* context);
    // Host threads: stored; a change rebuilds the output where the device
    // manager offers exclusive mode (no device of this platform does).
    void setAudioExclusiveMode(bool on);
    // Host threads: rebuilds the output device for the current format (a
    // changed output implementation or device); an output that is down
    // stays down.
    void resetOutputDevice(bool soft, bool force) EXCLUDES(m_output.idleMutex);
    // Host threads and the constructor: switches the renderer when the
    // route needs another one (to JACK and back).
    void setAudioRoute(const std::string& identifier, const std::string& name,
                       const std::vector<std::shared_ptr<NetworkConnection>>& connections);
    // Host threads: the start or end of an audio interruption; with duckOnly
    // the output volume slides down and back instead. While nothing is
    // queued an interruption changes nothing.
    void onInterruption(bool began, bool shouldResume, bool duckOnly) EXCLUDES(m_playStateMutex);
    // A platform's report of the host going to the background and coming
    // back (nothing on this platform reports either).
    void onApplicationSuspended();
    void onApplicationResumed();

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
    // Builds the pipeline and starts the FFT and state threads once; true
    // only for the call that built it. Any player thread; takes the
    // stream-list lock (for the current stream's format) inside
    // m_initializeMutex.
    bool initialize(bool paused) EXCLUDES(m_initializeMutex);
    std::shared_ptr<AudioRenderer> renderer() const { return m_renderer.load(); }
    void registerForNetworkChanges();
    void notifyNetworkCostChangeObserver() EXCLUDES(m_networkCostMutex);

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
    // The stream after one the mix has played out goes back to its start,
    // paused, to be joined to it again (the finished one is moved by a
    // seek).
    void recallFollowerLocked(const StreamPtr& finished) REQUIRES(m_streams.mutex);
    // The heard stream is removed with a fade: the output drops what it
    // holds and the stream goes back to where it is heard, so the fade (and
    // the follower) are heard at once.
    void dropUnheard(const StreamPtr& removed, const StreamPtr& follower);
    // The stream after `finished` is removed while the output still holds
    // the end of `finished` and the start of it: the removed one is never
    // heard, and `finished` plays on from where it is heard, to be joined
    // again. False (nothing changed) when that cannot be done.
    bool replayUnheardTail(const StreamPtr& finished, const StreamPtr& removed);
    // Seeks the current stream on this thread (a pool worker, or a route
    // change), optionally stopping the renderer around it. Seeks run one at
    // a time; one asked by the host (generation not 0) does nothing once a
    // later one has been asked, so a burst ends at its last target.
    void actuallySeekTime(int ms, bool stopRenderer, uint64_t generation = 0) EXCLUDES(m_seekMutex, m_streams.mutex);
    // Pauses in the mix every stream that has a channel (the current one and
    // the other side of a crossfade), at once.
    void pauseSoundingInputs() EXCLUDES(m_streams.mutex);
    // Where streams were heard, at one moment.
    using HeardPositions = std::vector<std::pair<StreamPtr, double>>;
    // Pauses every stream's input in the mix and puts the streams back to
    // what was heard of them (at heardAtSilence, for those it names), so
    // that what the mix and the device held but never let be heard plays
    // after a resume (for a long-form item, `rewind` seconds earlier than
    // that). One step for the mixing thread.
    void holdAtHeardPosition(const StreamPtr& current, double rewind, const HeardPositions& heardAtSilence)
        EXCLUDES(m_streams.mutex);
    // Marks every queued stream pausing, or none.
    void setPausingAll(bool pausing) EXCLUDES(m_streams.mutex);
    // The end of a pause fade, as it is heard (the fade's slide sync, or the
    // decode-only mix's timer): notes where each stream fell silent, for the
    // pool task that completes the pause. Never on the mixing thread.
    void notePauseFadeEnd(DWORD channel) EXCLUDES(m_streams.mutex, m_pauseFadeMutex);
    // Where the streams fell silent at the end of the latest pause fade when
    // that was not noted, reckoned from where they are heard now and how
    // late now is.
    HeardPositions heardAtPauseFadeEnd() EXCLUDES(m_streams.mutex, m_pauseFadeMutex);

    // ---- Transitions (AudioPlayerTransitions.cpp) --------------------------
    // Opens the stream on the serial opening queue; returns at once.
    void asyncOpenStream(const StreamPtr& stream, bool paused);
    // The opening queue ("Opening Thread"): the open waits for the network
    // with no player lock held; the joins after it run under
    // m_reconfigureMutex.
    void openStream(const StreamPtr& stream, bool paused) EXCLUDES(m_reconfigureMutex);
    // The stream opened to play into an output started from idle, with
    // nothing heard since: the mix is flushed before it pulls the stream, so
    // the stream is heard at the front of what the device plays and not
    // after the silence the mix buffered while it opened. Nothing else may
    // sound (another input unpaused, a fade running), and nothing of the
    // stream is lost (the mix has not pulled it yet). Opening thread.
    void startFromSilence(const StreamPtr& stream) EXCLUDES(m_streams.mutex);
    // Decides how the stream after s follows it (restart: s was moved by a
    // seek, so a begun crossfade starts over). Any player thread.
    void scheduleNextStream(const StreamPtr& s, bool restart = false) EXCLUDES(m_streams.mutex);
    void playStreamImmediately(const StreamPtr& next);
    // At the end of a stream in the mix: the stream after it goes on (at
    // once when the ended one is heard and the player plays). Pool worker.
    void startFollower(const StreamPtr& stream) EXCLUDES(m_streams.mutex);
    // Pool worker: takes the played-out stream out of the list once its last
    // frame is heard.
    void retireWhenHeard(const StreamPtr& stream);
    // Under the stream-list lock: the played-out streams at the front whose
    // last frame is heard leave the list (disposed of on the pool).
    void retireHeardLocked() REQUIRES(m_streams.mutex);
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
    // The format the output is opened at: that of the stream the mix plays.
    std::pair<int, int> getCurrentStreamSampleRateAndChannels() EXCLUDES(m_streams.mutex);
    // Snapshot threads: suspends the output device after a long quiet spell.
    void suspendQuiescentDevice() EXCLUDES(m_output.idleMutex, m_streams.mutex);
    // Under the idle lock: takes the output down (flushed and paused,
    // quiescent from now, BASS paused while in the background).
    void pauseOutput() REQUIRES(m_output.idleMutex);
    // BASS thread: the output device failed.
    static void CALLBACK OnDeviceFailure(HSYNC handle, DWORD channel, DWORD data, void* user);

    // ---- Output devices, routes and interruptions (AudioPlayerDevices.cpp,
    // AudioPlayerInterruptions.cpp) --------------------------------------------
    // Any thread: reports the device in use when a callback is set.
    void notifyAudioDeviceChangeObserver();
    // The name of the device the output runs on: the renderer that pulls
    // the mix, else the device opened, else the one that will be opened
    // (the chosen one, else the system default); empty when BASS has none.
    std::string deviceNameInUse();
    void onAudioRouteChanged(const std::string& identifier, const std::string& name,
                             const std::vector<std::shared_ptr<NetworkConnection>>& connections)
        EXCLUDES(m_route.mutex);
    // Under the route lock: the new renderer takes the mix, at the heard
    // position, and the output is left as the idle machine has it.
    void switchRenderer(const std::string& routeName, const std::vector<std::shared_ptr<NetworkConnection>>& connections)
        REQUIRES(m_route.mutex) EXCLUDES(m_output.idleMutex);
    // The device manager's notices (never sent on this platform).
    static void OnDefaultAudioDeviceChanged(void* user);
    static void OnAudioRouteChanged(void* user, const std::string& identifier, const std::string& name);
    // Schedules one resume retry on the pool after an interruption ended.
    void retryResumeAfterInterruption(unsigned attempt);

    // ---- Spectrum feed (AudioPlayerSpectrum.cpp) -------------------------------
    // Starts the "Player FFT Thread" over the mixer and the current stream.
    void startSpectrumFeed();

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
    // The output back-end; replaced on a route change (under m_route.mutex),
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

    // Seeks, one at a time; the host's latest seek (its generation).
    Mutex m_seekMutex ACQUIRED_BEFORE(m_streams.mutex);
    std::atomic<uint64_t> m_seekGeneration{0};

    // The latest pause fade: it completes the pause only when no play came
    // after it and it has run its length. A leaf lock.
    Mutex m_pauseFadeMutex;
    uint64_t m_playGeneration GUARDED_BY(m_pauseFadeMutex) = 0;
    uint64_t m_pauseFadeGeneration GUARDED_BY(m_pauseFadeMutex) = 0;
    std::chrono::steady_clock::time_point m_pauseFadeStarted GUARDED_BY(m_pauseFadeMutex){};
    // Where the streams were heard as the latest pause fade fell silent,
    // for the pause fade of that generation.
    HeardPositions m_pauseFadeSilentAt GUARDED_BY(m_pauseFadeMutex);
    uint64_t m_pauseFadeSilentGeneration GUARDED_BY(m_pauseFadeMutex) = 0;
    bool m_pauseFadeSilentNoted GUARDED_BY(m_pauseFadeMutex) = false;

    // The idle and output state with its locks.
    PlayerOutputState m_output;

    // The output route (its lock comes before the idle lock) and the report
    // of the device in use (a leaf lock).
    PlayerRoute m_route;
    AudioDeviceReport m_deviceReport;

    // State reports: the state thread, its wake-up and the callback slot.
    StateReporter m_reporter;

    // ---- Spectrum feed ---------------------------------------------------------
    // The "Player FFT Thread" and the latest values; its lock is a leaf.
    SpectrumFeed m_spectrum;

    // The network cost report. A leaf lock.
    Mutex m_networkCostMutex;
    NetworkCostChangeCallback m_networkCostChangeCallback GUARDED_BY(m_networkCostMutex) = nullptr;
    void* m_networkCostChangeContext GUARDED_BY(m_networkCostMutex) = nullptr;
    std::atomic<bool> m_networkExpensive{false};
    std::atomic<bool> m_networkConstrained{false};

    // ---- Analysis and cache-completion bridge (AudioPlayerAnalysis.cpp) ------
    // The host's two uuid sets: fully cached tracks it wants analysed, and
    // those whose complete download it wants to hear of.
public:
    // The context, then the analysis JSON.
    using AnalysisCompleteCallback = void (*)(void* context, const std::string& analysisJson);
    // The context, then the media uuid.
    using CacheCompleteCallback = void (*)(void* context, const std::string& mediaUuid);

    // Host threads. Replaces the analysis set: analyses of uuids that left
    // it are cancelled, new ones whose file is already cached are submitted.
    void setAnalysisSet(std::vector<std::string> uuids) EXCLUDES(m_analysisSetMutex, m_streams.mutex);
    // Host threads. Replaces the cache-completion set; new uuids whose file
    // is already cached are reported from the pool.
    void setCacheCompletionSet(std::vector<std::string> uuids) EXCLUDES(m_streams.mutex);
    // Host threads; a report may be on its way on another thread meanwhile.
    void setAnalysisCompleteCallback(AnalysisCompleteCallback callback, void* context)
        EXCLUDES(m_analysisCallbackMutex);
    void setCacheCompleteCallback(CacheCompleteCallback callback, void* context) EXCLUDES(m_cacheCallbackMutex);
    // Host threads. Rewrites the ramps of the current or the next item with
    // the uuid and joins the two again with the overlap they now give.
    void injectTrackAnalysis(const std::string& uuid, const std::string& analysisJson) EXCLUDES(m_streams.mutex);

private:
    // A pool worker (after a stream completed caching) or the play queue's
    // completion thread: submits the track when the host asked for it.
    void onTrackCachedForAnalysis(const std::string& uuid, const std::string& path)
        EXCLUDES(m_analysisSetMutex, m_streams.mutex);
    // Pool workers: reports the download once while the uuid is in the set.
    void onTrackCachedForApp(const std::string& uuid) EXCLUDES(m_streams.mutex, m_cacheCallbackMutex);
    // "vantic-analyzer": the result as analysis JSON to the host.
    void onAnalysisComplete(const std::string& uuid, const AnalysisResult& result) EXCLUDES(m_analysisCallbackMutex);
    // Any player thread: the fully cached file of each uuid (empty when it
    // has none), from a queued stream (which decides when it has the uuid)
    // or else the play queue; each list is walked once, however many uuids.
    std::vector<std::string> resolveCachedPaths(const std::vector<std::string>& uuids) EXCLUDES(m_streams.mutex);
    // Host threads, after an injection changed the overlap: the pair made
    // with the old one is undone and joined afresh.
    void rejoinAfterInjection(const StreamPtr& current, const StreamPtr& next) EXCLUDES(m_streams.mutex);

    // Serialises analysis-set changes with the cache path's submits, so that
    // a uuid the host has just removed is never submitted after its cancel.
    Mutex m_analysisSetMutex ACQUIRED_BEFORE(m_streams.mutex);
    std::unordered_set<std::string> m_analysisSet GUARDED_BY(m_streams.mutex);
    std::unordered_set<std::string> m_cacheCompletionSet GUARDED_BY(m_streams.mutex);
    // Uuids already reported as cached, while they stay in the set.
    std::unordered_set<std::string> m_cacheCompletionReported GUARDED_BY(m_streams.mutex);
    // The callbacks; each lock is a leaf.
    Mutex m_analysisCallbackMutex;
    AnalysisCompleteCallback m_analysisCompleteCallback GUARDED_BY(m_analysisCallbackMutex) = nullptr;
    void* m_analysisCompleteContext GUARDED_BY(m_analysisCallbackMutex) = nullptr;
    Mutex m_cacheCallbackMutex;
    CacheCompleteCallback m_cacheCompleteCallback GUARDED_BY(m_cacheCallbackMutex) = nullptr;
    void* m_cacheCompleteContext GUARDED_BY(m_cacheCallbackMutex) = nullptr;
};

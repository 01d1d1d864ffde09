#pragma once

#include <bass.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "BassHandles.h"
#include "CachingFileReaderObserver.h"
#include "GaplessHold.h"
#include "Mutex.h"
#include "PointerTracker.h"
#include "RingBuffer.h"
#include "Settings.h"

class AudioStream;
class CachingAudioStreamHandler;
class CachingFileReader;
class GaplessStream;
class MediaItem;
class MediaPart;
class Mixer;
class PlayQueue;
class SilenceCompressor;

// One queued or playing track. Opening picks the rendition, adopts the play
// queue's pre-cache download or makes a reader of its own, creates the
// decoder, applies the item's gain and plugs the result into the mix through
// a gapless channel. The audio path is: decoder channel (gain, limiter or
// dynamic-boost compressor as effects on it), optionally the silence
// compressor, optionally the tempo stream, then the gapless channel, which
// pulls the last stage through readData. Life events go to the handler.
//
// Lock order: readerMutex, then PlayQueue::mutex inside it; separately
// stateMutex, then the mixer's lock inside it (plugging the channel in), and
// gaplessMutex. gaplessMutex only guards swapping the gapless hold (channel
// and end sync): nothing that waits (the mixer's lock, a BASS free, a read)
// runs under it, so the hand-over on the mixing thread can take it, its own
// and the finishing item's, one after the other. effectsMutex and
// anchorMutex are leaves.
//
// Threads: the player's threads (host, state thread, pool workers, the
// opening queue) call everything but the sample pull; the mixing thread
// (BASS's, or the "JACK Buffering Thread") calls readData, stealGaplessStream,
// anchorOnChannel and, when looping, seekTime; the reader's threads call the
// observer operations.
class CachingAudioStream : public std::enable_shared_from_this<CachingAudioStream>,
                           public CachingFileReaderObserver,
                           public PointerTracker
{
public:
    CachingAudioStream(std::shared_ptr<Settings> settings, CachingAudioStreamHandler* handler,
                       std::shared_ptr<MediaItem> item);
    ~CachingAudioStream() override;
    CachingAudioStream(const CachingAudioStream&) = delete;
    CachingAudioStream& operator=(const CachingAudioStream&) = delete;

    // ---- Open and close --------------------------------------------------
    // True when the stream is ready to play; false when it was open already
    // (alreadyOpen), when the decoder could not be made, or when the stream
    // became dying or was closed meanwhile. Opening worker; it waits for the
    // network (the decoder's header, the warm-up read) with no lock held.
    bool open(std::shared_ptr<Mixer> mixer, std::shared_ptr<PlayQueue> playQueue, bool paused, bool& alreadyOpen);
    std::shared_ptr<MediaPart> selectMediaPart();
    bool localStream();
    // Only while opening: whether the gapless channel is to play at once.
    void setPlaybackIntent(bool playing);
    void close();
    void setDying(bool dying);
    // Dying, with the reader and decoder left open until the stream is
    // closed: its fade out is decoded again from where it is heard.
    void setDyingAfterItsFade();
    void stopCaching();

    // ---- Reader settings -------------------------------------------------
    void setSpeedLimit(int mbps, bool limitInitialBuffer);
    void onNetworkSwitch(NetworkType type);

    // ---- Observer of the reader ------------------------------------------
    void onBuffering(bool buffering) override;
    void onCachingComplete(const std::string& key) override;
    // The reader's buffering thread gave up on the network.
    void setErrored();

    // ---- BASS sync procedures (user: the raw stream pointer) --------------
    static void CALLBACK OnChannelEnded(HSYNC sync, DWORD channel, DWORD data, void* user);
    static void CALLBACK OnChannelUnderflow(HSYNC sync, DWORD channel, DWORD data, void* user);

    // ---- Queries ---------------------------------------------------------
    // The item's identifier, which never changes: no copy is made (an
    // identifier may be megabytes long).
    const std::string& identifier() const;
    bool equals(const std::shared_ptr<CachingAudioStream>& other);
    std::shared_ptr<MediaItem> mediaItem() { return item; }
    HSTREAM sourceChannel() { return m_channel.load(); }
    // The gapless channel's stream, 0 without one.
    HSTREAM channel();
    DWORD state();
    std::string container();
    std::string codec();
    int bitrate();
    bool transcoding();
    bool hasGain();
    bool hasBufferedNext() { return bufferedNext.load(); }
    // Marks that the next stream is being opened ahead; true only for the
    // call that set the mark (two threads may race to open it).
    bool setBufferedNext() { return !bufferedNext.exchange(true); }
    // An open has begun and not finished yet (a queued stream whose open has
    // not begun is not opening).
    bool isOpening() { return openBegun.load() && opening.load(); }
    bool isPausing() { return pausing.load(); }
    void setPausing(bool value) { pausing.store(value); }
    bool isDying() { return dying.load(); }
    bool isBuffering();
    bool isCachingCompleted() { return cachingCompleted.load(); }
    bool isErrored() { return errored.load(); }
    std::string cachedPath();
    // Whether the play queue counts the stream as downloading for playback:
    // true only for the call that changed it, so a stream counts once however
    // often the end of its download is told (PlayQueue::setStreamActive).
    bool markActiveInPlayQueue(bool active) { return activeInPlayQueue.exchange(active) != active; }

    // ---- Sample pull (the gapless channel's stream procedure) -------------
    // Up to length bytes of interleaved float samples; the count written, or
    // 0xFFFFFFFF when nothing could be read. A short read is returned as is.
    DWORD readData(void* buffer, DWORD length);
    // readData, keeping what it read for the next readData as well. A peek
    // does not count as delivered (hasDelivered).
    DWORD peekData(void* buffer, DWORD length);

    // ---- Time (media seconds relative to the display offset) ---------------
    // Where the decoder is: ahead of what the mix took by what the tempo
    // and silence stages hold, and of what is heard by the mix and device.
    double position();
    // The time of the frame being heard (what the device hands its output
    // now); before the item sounds, where it starts. Any thread.
    double heardPosition();
    // The time of the next frame the mix takes from the item.
    double pulledPosition();
    // The item's last frame has gone into the mix: its channel's frame
    // `frame` (the channel's position counting) is the first after it. Mixing
    // thread, from the gapless channel, when the item is exhausted and does
    // not loop; a seek takes the mark away.
    void markChannelEnd(HSTREAM channel, uint64_t frame);
    // The mix has taken the item's last frame (markChannelEnd) and the player
    // has acted on its end (setEndTold).
    bool hasPlayedOut();
    // The mix has taken the item's last frame (whether or not the player
    // has acted on it yet).
    bool endTaken();
    void setEndTold() { endTold.store(true); }
    // Seconds until the item's last frame is heard, once the mix has taken
    // it: 0 when it is heard (or its channel is in no mix any more), -1 while
    // the mix has not taken it yet. Any thread.
    double untilLastFrameHeard();
    double duration();
    double progress();
    double buffered();
    double rate();
    bool dynamicBoost();
    bool silenceCompression();
    int overlapDuration();
    int rampInDuration();

    bool seekTime(double seconds);
    // Back to the item's own start (its start offset), with nothing of the
    // old place left in the peek buffer or the later stages, to be plugged
    // into the mix afresh.
    bool rewindToStart();
    // The item's own samples reached its gapless channel since it opened (or
    // was rewound).
    bool hasDelivered() { return delivered.load(); }

    // ---- Mixer bookkeeping -----------------------------------------------
    void setMixerState(bool playing);
    // The same from inside a step for the mix (the mixer's lock held, which
    // comes after the state lock): only tried; false, with nothing done,
    // while the end of open holds the state lock (the open's end schedules
    // the stream itself).
    bool trySetMixerState(bool playing);
    void setMixerStartOffset(double mixerTime);
    void setMixerEndOffset(double mixerTime);
    double getMixerStartOffset();
    double getMixerEndOffset();
    double getMixerStreamOffset();
    void resetMixerOffsets(double streamOffset);
    bool isStreamCompatible(const std::shared_ptr<CachingAudioStream>& next);
    bool isMixerFormatCompatible(bool log);

    // ---- Gapless hand-over and looping ------------------------------------
    bool connectGaplessly(const std::shared_ptr<CachingAudioStream>& next);
    // Called on this (the next) stream by the gapless channel of the
    // finishing one, on the thread that pulls the mix: takes over that
    // channel with an end sync of its own. It takes only the two items'
    // gaplessMutex; the finishing stream's spare channel is made, and this
    // stream's own unused channel freed, on a pool task.
    void stealGaplessStream(const std::shared_ptr<CachingAudioStream>& finishing);
    // Gives up the gapless hold: the end sync is removed, the channel comes
    // back (empty without one). Mixing thread (a hand-over) or any thread.
    GaplessHold releaseGaplessHold();
    // The channel's first frame of this item is its frame `frame` (the
    // channel's position counting): what is heard is timed from there. Mixing
    // thread, from the gapless channel's first read of the item.
    void anchorOnChannel(HSTREAM channel, uint64_t frame);
    void setLooping(bool looping);
    bool isLooping();

    // ---- Effects ---------------------------------------------------------
    void setLimiter(bool on);
    void setDynamicBoost(bool on);
    void setSilenceCompression(bool on);
    // In one step for the mix (it takes the mixer's lock): any thread but
    // the mixing thread.
    void setRate(float rate);

    // The gapless channel (for the player and tests).
    std::shared_ptr<GaplessStream> gapless();

private:
    // The tempo stage: a tempo stream over the stage below it, which it keeps
    // alive (the silence compressor, or nothing for the decoder channel).
    // Held by reference count, so a pull that picked it reads it to the end
    // of its call even when the stage is switched off meanwhile.
    struct Resampler
    {
        BassStreamHandle stream;
        std::shared_ptr<SilenceCompressor> source;
    };

    // Where the item sits on its gapless channel: the channel's frame that
    // carried the item's time `time`, and the rate it plays at from there.
    struct ChannelAnchor
    {
        HSTREAM channel = 0;
        uint64_t frame = 0;
        double time = 0;
        double rate = 1;
    };

    // readData's pull; only what goes to the mix (forTheMix) marks the
    // stream delivered.
    DWORD pullData(void* buffer, DWORD length, bool forTheMix);

    // ---- The steps of open -------------------------------------------------
    // Under readerMutex: false (alreadyOpen set) when open ran before.
    bool beginOpen(const std::shared_ptr<PlayQueue>& playQueue, bool paused, bool& alreadyOpen,
                   std::shared_ptr<CachingFileReader>& openedReader);
    std::shared_ptr<CachingFileReader> createFileReader(const std::shared_ptr<PlayQueue>& playQueue,
                                                        const std::shared_ptr<MediaPart>& part, bool paused);
    // The decoder for the reader (Opus for a transcode still arriving).
    std::shared_ptr<AudioStream> createDecoder(const std::shared_ptr<CachingFileReader>& openedReader,
                                               const std::shared_ptr<Mixer>& onMixer);
    // A complete entry's own container and codec replace the part's.
    void adoptFileDetails(const std::shared_ptr<AudioStream>& created);
    void logOpened(const std::shared_ptr<CachingFileReader>& openedReader, const std::shared_ptr<AudioStream>& created,
                   float gain, int64_t elapsedMs, bool paused);
    // Under stateMutex: the gapless channel, plugged into the mix paused.
    std::shared_ptr<GaplessStream> plugIntoMixer(const std::shared_ptr<Mixer>& onMixer) REQUIRES(stateMutex);
    void applyMixerState(bool playing) REQUIRES(stateMutex);
    // No lock held: the decoder reads its first data (which may wait for
    // the network) into the peek buffer.
    void warmUp(const std::shared_ptr<GaplessStream>& plugged, bool fullyCached);
    // Under stateMutex: the channel plays unless the item is to open
    // paused, is dying or its reader is buffering right now.
    void finishOpen(const std::shared_ptr<GaplessStream>& plugged, const std::shared_ptr<Mixer>& onMixer)
        REQUIRES(stateMutex);
    float configurePreamp();
    // A tempo stream over the current last stage.
    std::shared_ptr<Resampler> makeResampler(float rate) REQUIRES(effectsMutex);
    void applyTempo(float rate) REQUIRES(effectsMutex);
    // setRate's work, with no mixing pass under way.
    void switchRate(float rate);
    // The tempo stage rebuilt over the current stage.
    void rebuildResampler() REQUIRES(effectsMutex);
    // On a pool task after a hand-over: a fresh paused channel for this (the
    // finished) stream, followed by next.
    void adoptSpareGaplessStream(const std::shared_ptr<Mixer>& mixer, const std::shared_ptr<CachingAudioStream>& next);
    // The end sync of this stream on a gapless channel.
    BassSyncHandle setEndSync(HSTREAM channel);
    // The time the frames of the gapless channel up to `frames` (its
    // position counting) reach, from the anchor; -1 without one.
    double timeAtChannelFrame(HSTREAM channel, QWORD bytes);
    // The channel of the anchor, else the gapless channel (0 without one).
    HSTREAM anchoredChannel();
    std::shared_ptr<AudioStream> currentDecoder();
    std::shared_ptr<CachingFileReader> currentReader();
    std::shared_ptr<MediaPart> selectedPart();
    std::shared_ptr<Mixer> currentMixer();

    const std::shared_ptr<Settings> settings;
    const std::shared_ptr<MediaItem> item;
    // Guards part, decoder, reader, the part values and mixer, which open
    // sets while other threads ask.
    Mutex membersMutex ACQUIRED_AFTER(readerMutex, stateMutex);
    std::shared_ptr<MediaPart> part GUARDED_BY(membersMutex);
    std::atomic<HSTREAM> m_channel{0};
    std::shared_ptr<AudioStream> decoder GUARDED_BY(membersMutex);
    std::shared_ptr<CachingFileReader> reader GUARDED_BY(membersMutex);
    std::atomic<bool> dying{false};
    std::atomic<bool> pausing{false};
    std::atomic<bool> errored{false};
    std::atomic<bool> bufferedNext{false};
    std::atomic<bool> activeInPlayQueue{false};
    std::shared_ptr<Resampler> m_resampler GUARDED_BY(effectsMutex);
    std::shared_ptr<SilenceCompressor> silenceCompressor GUARDED_BY(effectsMutex);
    BassFxHandle m_compressor GUARDED_BY(effectsMutex);
    BassFxHandle m_limiter GUARDED_BY(effectsMutex);
    BassFxHandle m_preamp GUARDED_BY(effectsMutex);
    std::atomic<bool> dynamicBoostOn{false}; // m_compressor is set (read without the lock)
    std::atomic<float> requestedRate{1.0f};
    CachingAudioStreamHandler* const handler;
    // Guards creating or adopting the reader; PlayQueue::mutex comes inside.
    Mutex readerMutex;
    int partBitrate GUARDED_BY(membersMutex) = 0;
    std::atomic<NetworkType> networkType{NetworkType::Unset};
    std::atomic<bool> opening{true};
    std::atomic<bool> openBegun{false};
    std::atomic<bool> readerBuffering{false};
    // Guards the tempo and silence stages, the effect handles and the choice
    // of the channel readData pulls.
    Mutex effectsMutex ACQUIRED_AFTER(stateMutex);
    std::atomic<bool> openPaused{false};
    std::atomic<bool> loopingRequested{false};
    // Guards the end of open against setPlaybackIntent, setDying, setLooping
    // and setMixerState.
    Mutex stateMutex;
    Mutex closeMutex; // close against itself
    std::string partContainer GUARDED_BY(membersMutex);
    std::string partCodec GUARDED_BY(membersMutex);
    bool partTranscoding GUARDED_BY(membersMutex) = false;
    std::shared_ptr<Mixer> mixer GUARDED_BY(membersMutex);
    std::atomic<double> mixerStartOffset{-1};
    std::atomic<double> mixerEndOffset{-1};
    std::atomic<double> mixerStreamOffset{0};
    // Guards swapping m_gapless only (see the lock order above).
    Mutex gaplessMutex ACQUIRED_AFTER(stateMutex);
    GaplessHold m_gapless GUARDED_BY(gaplessMutex);
    std::atomic<bool> cachingCompleted{false};
    std::atomic<bool> delivered{false};
    RingBuffer peekBuffer{128};
    // Sample rate and frame size of the decoder channel, set by open.
    std::atomic<int> sampleRate{0};
    std::atomic<int> frameBytes{0};
    Mutex anchorMutex; // a leaf
    ChannelAnchor m_anchor GUARDED_BY(anchorMutex);
    // The anchor a rate change replaced: frames the channel took before the
    // change, still in the mix, are timed by it.
    ChannelAnchor m_previousAnchor GUARDED_BY(anchorMutex);
    // Where the item's last frame lies on the channel that carried it: the
    // frame after it (0 on no channel: not taken to its end yet).
    HSTREAM m_endChannel GUARDED_BY(anchorMutex) = 0;
    uint64_t m_endFrame GUARDED_BY(anchorMutex) = 0;
    std::atomic<bool> endTold{false};
    // The length the decoder gave once it knew it, kept after it closes: a
    // track reported until its last frame is heard keeps its length.
    std::atomic<double> knownDuration{0};
};


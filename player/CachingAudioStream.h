#pragma once

#include <bass.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "BassHandles.h"
#include "CachingFileReaderObserver.h"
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
// stateMutex, then gaplessMutex inside it. gaplessMutex only guards swapping
// the gapless channel and its end sync: nothing that waits (the mixer's lock,
// a BASS free, a read) runs under it, so the hand-over on the mixing thread
// can take it. effectsMutex is taken alone, only to pick or change stages.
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
    // became dying or was closed meanwhile.
    bool open(std::shared_ptr<Mixer> mixer, std::shared_ptr<PlayQueue> playQueue, bool paused, bool& alreadyOpen);
    std::shared_ptr<MediaPart> selectMediaPart();
    bool localStream();
    // Only while opening: whether the gapless channel is to play at once.
    void setPlaybackIntent(bool playing);
    void close();
    void setDying(bool dying);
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
    std::string identifier();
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
    void setBufferedNext() { bufferedNext.store(true); }
    bool isOpening() { return opening.load(); }
    bool isPausing() { return pausing.load(); }
    void setPausing(bool value) { pausing.store(value); }
    bool isDying() { return dying.load(); }
    bool isBuffering();
    bool isCachingCompleted() { return cachingCompleted.load(); }
    bool isErrored() { return errored.load(); }
    std::string cachedPath();

    // ---- Sample pull (the gapless channel's stream procedure) -------------
    // Up to length bytes of interleaved float samples; the count written, or
    // 0xFFFFFFFF when nothing could be read. A short read is returned as is.
    DWORD readData(void* buffer, DWORD length);
    // readData, keeping what it read for the next readData as well.
    DWORD peekData(void* buffer, DWORD length);

    // ---- Time (media seconds relative to the display offset) ---------------
    double position();
    double duration();
    double progress();
    double buffered();
    double rate();
    bool dynamicBoost();
    bool silenceCompression();
    int overlapDuration();
    int rampInDuration();

    bool seekTime(double seconds);

    // ---- Mixer bookkeeping -----------------------------------------------
    void setMixerState(bool playing);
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
    // channel and its end sync. It takes no engine lock there; the finishing
    // stream's spare channel is made on a pool task.
    void stealGaplessStream(const std::shared_ptr<CachingAudioStream>& finishing);
    void setLooping(bool looping);
    bool isLooping();

    // ---- Effects ---------------------------------------------------------
    void setLimiter(bool on);
    void setDynamicBoost(bool on);
    void setSilenceCompression(bool on);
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

    std::shared_ptr<CachingFileReader> createFileReader(const std::shared_ptr<PlayQueue>& playQueue,
                                                        const std::shared_ptr<MediaPart>& part, bool paused);
    float configurePreamp();
    // Under effectsMutex: a tempo stream over the current last stage.
    std::shared_ptr<Resampler> makeResampler(float rate);
    void applyTempo(float rate);
    // Under effectsMutex: the tempo stage rebuilt over the current stage.
    void rebuildResampler();
    // On a pool task after a hand-over: a fresh paused channel for this (the
    // finished) stream, followed by next.
    void adoptSpareGaplessStream(const std::shared_ptr<Mixer>& mixer, const std::shared_ptr<CachingAudioStream>& next);
    // Under gaplessMutex: the end sync of this stream on a gapless channel.
    HSYNC setEndSync(HSTREAM channel);
    std::shared_ptr<AudioStream> currentDecoder();
    std::shared_ptr<CachingFileReader> currentReader();
    std::shared_ptr<MediaPart> selectedPart();
    std::shared_ptr<Mixer> currentMixer();

    const std::shared_ptr<Settings> settings;
    const std::shared_ptr<MediaItem> item;
    // Guards part, decoder, reader, the part values and mixer, which open
    // sets while other threads ask.
    std::mutex membersMutex;
    std::shared_ptr<MediaPart> part;
    std::atomic<HSTREAM> m_channel{0};
    HSYNC m_endSync = 0; // guarded by gaplessMutex
    std::shared_ptr<AudioStream> decoder;
    std::shared_ptr<CachingFileReader> reader;
    std::atomic<bool> dying{false};
    std::atomic<bool> pausing{false};
    std::atomic<bool> errored{false};
    std::atomic<bool> bufferedNext{false};
    std::shared_ptr<Resampler> m_resampler; // guarded by effectsMutex
    std::shared_ptr<SilenceCompressor> silenceCompressor; // guarded by effectsMutex
    HFX m_compressor = 0;
    HFX m_limiter = 0;
    HFX m_preamp = 0;
    std::atomic<float> requestedRate{1.0f};
    CachingAudioStreamHandler* const handler;
    std::mutex readerMutex;
    int partBitrate = 0;
    std::atomic<NetworkType> networkType{NetworkType::Unset};
    std::atomic<bool> opening{true};
    std::atomic<bool> readerBuffering{false};
    std::mutex effectsMutex;
    std::atomic<bool> openPaused{false};
    std::atomic<bool> loopingRequested{false};
    std::mutex stateMutex;
    std::mutex closeMutex;
    std::string partContainer;
    std::string partCodec;
    bool partTranscoding = false;
    std::shared_ptr<Mixer> mixer;
    std::atomic<double> mixerStartOffset{-1};
    std::atomic<double> mixerEndOffset{-1};
    std::atomic<double> mixerStreamOffset{0};
    std::shared_ptr<GaplessStream> gaplessStream; // guarded by gaplessMutex
    std::mutex gaplessMutex;
    std::atomic<bool> cachingCompleted{false};
    RingBuffer peekBuffer{128};
};

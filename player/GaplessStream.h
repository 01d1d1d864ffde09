#pragma once

#include <bass.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "BassHandles.h"
#include "Mutex.h"

class CachingAudioStream;
class CachingAudioStreamHandler;
class Mixer;
class StreamRecorder;

// The gapless channel of a playing track: one decode stream plugged into the
// mixer as one input. Its stream procedure pulls the current track and, when
// that track is exhausted, goes on filling the same buffer from the next
// track queued on it, so tracks of the same rate and channel count join
// without a missing sample. It can loop its track. The life events of its
// tracks go to the handler as ThreadPool tasks, never on the audio thread.
//
// BASS's user pointer for the stream procedure and the FREE sync is a heap
// weak pointer to this object, which lives exactly as long as the stream.
class GaplessStream : public std::enable_shared_from_this<GaplessStream>
{
public:
    GaplessStream(std::shared_ptr<Mixer> mixer, std::shared_ptr<CachingAudioStream> stream,
                  CachingAudioStreamHandler* handler);
    ~GaplessStream();
    GaplessStream(const GaplessStream&) = delete;
    GaplessStream& operator=(const GaplessStream&) = delete;

    // Creates the stream in the first track's format and plugs it in.
    void initialize(bool paused);

    HSTREAM stream() const { return m_stream.get(); }
    std::shared_ptr<Mixer> mixer() const { return m_mixer; }
    std::shared_ptr<CachingAudioStream> currentStream() const;
    // The track to go on with; an empty pointer clears it.
    void setNextStream(std::shared_ptr<CachingAudioStream> stream);
    // The next audio delivered counts as the first of the current track.
    void setFirstRead() { m_firstRead.store(true); }
    // The mix has not pulled the current track since its first read was
    // marked (any thread).
    bool firstReadPending() const { return m_firstRead.load(); }
    void setLooping(bool looping) { m_looping.store(looping); }
    bool isLooping() const { return m_looping.load(); }
    // Same sample rate and channel count as this channel.
    bool isCompatible(const std::shared_ptr<CachingAudioStream>& stream);
    // Brings an ended channel back to play; false when it had not ended.
    bool resuscitate();

    DWORD streamProc(HSTREAM handle, void* buffer, DWORD length);

private:
    enum class Event
    {
        SprangToLife,
        GaveLastByte,
        Ended
    };
    // Posts the event of the track to the pool. Each names the track it
    // happened to (a first read names the track read then, even when a
    // hand-over made another one current before the task runs).
    void post(Event event, std::shared_ptr<CachingAudioStream> stream);
    void setEnded(bool ended);

    Mutex m_mutex;
    const std::shared_ptr<Mixer> m_mixer;
    BassStreamHandle m_stream; // set once by initialize
    int m_sampleRate = 0; // set once by initialize, before the stream exists
    int m_channels = 0;   // likewise
    std::atomic<bool> m_looping{false};
    std::atomic<bool> m_firstRead{false};
    bool m_ended GUARDED_BY(m_mutex) = false;
    int64_t m_totalBytes = 0; // the stream procedure only
    std::shared_ptr<StreamRecorder> m_recorder;
    mutable Mutex m_tracksMutex;
    std::shared_ptr<CachingAudioStream> m_currentStream GUARDED_BY(m_tracksMutex);
    std::shared_ptr<CachingAudioStream> m_nextStream GUARDED_BY(m_tracksMutex);
    CachingAudioStreamHandler* const m_handler;
};

using GaplessStreamPtr = std::shared_ptr<GaplessStream>;

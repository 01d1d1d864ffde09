/*
 * Feeds one mixer input from a succession of tracks, so that one can follow another inside a
 * single buffer. After construction initialize has to run once; from then on BASS pulls audio
 * through GaplessStreamProc into streamProc, which reads the current track, rewinds it when
 * looping, moves on to the queued one or ends the channel. m_tracksMutex guards the two track
 * pointers and m_mutex the ended flag, and streamProc holds neither while it reads a track.
 * Setting m_firstRead makes the next pull announce the current track and anchor it on the channel.
 */
#include "GaplessStream.h"

#include <bassmix.h>

#include "CachingAudioStream.h"
#include "CachingAudioStreamHandler.h"
#include "Logger.h"
#include "Mixer.h"
#include "StreamRecorder.h"
#include "ThreadPool.h"

namespace
{
// What readData gives once a track is exhausted. Any other value is a byte count, and 0 means no
// data for now, not the end.
constexpr DWORD kReadFailed = 0xFFFFFFFF;

DWORD CALLBACK GaplessStreamProc(HSTREAM handle, void* buffer, DWORD length, void* user)
{
    // The lock gives a strong reference for the whole call, so the object cannot be destroyed
    // halfway through it.
    auto* weakSelfPtr = static_cast<std::weak_ptr<GaplessStream>*>(user);
    if (GaplessStreamPtr gaplessStream = weakSelfPtr->lock()) return gaplessStream->streamProc(handle, buffer, length);
    return (DWORD)BASS_STREAMPROC_END;
}

// Frees the pointer that GaplessStreamProc reads, when BASS frees the stream. Once this sync is
// set, nothing else may delete it.
void CALLBACK DeleteWeakSelf(HSYNC, DWORD, DWORD, void* user)
{
    delete static_cast<std::weak_ptr<GaplessStream>*>(user);
}
} // namespace

GaplessStream::GaplessStream(std::shared_ptr<Mixer> mixer, std::shared_ptr<CachingAudioStream> stream,
                             CachingAudioStreamHandler* handler)
    : m_mixer(std::move(mixer)),
      m_recorder(std::make_shared<StreamRecorder>("Gapless")),
      m_currentStream(std::move(stream)),
      m_handler(handler)
{
}

GaplessStream::~GaplessStream()
{
    VLOG(LogLevel::Info, "BASS: Deleting gapless stream 0x%08lx.", static_cast<unsigned long>(m_stream.get()));
    if (!m_stream) return;
    CheckBass(BASS_Mixer_ChannelRemove(m_stream.get()), "BASS_Mixer_ChannelRemove(m_stream)");
    m_stream.reset();
}

void GaplessStream::initialize(bool paused)
{
    const std::shared_ptr<CachingAudioStream> track = currentStream();
    BASS_CHANNELINFO info{};
    CheckBass(BASS_ChannelGetInfo(track->sourceChannel(), &info),
              "BASS_ChannelGetInfo(m_currentStream->sourceChannel(), &info)");
    m_sampleRate = static_cast<int>(info.freq);
    m_channels = static_cast<int>(info.chans);

    // shared_from_this needs a shared_ptr that already owns the object, so this cannot be done in
    // the constructor. The pointer is weak to keep BASS from holding the object alive.
    auto* weakSelf = new std::weak_ptr<GaplessStream>(shared_from_this());
    m_stream.reset(CheckBass(
        BASS_StreamCreate(m_sampleRate, m_channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, GaplessStreamProc, weakSelf),
        "m_stream = BASS_StreamCreate(m_sampleRate, m_channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, "
        "[](HSTREAM handle, void* buffer, DWORD length, void* user) { auto* weakSelfPtr = "
        "static_cast<std::weak_ptr<GaplessStream>*>(user); if (GaplessStreamPtr gaplessStream = "
        "weakSelfPtr->lock()) return gaplessStream->streamProc(handle, buffer, length); return "
        "(DWORD)BASS_STREAMPROC_END; }, weakSelf)"));
    VLOG(LogLevel::Info,
         "BASS: Created a gapless source stream for %s (channel: 0x%08lx) with sample rate of %d and %d channels "
         "(paused: %d)",
         track->identifier(), static_cast<unsigned long>(m_stream.get()), m_sampleRate, m_channels,
         static_cast<int>(paused));
    if (!m_stream)
    {
        // Without a stream there is no FREE sync to release the pointer, so it is deleted here.
        delete weakSelf;
        return;
    }
    // The FREE sync goes on first, so the weak pointer is freed with the
    // stream whatever happens after.
    CheckBass(BASS_ChannelSetSync(m_stream.get(), BASS_SYNC_FREE, 0, DeleteWeakSelf, weakSelf),
              "BASS_ChannelSetSync(m_stream, BASS_SYNC_FREE, 0, ..., weakSelf)");
    m_mixer->addStream(m_stream.get(), paused);
    // Detached from any device, a decode channel is not freed when BASS_Free closes the device it
    // was made on.
    CheckBass(BASS_ChannelSetDevice(m_stream.get(), BASS_NODEVICE), "BASS_ChannelSetDevice(m_stream, BASS_NODEVICE)");
}

std::shared_ptr<CachingAudioStream> GaplessStream::currentStream() const
{
    LockGuard guard(m_tracksMutex);
    return m_currentStream;
}

void GaplessStream::setNextStream(std::shared_ptr<CachingAudioStream> stream)
{
    LockGuard guard(m_tracksMutex);
    m_nextStream = std::move(stream);
}

// Neither setNextStream nor streamProc compares formats, so the caller has to ask this before
// queueing a track.
bool GaplessStream::isCompatible(const std::shared_ptr<CachingAudioStream>& stream)
{
    BASS_CHANNELINFO info{};
    CheckBass(BASS_ChannelGetInfo(stream->sourceChannel(), &info), "BASS_ChannelGetInfo(stream->sourceChannel(), &info)");
    return static_cast<int>(info.freq) == m_sampleRate && static_cast<int>(info.chans) == m_channels;
}

bool GaplessStream::resuscitate()
{
    LockGuard guard(m_mutex);
    if (!m_ended) return false;
    VLOG(LogLevel::Debug, "BASS: The gapless stream was brought back to life.");
    // Position 0 resets a user stream, including the end it reported through BASS_STREAMPROC_END;
    // clearing m_ended alone would not make BASS pull it again.
    CheckBass(BASS_ChannelSetPosition(m_stream.get(), 0, BASS_POS_BYTE), "BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    BASS_Mixer_ChannelFlags(m_stream.get(), 0, BASS_MIXER_PAUSE);
    m_ended = false;
    m_firstRead.store(true);
    return true;
}

void GaplessStream::setEnded(bool ended)
{
    LockGuard guard(m_mutex);
    m_ended = ended;
}

void GaplessStream::post(Event event, std::shared_ptr<CachingAudioStream> stream)
{
    if (!m_handler) return;
    // The task holds this object and the track, so neither can go before the handler has been
    // called. The handler is a plain pointer and has to outlive the queued tasks.
    ThreadPool::Get()->pool().submit([self = shared_from_this(), event, stream = std::move(stream)] {
        switch (event)
        {
        case Event::SprangToLife: self->m_handler->onStreamSprangToLife(stream); break;
        case Event::GaveLastByte: self->m_handler->onStreamGaveLastByte(stream); break;
        case Event::Ended: self->m_handler->onStreamEnded(stream); break;
        }
    });
}

// Each pass of the loop adds audio, changes the source and goes on, or returns. With length 8000,
// a track that gives its last 3000 bytes is asked for 5000 more; it reports exhaustion, and the
// next track fills from offset 3000. Ended is posted only for a track that handed over.
DWORD GaplessStream::streamProc(HSTREAM, void* buffer, DWORD length)
{
    char* const out = static_cast<char*>(buffer);
    DWORD filled = 0; // a join goes on filling at the offset reached
    // The track that handed over within this call: its end is told once the
    // next one knows where on the channel it begins (the player times the
    // report's hand-over from there).
    std::shared_ptr<CachingAudioStream> handedOver;
    // Does nothing while handedOver is empty, so each pass may call it. For a hand-over from A to
    // B the events are submitted as GaveLastByte(A), SprangToLife(B), Ended(A).
    auto tellEnded = [&] {
        if (handedOver) post(Event::Ended, std::move(handedOver));
        handedOver.reset();
    };
    for (;;)
    {
        std::shared_ptr<CachingAudioStream> current = currentStream();
        if (!current)
        {
            tellEnded();
            return filled != 0 ? filled : (DWORD)BASS_STREAMPROC_END;
        }
        if (m_firstRead.exchange(false))
        {
            VLOG(LogLevel::Debug, "BASS: Gapless 0x%08lx sprang to life as %s", static_cast<unsigned long>(m_stream.get()),
                 current->identifier());
            post(Event::SprangToLife, current);
            m_totalBytes = 0;
            // Inside this call the channel's position is where the call
            // began; the track's first frame comes after what is filled.
            const QWORD at = BASS_ChannelGetPosition(m_stream.get(), BASS_POS_BYTE);
            // Samples are floats, so a stereo frame is 2 * 4 = 8 bytes: with the channel at byte
            // 8000 and 1600 bytes filled, the track begins at frame 1200.
            const int bytesPerFrame = m_channels * static_cast<int>(sizeof(float));
            if (at != static_cast<QWORD>(-1) && bytesPerFrame > 0)
                current->anchorOnChannel(m_stream.get(), (at + filled) / static_cast<QWORD>(bytesPerFrame));
        }
        tellEnded();

        const DWORD n = current->readData(out + filled, length - filled);
        if (n != kReadFailed)
        {
            if (n != 0)
            {
                m_recorder->write(out + filled, n);
                m_totalBytes += n;
                filled += n;
            }
            // A short read may be the last of the track: ask again, and an
            // exhausted track hands over within this call. Nothing at all is
            // a stall; the mixer hears it as such.
            if (n == 0 || filled >= length) return filled;
            continue;
        }

        // The current track is exhausted.
        bool firstExhaustion = false;
        {
            // Tested and set under one lock: the procedure can run again after the end, and
            // GaveLastByte is posted once per exhaustion.
            LockGuard guard(m_mutex);
            firstExhaustion = !m_ended;
            m_ended = true;
        }
        if (firstExhaustion)
        {
            VLOG(LogLevel::Debug, "BASS: Gapless 0x%08lx gave last byte (%d total) as %s",
                 static_cast<unsigned long>(m_stream.get()), static_cast<int>(m_totalBytes), current->identifier());
            post(Event::GaveLastByte, current);
        }

        if (m_looping.load())
        {
            // Without this check a track that yields nothing would be rewound and found exhausted
            // over and over, and the call would never return.
            if (m_totalBytes < 1)
            {
                VLOG(LogLevel::Warning, "BASS: Not looping because stream didn't generate any bytes.");
                return filled != 0 ? filled : (DWORD)BASS_STREAMPROC_END;
            }
            VLOG(LogLevel::Info, "BASS: Looping current stream.");
            // The channel goes on in this very call, so it has not ended: the
            // seek restarts the decoder only, and finds nothing to revive.
            setEnded(false);
            current->seekTime(0);
            m_firstRead.store(true);
            m_totalBytes = 0;
            continue;
        }

        {
            // Where the track's last frame lies on this channel: the player
            // keeps it until that frame is heard.
            const QWORD at = BASS_ChannelGetPosition(m_stream.get(), BASS_POS_BYTE);
            const int bytesPerFrame = m_channels * static_cast<int>(sizeof(float));
            if (at != static_cast<QWORD>(-1) && bytesPerFrame > 0)
                current->markChannelEnd(m_stream.get(), (at + filled) / static_cast<QWORD>(bytesPerFrame));
        }

        std::shared_ptr<CachingAudioStream> next;
        {
            // Only the copy is made under the lock. stealGaplessStream runs after its release, so
            // reaching currentStream or setNextStream from there cannot deadlock.
            LockGuard guard(m_tracksMutex);
            next = m_nextStream;
        }
        if (next && !current->isDying() && !next->isDying())
        {
            m_firstRead.store(true);
            setEnded(false);
            next->stealGaplessStream(current);
            VLOG(LogLevel::Info, "BASS: Gaplessly transitioning to the next stream.");
            {
                LockGuard guard(m_tracksMutex);
                m_currentStream = next;
                // setNextStream may have queued another track since the copy was taken; that one
                // is kept.
                if (m_nextStream == next) m_nextStream.reset();
            }
            handedOver = current;
            continue;
        }

        VLOG(LogLevel::Info, "BASS: The gapless stream for stream %s is dying a natural death after %d bytes.",
             current->identifier(), static_cast<int>(m_totalBytes));
        setEnded(true);
        // Audio already filled is returned without the end flag, so that it is played. If no track
        // is queued by the next call, that call finds this one still exhausted, fills nothing and
        // returns BASS_STREAMPROC_END.
        return filled != 0 ? filled : (DWORD)BASS_STREAMPROC_END;
    }
}

// The playing item: open, close, destruction, the reader's observer calls,
// the sync procedures and the simple queries. The sample pull, seeking, the
// gapless hand-over and the effects are in CachingAudioStreamPlayback.cpp.
#include "CachingAudioStream.h"

#include <bass_fx.h>
#include <bassmix.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "AudioStream.h"
#include "BassStream.h"
#include "CachingAudioStreamHandler.h"
#include "CachingFileReader.h"
#include "GaplessStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "OpusStream.h"
#include "PlayQueue.h"
#include "SilenceCompressor.h"
#include "ThreadPool.h"

namespace
{
// The DWORD form of -1, compared with the result of peekData in warmUp.
constexpr DWORD kReadFailed = 0xFFFFFFFF;
constexpr DWORD kWarmUpBytes = 16;
constexpr int kTranscodeBitrate = 150; // kbps the server's transcodes run at
// A complete entry whose track ends this much before the item's duration
// (at least kShortTrackSeconds, or kShortTrackShare of the duration) is
// taken for a truncated answer that was kept.
constexpr double kShortTrackSeconds = 5.0;
constexpr double kShortTrackShare = 0.1;
} // namespace

CachingAudioStream::CachingAudioStream(std::shared_ptr<Settings> settings_, CachingAudioStreamHandler* handler_,
                                       std::shared_ptr<MediaItem> item_)
    : settings(std::move(settings_)), item(std::move(item_)), handler(handler_)
{
}

CachingAudioStream::~CachingAudioStream()
{
    // Goes first: OnChannelEnded gets this object as a raw pointer and asks PointerTracker about
    // it before touching a member.
    PointerTracker::Destroy(this);
    LockGuard guard(readerMutex);
    std::shared_ptr<CachingFileReader> ownReader;
    std::shared_ptr<AudioStream> ownDecoder;
    {
        LockGuard effects(effectsMutex);
        m_resampler.reset();
        // The effects went with the decoder channel, which close freed.
        m_preamp.release();
        m_limiter.release();
        m_compressor.release();
    }
    {
        LockGuard members(membersMutex);
        // Copied under membersMutex and closed after it, so the accessors that take the same lock
        // aren't held up by a close.
        ownReader = reader;
        ownDecoder = decoder;
    }
    // The reader goes before the decoder because closing it wakes reads the decoder may be blocked
    // in.
    if (ownReader) ownReader->close();
    if (ownDecoder) ownDecoder->close();
}

// ---- Members set by open ---------------------------------------------------

std::shared_ptr<AudioStream> CachingAudioStream::currentDecoder()
{
    // The caller gets its own reference, so it can use the decoder with the lock released and even
    // while the stream is being closed.
    LockGuard guard(membersMutex);
    return decoder;
}

std::shared_ptr<CachingFileReader> CachingAudioStream::currentReader()
{
    LockGuard guard(membersMutex);
    return reader;
}

std::shared_ptr<MediaPart> CachingAudioStream::selectedPart()
{
    LockGuard guard(membersMutex);
    return part;
}

std::shared_ptr<Mixer> CachingAudioStream::currentMixer()
{
    LockGuard guard(membersMutex);
    return mixer;
}

std::shared_ptr<GaplessStream> CachingAudioStream::gapless()
{
    // Null until plugIntoMixer has stored the channel, and again once close or releaseGaplessHold
    // has moved it out.
    LockGuard guard(gaplessMutex);
    return m_gapless.channel;
}

// ---- Open and close ----------------------------------------------------------

std::shared_ptr<MediaPart> CachingAudioStream::selectMediaPart()
{
    const bool local = localStream();
    LockGuard guard(membersMutex);
    // The choice is made once: later calls return the same part, so a network change in between
    // can't separate the part from its partTranscoding flag. If nothing was selected, the next
    // call tries again.
    if (!part)
    {
        bool transcode = false;
        part = item->selectPart(settings, settings->getTranscodeBitrateThreshold(local), true, transcode);
        partTranscoding = transcode;
        if (part)
        {
            // These start as the item's description of the part; adoptFileDetails may replace them
            // with what the decoder found in the file.
            partBitrate = part->bitrate;
            partContainer = part->container;
            partCodec = part->codec;
        }
    }
    return part;
}

bool CachingAudioStream::localStream()
{
    // On a cellular network the stream counts as remote even if its source is local, which changes
    // the bitrate threshold used to pick the part.
    return networkType.load() != NetworkType::Cellular && item->source && item->source->local();
}

std::shared_ptr<CachingFileReader> CachingAudioStream::createFileReader(const std::shared_ptr<PlayQueue>& playQueue,
                                                                        const std::shared_ptr<MediaPart>& selected,
                                                                        bool paused)
{
    std::shared_ptr<CachingFileReader> created;
    {
        // The play queue cannot finish, replace or stop its pre-cache while
        // the stream takes it over and registers as its observer.
        std::unique_lock<std::recursive_mutex> queueLock;
        // Held until the end of the block, so it also covers publishing the reader and setting its
        // observer.
        if (playQueue) queueLock = std::unique_lock<std::recursive_mutex>(playQueue->mutex().native());

        const bool transcode = transcoding();
        // A transcode that starts at an offset needs setTranscodeOffset, which only the reader
        // built below receives, so the queue's pre-cache is passed over for it.
        if (playQueue && !(transcode && item->startOffset() != 0))
            created = playQueue->attachToStream(shared_from_this(), item->uuid);
        if (!created)
        {
            const int flags = item->source && item->source->isPodcastProvider() ? 1 : 0; // DiskCacheFlags::DisallowPartial
            created = std::make_shared<CachingFileReader>(
                shared_from_this(), item->uuid, selected,
                item->source ? item->source->connections : std::vector<std::shared_ptr<NetworkConnection>>{}, flags);
            if (transcode) created->setTranscodeOffset(item->startOffset());
            // Throttles the initial buffering too when opening ahead of its turn.
            created->setSpeedLimit(settings->precacheNetworkSpeed.load(), paused);
        }
        {
            LockGuard guard(membersMutex);
            // Published before the observer is set: a complete entry calls onCachingComplete from
            // inside setObserver, and by then currentReader() must already return this reader.
            // That call reaches the handler with readerMutex held, and the queue's mutex too if
            // there is a queue.
            reader = created;
        }
        if (created->isFullyCached() && playQueue) playQueue->setStreamActive(shared_from_this(), false);
        // A complete entry reports its completion at once, on this thread.
        created->setObserver(shared_from_this(), "");
        // beginOpen holds readerMutex around this, and onNetworkSwitch takes it as well. A switch
        // therefore either comes before this load or finds the published reader, and is not lost.
        created->setNetworkType(networkType.load());
    }
    return created;
}

bool CachingAudioStream::beginOpen(const std::shared_ptr<PlayQueue>& playQueue, bool paused, bool& alreadyOpen,
                                   std::shared_ptr<CachingFileReader>& openedReader)
{
    LockGuard guard(readerMutex);
    alreadyOpen = false;
    // Stored before the test below, so a repeated call still updates the pause state that
    // finishOpen of the first call reads.
    openPaused = paused;
    // Closing the stream doesn't clear the reader member, so a stream closed after its open began
    // still counts as already open here.
    if (m_channel.load() != 0 || currentReader())
    {
        alreadyOpen = true;
        return false;
    }
    openBegun = true;
    const std::shared_ptr<MediaPart> selected = selectMediaPart();
    // A server path needs a connection to a server; the item's source may
    // have none.
    const bool serverPath = selected && !selected->endpoint.empty() && selected->endpoint[0] == '/';
    // Matters for server paths alone. With an endpoint such as "/a/b" and no connections the
    // stream is refused, while one that doesn't start with a slash goes on and createFileReader
    // passes an empty connection list.
    const bool noConnection = !item->source || item->source->connections.empty();
    const char* unplayable = nullptr;
    if (!selected)
        unplayable = "it has no part to play";
    else if (serverPath && noConnection)
        unplayable = item->parts.empty() ? "it has no parts, and no server connection to transcode it from"
                                         : "its part is a server path and there is no server connection";
    if (unplayable)
    {
        // It can never play: it is reported as an error, not as buffering.
        VLOG(LogLevel::Error, "BASS: Stream %s can't be played: %s.", identifier(), unplayable);
        errored = true;
        return false;
    }
    openedReader = createFileReader(playQueue, selected, paused);
    return true;
}

std::shared_ptr<AudioStream> CachingAudioStream::createDecoder(const std::shared_ptr<CachingFileReader>& openedReader,
                                                               const std::shared_ptr<Mixer>& onMixer)
{
    const double itemDuration = item->duration / 1000.0;
    std::shared_ptr<AudioStream> created;
    // The Opus decoder is used only while a transcode is still arriving. A fully cached transcode
    // goes to BassStream, which opens it by path.
    if (transcoding() && !openedReader->isFullyCached())
        created = std::make_shared<OpusStream>(openedReader, itemDuration, settings->conversionBitrate.load());
    else
        created = std::make_shared<BassStream>(openedReader, itemDuration);
    LockGuard guard(membersMutex);
    // Published before open() is called on it, so stopCaching on another thread can reach a
    // decoder that is still opening.
    decoder = created;
    mixer = onMixer;
    return created;
}

void CachingAudioStream::adoptFileDetails(const std::shared_ptr<AudioStream>& created)
{
    const std::string fileContainer = created->container();
    const std::string fileCodec = created->codec();
    LockGuard guard(membersMutex);
    // The details are replaced as a set or not at all: if the decoder leaves container or codec
    // empty, or both match, the bitrate stays as it was too.
    if (fileContainer.empty() || fileCodec.empty() || (fileContainer == partContainer && fileCodec == partCodec)) return;
    VLOG(LogLevel::Debug, "BASS: Overriding media details (%s / %s) with real file values (%s / %s).", partContainer,
         partCodec, fileContainer, fileCodec);
    partContainer = fileContainer;
    partCodec = fileCodec;
    partBitrate = created->bitrate();
}

void CachingAudioStream::logOpened(const std::shared_ptr<CachingFileReader>& openedReader,
                                   const std::shared_ptr<AudioStream>& created, float gain, int64_t elapsedMs,
                                   bool paused)
{
    // For a transcode the nominal rate is used and the decoder isn't asked. The reader is given
    // the same figure.
    const int actual = transcoding() ? kTranscodeBitrate : created->bitrate();
    openedReader->setBitrate(actual);
    VLOG(LogLevel::Info,
         "BASS: Opened stream %s in %d ms (paused: %d) with gain %.1f dB, max %d Kbps (picked %s, %d Kbps, actual "
         "%d Kbps/sec).",
         identifier(), static_cast<int>(elapsedMs), static_cast<int>(paused), gain,
         settings->getTranscodeBitrateThreshold(localStream()), codec(), bitrate(), actual);
    // Taken after the log line, because codec() and bitrate() lock membersMutex themselves.
    LockGuard guard(membersMutex);
    // Fills a gap only: a part listed with 0 and measured at 320 becomes 320, while one listed
    // with 256 keeps 256.
    if (partBitrate == 0 && actual > 0) partBitrate = actual;
}

std::shared_ptr<GaplessStream> CachingAudioStream::plugIntoMixer(const std::shared_ptr<Mixer>& onMixer)
{
    std::shared_ptr<GaplessStream> plugged = onMixer->createGaplessStream(shared_from_this(), handler, true);
    plugged->setLooping(loopingRequested.load());
    onMixer->setChannelSync(plugged->stream(), BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, OnChannelUnderflow, nullptr);
    LockGuard gaplessGuard(gaplessMutex);
    // close zeroes m_channel before it takes gaplessMutex. So either the zero is seen here and
    // nothing is stored, or the hold is stored first and close then moves it out. Without the test
    // a closed stream could keep a plugged channel.
    if (m_channel.load() == 0) return nullptr; // closed meanwhile
    m_gapless.channel = plugged;
    // Kept next to the channel so that both move together when the hold is handed over.
    m_gapless.endSync = setEndSync(plugged->stream());
    return plugged;
}

void CachingAudioStream::warmUp(const std::shared_ptr<GaplessStream>& plugged, bool fullyCached)
{
    // A file on disk has nothing to wait for; otherwise the peek blocks until the first bytes are
    // there or the reader is closed.
    if (!fullyCached)
    {
        VLOG(LogLevel::Info, "BASS: Reading first bytes to ensure stream %s is warmed up.", identifier());
        char first[kWarmUpBytes];
        if (peekData(first, kWarmUpBytes) == kReadFailed)
            VLOG(LogLevel::Error, "BASS: Error reading first byte in stream %s: %d", identifier(), BASS_ErrorGetCode());
    }
    // Marked even after a failed peek, so the mixing thread isn't kept waiting for a warm-up that
    // won't be repeated.
    plugged->setFirstRead();
}

// Lets the mix pull from the plugged channel; the caller holds stateMutex. The flags call is
// itself the un-pausing: flags 0 with the pause bit as mask clears that bit, and -1 means the
// channel is in no mixer. The comparison with gapless() catches a channel that was closed or
// handed over during the warm-up.
void CachingAudioStream::finishOpen(const std::shared_ptr<GaplessStream>& plugged, const std::shared_ptr<Mixer>& onMixer)
{
    // The reader's buffering state as it is now, not when the channel was
    // plugged: a "buffering ended" that came while the channel was not yet
    // the stream's found nothing to un-pause.
    if (!plugged || dying.load() || openPaused.load() || readerBuffering.load() || gapless() != plugged) return;
    // Not an input at the moment: the mix is suspended, and adding it now
    // makes it come back playing on resumption.
    if (BASS_Mixer_ChannelFlags(plugged->stream(), 0, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
        onMixer->addStream(plugged->stream(), false);
}

// Runs in stages: beginOpen picks the part and creates the reader under readerMutex, the decoder
// opens, the gapless channel is plugged in paused, the first bytes are read, and finishOpen starts
// it. The stages that wait for data hold none of this object's locks, so another thread can close
// the stream or mark it dying meanwhile. Returns true only if the channel exists at the end and
// the stream isn't dying.
bool CachingAudioStream::open(std::shared_ptr<Mixer> mixer_, std::shared_ptr<PlayQueue> playQueue, bool paused,
                              bool& alreadyOpen)
{
    std::shared_ptr<CachingFileReader> openedReader;
    if (!beginOpen(playQueue, paused, alreadyOpen, openedReader))
    {
        // When the stream was already open, the opening flag belongs to the call that opened it,
        // so it is left alone.
        if (!alreadyOpen)
        {
            LockGuard guard(stateMutex);
            opening = false;
        }
        return false;
    }

    const std::shared_ptr<AudioStream> created = createDecoder(openedReader, mixer_);
    const auto started = std::chrono::steady_clock::now();
    // May block for as long as the network does; closing the reader from another thread ends the
    // wait.
    m_channel = created->open(item->startOffset(), item->endOffset());
    mixerStreamOffset = position();
    VLOG(LogLevel::Debug, "BASS: Initial mixer offset %.1f sec.", mixerStreamOffset.load());

    if (m_channel.load() == 0)
    {
        VLOG(LogLevel::Error, "BASS: Opening stream %s failed. Sad.", identifier());
        // A complete entry that cannot be decoded is not the media (a page
        // kept by an older version, a broken file): the next play fetches.
        if (openedReader->isFullyCached() && !openedReader->isFile()) openedReader->dropEntry();
        LockGuard guard(stateMutex);
        opening = false;
    }
    else
    {
        BASS_CHANNELINFO info{};
        if (BASS_ChannelGetInfo(m_channel.load(), &info))
        {
            sampleRate = static_cast<int>(info.freq);
            // BASS decodes to float here, so a stereo frame is 2 * 4 = 8 bytes.
            frameBytes = static_cast<int>(info.chans) * static_cast<int>(sizeof(float));
        }
        const bool fullyCached = openedReader->isFullyCached();
        // A file that is still arriving keeps the details of the selected part.
        if (fullyCached) adoptFileDetails(created);
        const double expected = item->duration / 1000.0;
        const double decoded = created->duration();
        // An item of 200 s may fall short by max(5, 20) = 20 s: 185 s decoded passes, 175 s
        // doesn't. For a 30 s item the limit is max(5, 3) = 5 s. An unknown duration on either
        // side skips the test.
        if (fullyCached && !openedReader->isFile() && expected > 0 && decoded > 0 &&
            expected - decoded > std::max(kShortTrackSeconds, expected * kShortTrackShare))
        {
            // Played as it is; its length is asked for again next time,
            // and the rest is fetched if the server has more.
            VLOG(LogLevel::Warning,
                 "BASS: The cached file of %s ends at %.1f s, well before the item's %.1f s; it is not trusted.",
                 identifier(), decoded, expected);
            openedReader->distrustEntry();
        }
        // Set before the channel is plugged in, so the first samples mixed already carry the gain.
        const float gain = configurePreamp();
        logOpened(openedReader, created, gain,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                  paused);

        // The gapless channel goes into the mix paused: the mixing thread
        // must not pull before the warm-up bytes are kept and the first read
        // is marked. The warm-up waits for the network, so it runs with no
        // lock held: setDying and close end it by closing the reader.
        std::shared_ptr<GaplessStream> plugged;
        {
            // setDying writes its flag under the same lock. Either it is seen here and nothing is
            // plugged in, or the channel is already stored when setDying goes on to stopCaching.
            LockGuard guard(stateMutex);
            if (dying.load())
                VLOG(LogLevel::Info, "BASS: Dying stream %s (channel: 0x%x) was opened, but we don't care about it.",
                     identifier(), m_channel.load());
            else
                plugged = plugIntoMixer(mixer_);
        }
        if (plugged) warmUp(plugged, fullyCached);

        // The pause state is tested and opening cleared under one hold of stateMutex. A
        // setPlaybackIntent call thus lands before the test and is obeyed, or after it, when
        // openPaused no longer matters.
        LockGuard guard(stateMutex);
        finishOpen(plugged, mixer_);
        opening = false;
    }

    const bool result = !dying.load() && m_channel.load() != 0;
    // This includes a stream that opened properly but was closed or marked dying on the way.
    if (!result) errored = true;
    return result;
}

BassSyncHandle CachingAudioStream::setEndSync(HSTREAM channel)
{
    // The sync carries a raw pointer, which OnChannelEnded validates before use. It sits on the
    // gapless channel, not on the decoder's.
    return BassSyncHandle::Set(channel, BASS_SYNC_END, 0, OnChannelEnded, this,
                               "m_endSync = BASS_ChannelSetSync(gaplessStream->stream(), BASS_SYNC_END, 0, OnChannelEnded, this)");
}

float CachingAudioStream::configurePreamp()
{
    float gain = 0.0f;
    // Without an item gain the result stays 0 and the preamp setting is not applied either.
    if (!std::isnan(item->gain)) gain = item->gain + settings->preampGain.load();
    if (gain > 0) gain = 0; // never amplified
    // At 0 dB no effect is created. An item gain of -2 with a preamp of 6 gives 4, is capped to 0
    // and ends up here as well.
    if (gain != 0)
    {
        LockGuard guard(effectsMutex);
        m_preamp = BassFxHandle(m_channel.load(), BASS_ChannelSetFX(m_channel.load(), BASS_FX_VOLUME, 1));
        VLOG(LogLevel::Debug, "BASS: Setting stream gain for %s to %.1f dB.", identifier(), gain);
        // Converts decibels to a linear factor: -9 from the item plus 3 from the preamp is -6 dB,
        // and 10^(-6/20) is about 0.5. The fade time of 0 applies it at once instead of sliding
        // from 1.
        BASS_FX_VOLUME_PARAM vol{static_cast<float>(std::pow(10.0, gain / 20.0)), 1.0f, 0.0f, 0};
        CheckBass(BASS_FXSetParameters(m_preamp.get(), &vol), "BASS_FXSetParameters(m_preamp, &vol)");
    }
    return gain;
}

void CachingAudioStream::setPlaybackIntent(bool playing)
{
    LockGuard guard(stateMutex);
    // Ignored once the open has finished, since finishOpen is what reads openPaused.
    if (opening.load()) openPaused = !playing;
}

GaplessHold CachingAudioStream::releaseGaplessHold()
{
    GaplessHold hold;
    {
        LockGuard guard(gaplessMutex);
        // Leaves the stream without a channel: gapless() is null from here on, channel() returns
        // 0, and an open still warming up won't start the channel that was given away.
        hold = std::move(m_gapless);
    }
    // The end sync goes now; the channel goes with the caller's hold.
    hold.endSync.remove("BASS_ChannelRemoveSync(otherGaplessStream->stream(), stream->m_endSync)");
    return hold;
}

void CachingAudioStream::close()
{
    LockGuard guard(closeMutex);
    VLOG(LogLevel::Info, "BASS: Closing stream %s.", identifier());
    // Comes first so that a read blocked on the network is woken before the channel is freed.
    stopCaching();
    // The exchange hands the handle to one caller only, so a second close finds 0 and doesn't free
    // the channel again.
    if (const HSTREAM closing = m_channel.exchange(0))
    {
        if (auto current = currentDecoder()) current->close();
        BASS_StreamFree(closing);
    }
    // Freeing the channel waits for its stream procedure; never under a lock
    // that procedure may take: the hold goes at the end of this scope.
    GaplessHold released;
    {
        LockGuard gaplessGuard(gaplessMutex);
        released = std::move(m_gapless);
    }
}

void CachingAudioStream::setDying(bool value)
{
    {
        LockGuard guard(stateMutex);
        dying = value;
    }
    // Called with stateMutex released, because the open it wakes needs that lock to finish.
    // Passing false just clears the flag; a reader closed earlier stays closed.
    if (value) stopCaching();
}

void CachingAudioStream::setDyingAfterItsFade()
{
    {
        LockGuard guard(stateMutex);
        dying = true;
    }
    // Unlike setDying this leaves the reader and decoder open, so the samples needed for the fade
    // keep coming; only the looping stops.
    if (auto channel = gapless()) channel->setLooping(false);
}

void CachingAudioStream::stopCaching()
{
    // Each accessor returns its own reference, so no lock of this object is held across these
    // closes. The reader comes first to wake a decoder blocked in a read.
    if (auto current = currentReader()) current->close();
    if (auto current = currentDecoder()) current->close();
    if (auto channel = gapless()) channel->setLooping(false);
}

// ---- Reader settings -----------------------------------------------------

void CachingAudioStream::setSpeedLimit(int mbps, bool limitInitialBuffer)
{
    // Waits for a beginOpen in progress, so the limit reaches the reader it creates. With no
    // reader yet the value is dropped, and createFileReader takes its limit from the settings.
    LockGuard guard(readerMutex);
    if (auto current = currentReader()) current->setSpeedLimit(mbps, limitInitialBuffer);
}

void CachingAudioStream::onNetworkSwitch(NetworkType type)
{
    LockGuard guard(readerMutex);
    // Stored even without a reader: localStream and the reader created later both use it.
    networkType = type;
    if (auto current = currentReader()) current->setNetworkType(type);
}

// ---- Observer ------------------------------------------------------------

void CachingAudioStream::onBuffering(bool buffering)
{
    // The exchange returns the previous state, so a repeated report of the same state doesn't
    // reach the handler. The flag is already updated when the handler is told, and finishOpen
    // reads it.
    if (readerBuffering.exchange(buffering) == buffering) return;
    if (handler) handler->onStreamBuffering(shared_from_this(), buffering);
}

void CachingAudioStream::onCachingComplete(const std::string&)
{
    // Can run from within createFileReader for a complete entry, before a decoder or channel
    // exists, so the handler can't count on either.
    cachingCompleted = true;
    if (handler) handler->onStreamCompletedCaching(shared_from_this());
}

void CachingAudioStream::setErrored()
{
    errored = true;
}

// ---- Sync procedures -------------------------------------------------------

void CALLBACK CachingAudioStream::OnChannelEnded(HSYNC, DWORD channel, DWORD, void* user)
{
    auto* self = static_cast<CachingAudioStream*>(user);
    // Has to come before the first member access: the stream may have been destroyed since the
    // sync was set.
    PointerTracker::ScopedLock lock(self);
    VLOG(LogLevel::Debug, "BASS: Channel ended for %s stream (channel 0x%08x).", lock.isValid() ? "valid" : "INVALID",
         channel);
    if (!lock.isValid()) return;
    // The tracker can still know a stream whose last reference has just gone; the weak pointer
    // then gives null.
    std::shared_ptr<CachingAudioStream> strong = self->weak_from_this().lock();
    if (!strong) return; // already being destroyed
    // Handed to the pool so the sync procedure returns without waiting for the handler. The
    // captured reference keeps the stream alive until the task has run.
    ThreadPool::Get()->pool().submit([strong] {
        if (strong->handler) strong->handler->onStreamEnded(strong);
    });
}

void CALLBACK CachingAudioStream::OnChannelUnderflow(HSYNC, DWORD channel, DWORD data, void*)
{
    // A stall sync passes 0 when the channel stalls and 1 when it resumes. It was set with a null
    // user value, so no stream is looked up here.
    if (data == 0)
        VLOG(LogLevel::Warning, "BASS: Mixer stream for channel 0x%08lx underflowed.", static_cast<unsigned long>(channel));
    else
        VLOG(LogLevel::Info, "BASS: Mixer stream for channel 0x%08lx underflow ended.",
             static_cast<unsigned long>(channel));
}

// ---- Queries -------------------------------------------------------------

const std::string& CachingAudioStream::identifier() const
{
    return item->identifier;
}

bool CachingAudioStream::equals(const std::shared_ptr<CachingAudioStream>& other)
{
    // Compares items, not objects: two streams opened for the same item are equal, and null equals
    // nothing.
    return other && other->identifier() == identifier();
}

HSTREAM CachingAudioStream::channel()
{
    // This is the channel in the mix, not the decoder's m_channel; it is 0 before plugging in and
    // after a close or hand-over.
    auto current = gapless();
    return current ? current->stream() : 0;
}

DWORD CachingAudioStream::state()
{
    // Asks about the decoder's channel. After close the handle is 0, which BASS reports as
    // stopped.
    return BASS_ChannelIsActive(m_channel.load());
}

std::string CachingAudioStream::container()
{
    LockGuard guard(membersMutex);
    // Returned by value, since adoptFileDetails may replace the string once the lock is gone.
    return partContainer;
}

std::string CachingAudioStream::codec()
{
    LockGuard guard(membersMutex);
    return partCodec;
}

int CachingAudioStream::bitrate()
{
    LockGuard guard(membersMutex);
    return partBitrate;
}

bool CachingAudioStream::transcoding()
{
    LockGuard guard(membersMutex);
    return partTranscoding;
}

bool CachingAudioStream::hasGain()
{
    // NaN marks a missing gain, so an item with exactly 0 dB still counts as having one.
    return !std::isnan(item->gain);
}

bool CachingAudioStream::isBuffering()
{
    // Before a reader exists the answer is false, even while the stream is opening.
    auto current = currentReader();
    return current && current->isBuffering();
}

std::string CachingAudioStream::cachedPath()
{
    auto current = currentReader();
    return current ? current->path() : std::string();
}

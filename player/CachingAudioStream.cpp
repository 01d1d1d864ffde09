// The playing item: open, close, destruction, the reader's observer calls,
// the sync procedures and the simple queries. The sample pull, seeking, the
// gapless hand-over and the effects are in CachingAudioStreamPlayback.cpp.
#include "CachingAudioStream.h"

#include <bass_fx.h>
#include <bassmix.h>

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
constexpr DWORD kReadFailed = 0xFFFFFFFF;
constexpr DWORD kWarmUpBytes = 16;
constexpr int kTranscodeBitrate = 150; // kbps the server's transcodes run at
} // namespace

CachingAudioStream::CachingAudioStream(std::shared_ptr<Settings> settings_, CachingAudioStreamHandler* handler_,
                                       std::shared_ptr<MediaItem> item_)
    : settings(std::move(settings_)), item(std::move(item_)), handler(handler_)
{
}

CachingAudioStream::~CachingAudioStream()
{
    PointerTracker::Destroy(this);
    std::lock_guard<std::mutex> guard(readerMutex);
    {
        std::lock_guard<std::mutex> effects(effectsMutex);
        m_resampler.reset();
    }
    if (reader) reader->close();
    if (decoder) decoder->close();
}

// ---- Members set by open ---------------------------------------------------

std::shared_ptr<AudioStream> CachingAudioStream::currentDecoder()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return decoder;
}

std::shared_ptr<CachingFileReader> CachingAudioStream::currentReader()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return reader;
}

std::shared_ptr<MediaPart> CachingAudioStream::selectedPart()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return part;
}

std::shared_ptr<Mixer> CachingAudioStream::currentMixer()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return mixer;
}

std::shared_ptr<GaplessStream> CachingAudioStream::gapless()
{
    std::lock_guard<std::mutex> guard(gaplessMutex);
    return gaplessStream;
}

// ---- Open and close ----------------------------------------------------------

std::shared_ptr<MediaPart> CachingAudioStream::selectMediaPart()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    if (!part)
    {
        bool transcode = false;
        part = item->selectPart(settings, settings->getTranscodeBitrateThreshold(localStream()), true, transcode);
        partTranscoding = transcode;
        if (part)
        {
            partBitrate = part->bitrate;
            partContainer = part->container;
            partCodec = part->codec;
        }
    }
    return part;
}

bool CachingAudioStream::localStream()
{
    return networkType.load() != NetworkType::Cellular && item->source && item->source->local();
}

std::shared_ptr<CachingFileReader> CachingAudioStream::createFileReader(const std::shared_ptr<PlayQueue>& playQueue,
                                                                        const std::shared_ptr<MediaPart>& selected,
                                                                        bool paused)
{
    std::unique_lock<std::recursive_mutex> queueLock;
    if (playQueue) queueLock = std::unique_lock<std::recursive_mutex>(playQueue->mutex());

    const bool transcode = transcoding();
    std::shared_ptr<CachingFileReader> created;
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
        std::lock_guard<std::mutex> guard(membersMutex);
        reader = created;
    }
    if (created->isFullyCached() && playQueue) playQueue->setItemActive(identifier(), false);
    // A complete entry reports its completion at once, on this thread.
    created->setObserver(shared_from_this(), "");
    created->setNetworkType(networkType.load());
    return created;
}

bool CachingAudioStream::open(std::shared_ptr<Mixer> mixer_, std::shared_ptr<PlayQueue> playQueue, bool paused,
                              bool& alreadyOpen)
{
    std::shared_ptr<CachingFileReader> openedReader;
    std::shared_ptr<MediaPart> selected;
    {
        std::lock_guard<std::mutex> guard(readerMutex);
        alreadyOpen = false;
        if (m_channel.load() != 0 || currentReader())
        {
            openPaused = paused;
            alreadyOpen = true;
            return false;
        }
        openPaused = paused;
        selected = selectMediaPart();
        openedReader = createFileReader(playQueue, selected, paused);
    }

    const double itemDuration = item->duration / 1000.0;
    std::shared_ptr<AudioStream> created;
    if (transcoding() && !openedReader->isFullyCached())
        created = std::make_shared<OpusStream>(openedReader, itemDuration, settings->conversionBitrate.load());
    else
        created = std::make_shared<BassStream>(openedReader, itemDuration);
    {
        std::lock_guard<std::mutex> guard(membersMutex);
        decoder = created;
        mixer = mixer_;
    }

    const auto started = std::chrono::steady_clock::now();
    m_channel = created->open(item->startOffset(), item->endOffset());
    mixerStreamOffset = position();
    VLOG(LogLevel::Debug, "BASS: Initial mixer offset %.1f sec.", mixerStreamOffset.load());

    if (m_channel.load() == 0)
    {
        VLOG(LogLevel::Error, "BASS: Opening stream %s failed. Sad.", identifier());
        std::lock_guard<std::mutex> guard(stateMutex);
        opening = false;
    }
    else
    {
        const bool fullyCached = openedReader->isFullyCached();
        if (fullyCached)
        {
            const std::string fileContainer = created->container();
            const std::string fileCodec = created->codec();
            std::lock_guard<std::mutex> guard(membersMutex);
            if (!fileContainer.empty() && !fileCodec.empty() && (fileContainer != partContainer || fileCodec != partCodec))
            {
                VLOG(LogLevel::Debug, "BASS: Overriding media details (%s / %s) with real file values (%s / %s).",
                     partContainer, partCodec, fileContainer, fileCodec);
                partContainer = fileContainer;
                partCodec = fileCodec;
                partBitrate = created->bitrate();
            }
        }

        const float gain = configurePreamp();
        const int actual = transcoding() ? kTranscodeBitrate : created->bitrate();
        openedReader->setBitrate(actual);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        VLOG(LogLevel::Info,
             "BASS: Opened stream %s in %d ms (paused: %d) with gain %.1f dB, max %d Kbps (picked %s, %d Kbps, actual "
             "%d Kbps/sec).",
             identifier(), static_cast<int>(elapsed), static_cast<int>(paused), gain,
             settings->getTranscodeBitrateThreshold(localStream()), codec(), bitrate(), actual);
        {
            std::lock_guard<std::mutex> guard(membersMutex);
            if (partBitrate == 0 && actual > 0) partBitrate = actual;
        }

        // The gapless channel goes into the mix paused: the mixing thread
        // must not pull before the warm-up bytes are kept and the first read
        // is marked. The warm-up waits for the network, so it runs with no
        // lock held: setDying and close end it by closing the reader.
        std::shared_ptr<GaplessStream> plugged;
        bool bufferingWhenPlugged = false;
        {
            std::lock_guard<std::mutex> guard(stateMutex);
            if (dying.load())
            {
                VLOG(LogLevel::Info, "BASS: Dying stream %s (channel: 0x%x) was opened, but we don't care about it.",
                     identifier(), m_channel.load());
            }
            else
            {
                bufferingWhenPlugged = readerBuffering.load();
                plugged = mixer_->createGaplessStream(shared_from_this(), handler, true);
                plugged->setLooping(loopingRequested.load());
                mixer_->setChannelSync(plugged->stream(), BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0, OnChannelUnderflow,
                                       nullptr);
                std::lock_guard<std::mutex> gaplessGuard(gaplessMutex);
                if (m_channel.load() != 0) // not closed meanwhile
                {
                    gaplessStream = plugged;
                    m_endSync = setEndSync(plugged->stream());
                }
            }
        }

        if (plugged)
        {
            if (!fullyCached)
            {
                VLOG(LogLevel::Info, "BASS: Reading first bytes to ensure stream %s is warmed up.", identifier());
                char first[kWarmUpBytes];
                if (peekData(first, kWarmUpBytes) == kReadFailed)
                    VLOG(LogLevel::Error, "BASS: Error reading first byte in stream %s: %d", identifier(),
                         BASS_ErrorGetCode());
            }
            plugged->setFirstRead();
        }

        std::lock_guard<std::mutex> guard(stateMutex);
        if (plugged && !dying.load() && !openPaused.load() && !bufferingWhenPlugged && gapless() == plugged)
        {
            // Not an input at the moment: the mix is suspended, and adding it
            // now makes it come back playing on resumption.
            if (BASS_Mixer_ChannelFlags(plugged->stream(), 0, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
                mixer_->addStream(plugged->stream(), false);
        }
        opening = false;
        plugged.reset();
    }

    const bool result = !dying.load() && m_channel.load() != 0;
    if (!result) errored = true;
    return result;
}

HSYNC CachingAudioStream::setEndSync(HSTREAM channel)
{
    return CheckBass(BASS_ChannelSetSync(channel, BASS_SYNC_END, 0, OnChannelEnded, this),
                     "m_endSync = BASS_ChannelSetSync(gaplessStream->stream(), BASS_SYNC_END, 0, OnChannelEnded, this)");
}

float CachingAudioStream::configurePreamp()
{
    float gain = 0.0f;
    if (!std::isnan(item->gain)) gain = item->gain + settings->preampGain.load();
    if (gain > 0) gain = 0; // never amplified
    if (gain != 0)
    {
        m_preamp = BASS_ChannelSetFX(m_channel.load(), BASS_FX_VOLUME, 1);
        VLOG(LogLevel::Debug, "BASS: Setting stream gain for %s to %.1f dB.", identifier(), gain);
        BASS_FX_VOLUME_PARAM vol{static_cast<float>(std::pow(10.0, gain / 20.0)), 1.0f, 0.0f, 0};
        CheckBass(BASS_FXSetParameters(m_preamp, &vol), "BASS_FXSetParameters(m_preamp, &vol)");
    }
    return gain;
}

void CachingAudioStream::setPlaybackIntent(bool playing)
{
    std::lock_guard<std::mutex> guard(stateMutex);
    if (opening.load()) openPaused = !playing;
}

void CachingAudioStream::close()
{
    std::lock_guard<std::mutex> guard(closeMutex);
    VLOG(LogLevel::Info, "BASS: Closing stream %s.", identifier());
    stopCaching();
    if (const HSTREAM closing = m_channel.exchange(0))
    {
        if (auto current = currentDecoder()) current->close();
        BASS_StreamFree(closing);
    }
    std::shared_ptr<GaplessStream> released;
    {
        std::lock_guard<std::mutex> gaplessGuard(gaplessMutex);
        if (gaplessStream && gaplessStream->stream() != 0 && m_endSync != 0)
            BASS_ChannelRemoveSync(gaplessStream->stream(), m_endSync);
        m_endSync = 0;
        released = std::move(gaplessStream);
    }
    // Freeing the channel waits for its stream procedure; never under a lock
    // that procedure may take.
    released.reset();
}

void CachingAudioStream::setDying(bool value)
{
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        dying = value;
    }
    if (value) stopCaching();
}

void CachingAudioStream::stopCaching()
{
    if (auto current = currentReader()) current->close();
    if (auto current = currentDecoder()) current->close();
    if (auto channel = gapless()) channel->setLooping(false);
}

// ---- Reader settings -----------------------------------------------------

void CachingAudioStream::setSpeedLimit(int mbps, bool limitInitialBuffer)
{
    std::lock_guard<std::mutex> guard(readerMutex);
    if (auto current = currentReader()) current->setSpeedLimit(mbps, limitInitialBuffer);
}

void CachingAudioStream::onNetworkSwitch(NetworkType type)
{
    std::lock_guard<std::mutex> guard(readerMutex);
    networkType = type;
    if (auto current = currentReader()) current->setNetworkType(type);
}

// ---- Observer ------------------------------------------------------------

void CachingAudioStream::onBuffering(bool buffering)
{
    if (readerBuffering.exchange(buffering) == buffering) return;
    if (handler) handler->onStreamBuffering(shared_from_this(), buffering);
}

void CachingAudioStream::onCachingComplete(const std::string&)
{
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
    PointerTracker::ScopedLock lock(self);
    VLOG(LogLevel::Debug, "BASS: Channel ended for %s stream (channel 0x%08x).", lock.isValid() ? "valid" : "INVALID",
         channel);
    if (!lock.isValid()) return;
    std::shared_ptr<CachingAudioStream> strong = self->weak_from_this().lock();
    if (!strong) return; // already being destroyed
    ThreadPool::Get()->pool().submit([strong] {
        if (strong->handler) strong->handler->onStreamEnded(strong);
    });
}

void CALLBACK CachingAudioStream::OnChannelUnderflow(HSYNC, DWORD channel, DWORD data, void*)
{
    if (data == 0)
        VLOG(LogLevel::Warning, "BASS: Mixer stream for channel 0x%08lx underflowed.", static_cast<unsigned long>(channel));
    else
        VLOG(LogLevel::Info, "BASS: Mixer stream for channel 0x%08lx underflow ended.",
             static_cast<unsigned long>(channel));
}

// ---- Queries -------------------------------------------------------------

std::string CachingAudioStream::identifier()
{
    return item->identifier;
}

bool CachingAudioStream::equals(const std::shared_ptr<CachingAudioStream>& other)
{
    return other && other->identifier() == identifier();
}

HSTREAM CachingAudioStream::channel()
{
    auto current = gapless();
    return current ? current->stream() : 0;
}

DWORD CachingAudioStream::state()
{
    return BASS_ChannelIsActive(m_channel.load());
}

std::string CachingAudioStream::container()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return partContainer;
}

std::string CachingAudioStream::codec()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return partCodec;
}

int CachingAudioStream::bitrate()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return partBitrate;
}

bool CachingAudioStream::transcoding()
{
    std::lock_guard<std::mutex> guard(membersMutex);
    return partTranscoding;
}

bool CachingAudioStream::hasGain()
{
    return !std::isnan(item->gain);
}

bool CachingAudioStream::isBuffering()
{
    auto current = currentReader();
    return current && current->isBuffering();
}

std::string CachingAudioStream::cachedPath()
{
    auto current = currentReader();
    return current ? current->path() : std::string();
}

// The playing item once open: the sample pull, positions, seeking, the mixer
// bookkeeping, the gapless hand-over, looping and the per-track effects.
#include <bass_fx.h>
#include <bassmix.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "AudioStream.h"
#include "CachingAudioStream.h"
#include "CachingAudioStreamHandler.h"
#include "GaplessStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "SilenceCompressor.h"
#include "ThreadPool.h"

namespace
{
constexpr DWORD kReadFailed = 0xFFFFFFFF;
constexpr DWORD kMixerPause = BASS_MIXER_PAUSE;

// One compressor effect an item switches on and off: its settings and the
// texts its log lines name.
struct CompressorEffect
{
    BASS_BFX_COMPRESSOR2 params;
    const char* setCall;
    const char* removeCall;
    const char* enabledLine;
    bool logsAfterParameters; // the line follows the parameters (dynamic boost) or comes before them
};

// Adds the effect to the source (its owner kept in fx) or removes it.
void switchCompressor(HSTREAM source, BassFxHandle& fx, bool on, const CompressorEffect& effect)
{
    if (on && !fx)
    {
        fx = BassFxHandle(source, BASS_ChannelSetFX(source, BASS_FX_BFX_COMPRESSOR2, 10));
        if (!fx)
        {
            VLOG(LogLevel::Error, "BASS: Error enabling effects on channels: %d.", BASS_ErrorGetCode());
            return;
        }
        if (!effect.logsAfterParameters) VLOG(LogLevel::Debug, "%s", effect.enabledLine);
        CheckBass(BASS_FXSetParameters(fx.get(), &effect.params), effect.setCall);
        if (effect.logsAfterParameters) VLOG(LogLevel::Debug, "%s", effect.enabledLine);
    }
    else if (!on && fx)
    {
        fx.remove(effect.removeCall);
    }
}

const CompressorEffect kLimiter{{0.0f, -1.0f, 10.0f, 5.0f, 100.0f, BASS_BFX_CHANALL},
                                "BASS_FXSetParameters(m_limiter, &params)",
                                "BASS_ChannelRemoveFX(m_channel, m_limiter)",
                                "BASS: Enabling limiter.",
                                false};
const CompressorEffect kDynamicBoost{{9.0f, -24.0f, 2.5f, 2.0f, 12.0f, BASS_BFX_CHANALL},
                                     "BASS_FXSetParameters(m_compressor, &params)",
                                     "BASS_ChannelRemoveFX(m_channel, m_compressor)",
                                     "BASS: Enabling compressor as part of dynamic boost.",
                                     true};
} // namespace

// ---- Sample pull -----------------------------------------------------------

DWORD CachingAudioStream::readData(void* buffer, DWORD length)
{
    return pullData(buffer, length, true);
}

DWORD CachingAudioStream::pullData(void* buffer, DWORD length, bool forTheMix)
{
    // The stages picked are held for the whole pull: a stage switched off
    // meanwhile is freed when this pull lets go of it, not under it.
    std::shared_ptr<Resampler> tempo;
    std::shared_ptr<SilenceCompressor> compressor;
    HSTREAM source = 0;
    {
        LockGuard guard(effectsMutex);
        tempo = m_resampler;
        compressor = silenceCompressor;
        source = tempo ? tempo->stream.get() : compressor ? compressor->stream() : m_channel.load();
    }

    char* const out = static_cast<char*>(buffer);
    DWORD count = 0;
    if (const size_t peeked = peekBuffer.dataSize())
    {
        count = static_cast<DWORD>(std::min<size_t>(length, peeked));
        VLOG(LogLevel::Debug, "BASS: Reading %d bytes from peek buffer.", static_cast<int>(count));
        if (!peekBuffer.read(out, count)) count = 0;
    }
    if (count < length)
    {
        DWORD got = kReadFailed;
        try
        {
            got = BASS_ChannelGetData(source, out + count, length - count);
        }
        catch (const std::exception& e)
        {
            VLOG(LogLevel::Error, "BASS: Exception reading audio: %s", e.what());
            got = kReadFailed;
        }
        if (got != kReadFailed)
        {
            if (forTheMix && count + got > 0) delivered = true;
            return count + got;
        }
    }
    if (count == 0) return kReadFailed;
    if (forTheMix) delivered = true;
    return count;
}

DWORD CachingAudioStream::peekData(void* buffer, DWORD length)
{
    // What is peeked stays here until the mix pulls it: the stream has not
    // begun to sound, and a join still plugs it in with its delay.
    const DWORD got = pullData(buffer, length, false);
    if (got != kReadFailed && got > 0) peekBuffer.write(static_cast<const char*>(buffer), got);
    return got;
}

// ---- Time ----------------------------------------------------------------

double CachingAudioStream::position()
{
    if (opening.load()) return (item->startOffset() - item->displayOffset()) / 1000.0;
    auto current = currentDecoder();
    if (!current) return -1;
    return std::max(0.0, current->position() - item->displayOffset() / 1000.0);
}

double CachingAudioStream::timeAtChannelFrame(HSTREAM channel, QWORD bytes)
{
    const int bytesPerFrame = frameBytes.load();
    const int rate = sampleRate.load();
    if (bytes == static_cast<QWORD>(-1) || bytesPerFrame <= 0 || rate <= 0) return -1;
    const uint64_t frames = bytes / static_cast<QWORD>(bytesPerFrame);
    LockGuard guard(anchorMutex);
    if (m_anchor.channel == 0 || m_anchor.channel != channel) return -1;
    if (frames <= m_anchor.frame)
    {
        const ChannelAnchor& before = m_previousAnchor;
        if (before.channel != channel || frames < before.frame) return m_anchor.time;
        return std::min(m_anchor.time,
                        before.time + static_cast<double>(frames - before.frame) / rate * before.rate);
    }
    return m_anchor.time + static_cast<double>(frames - m_anchor.frame) / rate * m_anchor.rate;
}

HSTREAM CachingAudioStream::anchoredChannel()
{
    {
        LockGuard guard(anchorMutex);
        if (m_anchor.channel != 0) return m_anchor.channel;
    }
    const std::shared_ptr<GaplessStream> current = gapless();
    return current ? current->stream() : 0;
}

double CachingAudioStream::heardPosition()
{
    // The channel that carries the item's frames: after a gapless hand-over
    // that is the one the next item took over, whose frames up to the join
    // are still this item's last ones.
    const HSTREAM channel = anchoredChannel();
    if (channel == 0) return position();
    const QWORD heard = BASS_Mixer_ChannelGetPosition(channel, BASS_POS_BYTE);
    if (heard == static_cast<QWORD>(-1)) return position(); // not in a mix now
    if (silenceCompression())
    {
        // The compressor's speed follows the audio: step back from the
        // decoder by what the mix still holds, at the speed it runs at.
        const QWORD pulled = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
        const int bytesPerSecond = frameBytes.load() * sampleRate.load();
        if (pulled == static_cast<QWORD>(-1) || bytesPerSecond <= 0 || pulled < heard) return position();
        return std::max(0.0, position() - static_cast<double>(pulled - heard) / bytesPerSecond * rate());
    }
    const double at = timeAtChannelFrame(channel, heard);
    if (at < 0) return position();
    const double total = duration();
    return total > 0 ? std::min(at, total) : at;
}

void CachingAudioStream::markChannelEnd(HSTREAM channel, uint64_t frame)
{
    LockGuard guard(anchorMutex);
    m_endChannel = channel;
    m_endFrame = frame;
}

bool CachingAudioStream::hasPlayedOut()
{
    if (!endTold.load()) return false;
    LockGuard guard(anchorMutex);
    return m_endChannel != 0;
}

bool CachingAudioStream::endTaken()
{
    LockGuard guard(anchorMutex);
    return m_endChannel != 0;
}

double CachingAudioStream::untilLastFrameHeard()
{
    HSTREAM channel = 0;
    uint64_t end = 0;
    {
        LockGuard guard(anchorMutex);
        channel = m_endChannel;
        end = m_endFrame;
    }
    if (channel == 0) return -1;
    const int bytesPerFrame = frameBytes.load();
    const int rate = sampleRate.load();
    if (bytesPerFrame <= 0 || rate <= 0) return 0;
    const QWORD heard = BASS_Mixer_ChannelGetPosition(channel, BASS_POS_BYTE);
    if (heard == static_cast<QWORD>(-1)) return 0; // not in a mix: nothing more of it is heard
    const uint64_t frames = heard / static_cast<QWORD>(bytesPerFrame);
    return frames >= end ? 0 : static_cast<double>(end - frames) / rate;
}

double CachingAudioStream::pulledPosition()
{
    const std::shared_ptr<GaplessStream> current = gapless();
    const HSTREAM channel = current ? current->stream() : 0;
    if (channel == 0 || silenceCompression()) return position();
    const double at = timeAtChannelFrame(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
    return at < 0 ? position() : at;
}

void CachingAudioStream::anchorOnChannel(HSTREAM channel, uint64_t frame)
{
    // The first frame the channel takes now: the decoder's place less the
    // warm-up bytes still waiting in the peek buffer (the later stages are
    // fresh at a first read: made anew at open, a seek or a rate change).
    const int bytesPerFrame = frameBytes.load();
    const int rate = sampleRate.load();
    double time = position();
    if (bytesPerFrame > 0 && rate > 0)
        time -= static_cast<double>(peekBuffer.dataSize() / static_cast<size_t>(bytesPerFrame)) / rate;
    LockGuard guard(anchorMutex);
    m_anchor = ChannelAnchor{channel, frame, std::max(0.0, time), static_cast<double>(requestedRate.load())};
    m_previousAnchor = ChannelAnchor{};
}

double CachingAudioStream::duration()
{
    if (item->duration != 0) return item->duration / 1000.0;
    if (auto current = currentDecoder())
    {
        const double length = current->duration();
        if (length > 0) knownDuration = length;
    }
    return knownDuration.load();
}

double CachingAudioStream::progress()
{
    const double total = duration();
    return total > 0 ? position() / total * 100 : 0;
}

double CachingAudioStream::buffered()
{
    auto current = currentDecoder();
    return current ? current->buffered() : 0;
}

double CachingAudioStream::rate()
{
    std::shared_ptr<SilenceCompressor> compressor;
    {
        LockGuard guard(effectsMutex);
        compressor = silenceCompressor;
    }
    return compressor ? compressor->rate() : requestedRate.load();
}

bool CachingAudioStream::dynamicBoost()
{
    return dynamicBoostOn.load();
}

bool CachingAudioStream::silenceCompression()
{
    LockGuard guard(effectsMutex);
    return silenceCompressor != nullptr;
}

int CachingAudioStream::overlapDuration()
{
    return item->overlapDuration;
}

int CachingAudioStream::rampInDuration()
{
    return item->rampInDuration;
}

// ---- Seeking -------------------------------------------------------------

bool CachingAudioStream::seekTime(double seconds)
{
    const double mediaTime = seconds + item->displayOffset() / 1000.0;
    VLOG(LogLevel::Info, "BASS: Asking to seek stream %s to %.1f sec (duration: %.1f sec), media time: %.1f.",
         identifier(), seconds, duration(), mediaTime);
    auto current = currentDecoder();
    if (!current || !current->seek(mediaTime)) return false;
    // Warm-up bytes not played yet belong to the old place.
    peekBuffer.clear(0);

    std::shared_ptr<GaplessStream> channel = gapless();
    std::shared_ptr<SilenceCompressor> compressor;
    {
        LockGuard guard(effectsMutex);
        compressor = silenceCompressor;
    }
    if (channel && channel->resuscitate() && settings->rate.load() != 1.0f)
    {
        VLOG(LogLevel::Debug, "BASS: Restoring speed after resuscitation.");
        setRate(1.0f);
        setRate(settings->rate.load());
    }
    // The tempo stage is kept: the reposition of the stage below it (the
    // decoder's seek, the compressor's flush) drops what it buffered from
    // before the seek and brings it back if it had ended. So a loop, which
    // seeks from inside the pull, builds nothing on the mixing thread.
    if (compressor) compressor->flush();
    // What the channel gives next is timed from the new place; until then
    // the decoder's place is the stream's.
    {
        LockGuard guard(anchorMutex);
        m_anchor = ChannelAnchor{};
        m_previousAnchor = ChannelAnchor{};
        m_endChannel = 0;
        m_endFrame = 0;
    }
    endTold = false;
    if (channel) channel->setFirstRead();
    return true;
}

bool CachingAudioStream::rewindToStart()
{
    // Nothing of the old place may play: the warm-up bytes go first, then
    // the decoder goes back to the item's own start (its start offset),
    // then the channel starts over.
    peekBuffer.clear(0);
    delivered = false;
    const bool moved = seekTime((item->startOffset() - item->displayOffset()) / 1000.0);
    if (const std::shared_ptr<GaplessStream> channel = gapless())
    {
        if (!BASS_ChannelSetPosition(channel->stream(), 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(next->channel(), 0, BASS_POS_BYTE)");
        channel->setFirstRead();
    }
    return moved;
}

// ---- Mixer bookkeeping -------------------------------------------------------

void CachingAudioStream::setMixerState(bool playing)
{
    LockGuard guard(stateMutex);
    applyMixerState(playing);
}

bool CachingAudioStream::trySetMixerState(bool playing)
{
    if (!stateMutex.try_lock()) return false;
    applyMixerState(playing);
    stateMutex.unlock();
    return true;
}

void CachingAudioStream::applyMixerState(bool playing)
{
    if (playing)
    {
        if (BASS_Mixer_ChannelFlags(channel(), 0, kMixerPause) == static_cast<DWORD>(-1))
            LogBassError("BASS_Mixer_ChannelFlags(channel(), 0, BASS_MIXER_PAUSE)");
    }
    else if (BASS_Mixer_ChannelFlags(channel(), kMixerPause, kMixerPause) == static_cast<DWORD>(-1))
    {
        LogBassError("BASS_Mixer_ChannelFlags(channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    }
}

void CachingAudioStream::setMixerStartOffset(double mixerTime)
{
    mixerStreamOffset = position();
    mixerStartOffset = mixerTime;
    VLOG(LogLevel::Debug, "BASS: Setting start offsets to be %.1f sec (mixer) and %.1f sec (stream).", mixerTime,
         mixerStreamOffset.load());
}

void CachingAudioStream::setMixerEndOffset(double mixerTime)
{
    mixerEndOffset = mixerTime;
}

double CachingAudioStream::getMixerStartOffset()
{
    return mixerStartOffset.load();
}

double CachingAudioStream::getMixerEndOffset()
{
    return mixerEndOffset.load();
}

double CachingAudioStream::getMixerStreamOffset()
{
    return mixerStreamOffset.load();
}

void CachingAudioStream::resetMixerOffsets(double streamOffset)
{
    mixerStartOffset = -1;
    mixerEndOffset = -1;
    mixerStreamOffset = streamOffset;
    if (auto current = gapless()) current->setFirstRead();
}

bool CachingAudioStream::isStreamCompatible(const std::shared_ptr<CachingAudioStream>& next)
{
    if (settings->sourceMatchingMode.load() != DeviceSourceMatching::MatchEveryStream) return true;
    auto current = gapless();
    return !current || current->isCompatible(next);
}

bool CachingAudioStream::isMixerFormatCompatible(bool log)
{
    auto current = currentMixer();
    if (!current || settings->sourceMatchingMode.load() != DeviceSourceMatching::MatchEveryStream) return true;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(current->getStream(), &info);
    auto selected = selectMediaPart();
    const int rate = selected ? selected->sampleRate : 0;
    const int channels = selected ? selected->channels : 0;
    const bool compatible = !((rate > 0 && rate != static_cast<int>(info.freq)) ||
                              (channels > 0 && channels != static_cast<int>(info.chans)));
    if (!compatible && log)
        VLOG(LogLevel::Debug, "BASS: Stream %s (%d/%d) mismatch with mixer (%d/%d).", identifier(), rate, channels,
             static_cast<int>(info.freq), static_cast<int>(info.chans));
    return compatible;
}

// ---- Gapless hand-over and looping -------------------------------------------

bool CachingAudioStream::connectGaplessly(const std::shared_ptr<CachingAudioStream>& next)
{
    auto current = gapless();
    if (!current || !current->isCompatible(next)) return false;
    current->setNextStream(next);
    return true;
}

void CachingAudioStream::stealGaplessStream(const std::shared_ptr<CachingAudioStream>& finishing)
{
    // This runs on the thread that pulls the mix, inside the finishing
    // stream's channel. The two gaplessMutex only guard swapping a hold, so
    // taking them never waits for the mixer's lock or a network read; making
    // the spare channel (which takes the mixer's lock) and freeing this
    // stream's own unused channel go to the pool.
    GaplessHold taken = finishing->releaseGaplessHold();
    if (!taken) return;
    const std::shared_ptr<Mixer> onMixer = taken.channel->mixer();

    GaplessHold previousOwn;
    {
        LockGuard guard(gaplessMutex);
        previousOwn = std::move(m_gapless);
        m_gapless.endSync = setEndSync(taken.channel->stream());
        m_gapless.channel = std::move(taken.channel);
    }

    ThreadPool::Get()->pool().submit(
        [next = shared_from_this(), finishing, onMixer, previousOwn = std::move(previousOwn)]() mutable {
            previousOwn = GaplessHold{};
            finishing->adoptSpareGaplessStream(onMixer, next);
        });
}

void CachingAudioStream::adoptSpareGaplessStream(const std::shared_ptr<Mixer>& onMixer,
                                                 const std::shared_ptr<CachingAudioStream>& next)
{
    if (!onMixer || m_channel.load() == 0) return; // closed meanwhile
    std::shared_ptr<GaplessStream> spare = onMixer->createGaplessStream(shared_from_this(), next->handler, true);
    spare->setNextStream(next);
    {
        LockGuard guard(gaplessMutex);
        if (m_channel.load() != 0 && !m_gapless)
        {
            m_gapless.endSync = setEndSync(spare->stream());
            m_gapless.channel = std::move(spare);
        }
    }
    // A spare nobody took (the stream closed meanwhile) is freed here,
    // outside the lock.
    spare.reset();
}

void CachingAudioStream::setLooping(bool looping)
{
    LockGuard guard(stateMutex);
    if (auto current = gapless())
        current->setLooping(looping);
    else
        loopingRequested = looping;
}

bool CachingAudioStream::isLooping()
{
    auto current = gapless();
    return current && current->isLooping();
}

// ---- Effects -------------------------------------------------------------

void CachingAudioStream::setLimiter(bool on)
{
    if (item->longFormAudio) return;
    LockGuard guard(effectsMutex);
    switchCompressor(m_channel.load(), m_limiter, on, kLimiter);
}

void CachingAudioStream::setDynamicBoost(bool on)
{
    if (!item->longFormAudio) return;
    LockGuard guard(effectsMutex);
    switchCompressor(m_channel.load(), m_compressor, on, kDynamicBoost);
    dynamicBoostOn = static_cast<bool>(m_compressor);
}

void CachingAudioStream::setSilenceCompression(bool on)
{
    if (!item->longFormAudio || m_channel.load() == 0) return;
    LockGuard guard(effectsMutex);
    if (on == (silenceCompressor != nullptr)) return;
    if (on)
        silenceCompressor = std::make_shared<SilenceCompressor>(m_channel.load());
    else
        silenceCompressor.reset(); // freed once no pull and no tempo stage holds it
    // The tempo stage reads the stage below it: rebuilt over the new one, so
    // the change is heard at once.
    if (m_resampler) rebuildResampler();
}

std::shared_ptr<CachingAudioStream::Resampler> CachingAudioStream::makeResampler(float rate)
{
    VLOG(LogLevel::Debug, "BASS: Creating resampler for rate %.1f.", rate);
    auto made = std::make_shared<Resampler>();
    made->source = silenceCompressor;
    const HSTREAM source = silenceCompressor ? silenceCompressor->stream() : m_channel.load();
    made->stream.reset(CheckBass(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT),
                                 "m_resampler = BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT)"));
    if (!made->stream) return nullptr;
    const HSTREAM tempo = made->stream.get();
    CheckBass(BASS_ChannelSetDevice(tempo, BASS_NODEVICE), "BASS_ChannelSetDevice(m_resampler, BASS_NODEVICE)");
    CheckBass(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1),
              "BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1)");
    CheckBass(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1),
              "BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1)");
    return made;
}

void CachingAudioStream::applyTempo(float rate)
{
    if (!m_resampler) return;
    const float tempo = 100.0f * (rate - 1.0f);
    VLOG(LogLevel::Debug, "BASS: Setting channel rate of %.1f.", rate);
    CheckBass(BASS_ChannelSetAttribute(m_resampler->stream.get(), BASS_ATTRIB_TEMPO, tempo),
              "BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO, tempo)");
}

void CachingAudioStream::rebuildResampler()
{
    const float rate = requestedRate.load();
    m_resampler = makeResampler(rate);
    applyTempo(rate);
}

void CachingAudioStream::setRate(float rate)
{
    if (m_channel.load() == 0) return;
    // The mix may be pulling the stream: its new tempo stage and the time
    // that stage starts from are one step for the mix (a block pulled
    // between the two would run at the new rate and count at the old one).
    if (const std::shared_ptr<Mixer> onMixer = currentMixer())
        onMixer->whileNotPulling([&] { switchRate(rate); });
    else
        switchRate(rate);
}

void CachingAudioStream::switchRate(float rate)
{
    {
        LockGuard guard(effectsMutex);
        if (m_resampler && rate == 1.0f)
            m_resampler.reset(); // freed once no pull holds it
        else if (!m_resampler && rate != 1.0f)
            m_resampler = makeResampler(rate);
        applyTempo(rate);
        requestedRate = rate;
    }
    // What the channel takes from here on runs at the new rate: the time
    // reached so far becomes the anchor.
    const std::shared_ptr<GaplessStream> current = gapless();
    const HSTREAM channel = current ? current->stream() : 0;
    const QWORD pulled = channel ? BASS_ChannelGetPosition(channel, BASS_POS_BYTE) : static_cast<QWORD>(-1);
    const double reached = timeAtChannelFrame(channel, pulled);
    const int bytesPerFrame = frameBytes.load();
    LockGuard guard(anchorMutex);
    if (reached < 0 || bytesPerFrame <= 0 || m_anchor.channel != channel)
    {
        m_anchor.rate = rate;
        return;
    }
    const uint64_t frames = pulled / static_cast<QWORD>(bytesPerFrame);
    // The same rate again changes nothing; a new rate starts a new anchor,
    // and what the mix still holds from before it keeps the old one's times.
    if (static_cast<double>(rate) == m_anchor.rate) return;
    if (frames > m_anchor.frame)
    {
        m_previousAnchor = m_anchor;
        m_anchor = ChannelAnchor{channel, frames, reached, static_cast<double>(rate)};
    }
    else
        m_anchor.rate = rate;
}

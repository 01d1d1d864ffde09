// The player's transitions: opening queued streams, joining neighbours
// (gapless, crossfade or held), fading streams out to pause or kill them, and
// the life events of the playing streams.
#include <bassmix.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "AudioDeviceManager.h"
#include "AudioPlayer.h"
#include "AudioRenderer.h"
#include "CachingAudioStream.h"
#include "GaplessStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "PlayQueue.h"
#include "ThreadPool.h"
#include "TransitionPlan.h"
#include "Utils.h"

namespace
{
constexpr int kKillFadeMs = 150;
constexpr int kPauseFadeMs = 300;
constexpr int kFadeInMs = 300;
// A pause fade's end comes once its length has been heard; an earlier one
// is the end of a fade before it.
constexpr std::chrono::milliseconds kPauseFadeLeeway{50};
constexpr double kLongFormRewind = 0.9;
// A played-out stream is looked at again this long after its last frame is
// due to be heard.
constexpr std::chrono::milliseconds kHeardSlack{3};

bool isMpeg(HSTREAM decoder)
{
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(decoder, &info)) return false;
    return info.ctype == BASS_CTYPE_STREAM_MP1 || info.ctype == BASS_CTYPE_STREAM_MP2 ||
           info.ctype == BASS_CTYPE_STREAM_MP3;
}

double mixerTime(const std::shared_ptr<Mixer>& mixer)
{
    return BASS_ChannelBytes2Seconds(mixer->getStream(), mixer->getPosition());
}
} // namespace

// ---- Opening ---------------------------------------------------------------

void AudioPlayer::asyncOpenStream(const StreamPtr& stream, bool paused)
{
    m_openQueue.post([this, stream, paused] { openStream(stream, paused); });
}

void AudioPlayer::openStream(const StreamPtr& stream, bool paused)
{
    Utils::SetThreadName("Opening Thread");
    if (stream->isDying())
    {
        // Removed or stopped while its open waited in the queue.
        VLOG(LogLevel::Info, "BASS: Not opening stream %s, it is gone.", stream->identifier());
        return;
    }
    VLOG(LogLevel::Info, "BASS: Opening stream %s.", stream->identifier());
    // The open waits for the network (the decoder's header, the warm-up
    // read) with no player lock held: a stalled server holds up only the
    // opens queued behind it. The mixer guards its own inputs meanwhile.
    bool alreadyOpen = false;
    const bool opened = stream->open(m_mixer, m_playQueue, paused, alreadyOpen);
    if (opened && !paused) startFromSilence(stream);

    LockGuard lock(m_reconfigureMutex);
    if (opened)
    {
        stream->setSilenceCompression(m_settings->silenceCompression.load());
        stream->setDynamicBoost(m_settings->dynamicBoost.load());
        stream->setRate(m_settings->rate.load());
        if (stream->hasGain()) stream->setLimiter(m_settings->limiter.load());
        if (const StreamPtr before = streamBefore(stream)) scheduleNextStream(before);
        if (streamAfter(stream)) scheduleNextStream(stream);
    }
    else if (alreadyOpen)
    {
        if (!paused) stream->setMixerState(true);
    }
    else if (stream->isDying())
    {
        // Removed while it opened: its decoder goes now.
        stream->close();
    }
}

void AudioPlayer::startFromSilence(const StreamPtr& stream)
{
    if (!m_output.mixSilent.load()) return;
    const std::shared_ptr<GaplessStream> channel = stream->gapless();
    if (!channel || inputPaused(channel->stream())) return;
    {
        LockGuard lock(m_streams.mutex);
        if (m_streams.at(0) != stream) return;
        for (const StreamPtr& other : m_streams.copy())
            if (other != stream && other->channel() != 0 && !inputPaused(other->channel())) return;
    }
    if (!m_dying.empty()) return;
    if (m_mixer->flushIfUntouched([&] { return channel->firstReadPending(); }))
    {
        m_output.mixSilent = false;
        VLOG(LogLevel::Debug, "BASS: Starting stream %s at the front of the output.", stream->identifier());
    }
}

// ---- Joining -----------------------------------------------------------------

void AudioPlayer::scheduleNextStream(const StreamPtr& s, bool restart)
{
    // A stream the mix has played out has handed over already (its
    // follower took its channel or was started at its end).
    if (!s || s->hasPlayedOut()) return;
    const StreamPtr next = streamAfter(s);
    if (!next) return;

    TransitionPlan::JoinInput input;
    input.outgoingLooping = s->isLooping();
    input.outgoingBuffering = s->isBuffering();
    input.playingSilence = m_output.playingSilence.load();
    input.bothOpen = s->channel() != 0 && next->channel() != 0;
    input.compatible = s->isStreamCompatible(next);
    input.overlapMs = next->overlapDuration();
    input.rate = m_settings->rate.load();
    input.incomingBegun = next->hasDelivered();
    input.outgoingMoved = restart;
    {
        // The list holds still between the position and the duration.
        LockGuard lock(m_streams.mutex);
        input.position = s->pulledPosition();
        input.duration = s->duration();
    }
    const TransitionPlan::JoinPlan plan = TransitionPlan::PlanJoin(input);
    const bool paused = m_paused.load();
    // A seek plans the join inside its step for the mix, with the mixer's
    // lock held: the stream's state lock, which comes before it, is only
    // tried there.
    auto setNextMixerState = [&](bool playing) {
        if (restart)
            next->trySetMixerState(playing);
        else
            next->setMixerState(playing);
    };

    switch (plan.join)
    {
    case TransitionPlan::Join::Hold:
        VLOG(LogLevel::Info,
             "BASS: Pausing next stream, current stream %s is looping: %d or buffering: %d or playing silence: %d.",
             s->identifier(), static_cast<int>(input.outgoingLooping), static_cast<int>(input.outgoingBuffering),
             static_cast<int>(input.playingSilence));
        if (plan.replug)
            m_mixer->playStream(next, true, 0);
        else
            setNextMixerState(false);
        break;

    case TransitionPlan::Join::Crossfade:
        VLOG(LogLevel::Info, "BASS: We're overlapping stream %s (0x%x) by %d ms which is in %.1f sec.",
             next->identifier(), next->channel(), input.overlapMs, plan.delay);
        if (plan.replug)
        {
            // Nothing of the old place may be heard: back to the item's own
            // start first, then plugged in with the delay. While the player
            // is paused it waits paused (a resume joins it again).
            if (plan.rewind) next->rewindToStart();
            next->resetMixerOffsets(0);
            // The mix goes on meanwhile (after a seek's flush it refills the
            // whole device at once): what it takes of s before the plug
            // comes off the delay.
            const double plannedAt = input.position;
            const double rate = input.rate > 0 && std::isfinite(input.rate) ? input.rate : 1.0;
            m_mixer->playStream(next, paused, plan.delay, [&] { return (s->pulledPosition() - plannedAt) / rate; });
        }
        else if (!paused && !next->isPausing())
        {
            // Begun already: it goes on as it sounds (held by a pause until
            // the resume lets it go with the others).
            setNextMixerState(true);
        }
        break;

    case TransitionPlan::Join::Gapless:
        if (s->connectGaplessly(next))
        {
            VLOG(LogLevel::Info, "BASS: We're gaplessly connecting the two streams %s -> %s.", s->identifier(),
                 next->identifier());
        }
        else
        {
            VLOG(LogLevel::Info, "BASS: Couldn't gaplessly connect streams %s -> %s, pausing in mixer.",
                 s->identifier(), next->identifier());
            m_mixer->playStream(next, true, 0);
        }
        if (renderer()->rendersAhead())
        {
            m_mixer->playStream(s, false, 0);
            if (BASS_Mixer_ChannelFlags(next->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
                LogBassError("BASS_Mixer_ChannelFlags(next->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
            next->seekTime(next->mediaItem()->startOffset() / 1000.0);
            next->resetMixerOffsets(0);
        }
        break;

    case TransitionPlan::Join::None: break;
    }
}

void AudioPlayer::playStreamImmediately(const StreamPtr& next)
{
    renderer()->prepStreamForImmediatePlayback(m_mixer, next);
    const HSTREAM channel = next->channel();
    if (!inputPaused(channel))
    {
        // It sounds already, on a live channel (a gapless hand-over gave it
        // the finished stream's one): moving that channel would drop what
        // the mix holds of it.
        VLOG(LogLevel::Debug, "BASS: Stream is already playing, no need to do anything.");
    }
    else if (next->overlapDuration() != 0)
    {
        if (BASS_ChannelGetPosition(channel, BASS_POS_BYTE) != 0)
        {
            VLOG(LogLevel::Debug, "BASS: Stream is already playing, no need to do anything.");
        }
        else
        {
            VLOG(LogLevel::Debug, "BASS: Playing stream immediately by removing and added.");
            m_mixer->playStream(next, false, 0);
        }
    }
    else
    {
        VLOG(LogLevel::Debug, "BASS: Playing stream immediately by tweaking mixer flags.");
        if (!BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(nextStream->channel(), 0, BASS_POS_BYTE)");
        if (const std::shared_ptr<GaplessStream> gapless = next->gapless()) gapless->setFirstRead();
        BASS_Mixer_ChannelFlags(channel, 0, BASS_MIXER_PAUSE);
    }
    next->setLooping(false);
    next->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), false);
}

// ---- Fades ---------------------------------------------------------------------

void AudioPlayer::pauseWithFade(const StreamPtr& stream, bool kill)
{
    stream->setPausing(true);
    if (kill && !stream->isDying()) stream->setDying(true);
    const HSTREAM channel = stream->channel();
    if (channel == 0)
    {
        VLOG(LogLevel::Info, "BASS: There was no channel yet for stream %s, processing manually.", stream->identifier());
        stream->setPausing(false);
        // A stream killed without a channel (not open yet, or between a
        // gapless hand-over and its spare channel) has no fade to wait for.
        if (stream->isDying()) getRidOfStream(stream);
        return;
    }
    if (kill)
    {
        m_dying.add(channel, stream);
        if (inputPaused(channel))
        {
            VLOG(LogLevel::Info, "BASS: Pausing dormant stream %s (channel: 0x%x) to kill.", stream->identifier(),
                 channel);
            OnChannelPaused(0, channel, 0, this);
            return;
        }
    }
    else
    {
        LockGuard lock(m_pauseFadeMutex);
        m_pauseFadeGeneration = m_playGeneration;
        m_pauseFadeStarted = std::chrono::steady_clock::now();
        m_pauseFadeSilentNoted = false;
        m_pauseFadeSilentAt.clear();
    }
    VLOG(LogLevel::Info, "BASS: Pausing stream %s with fade, kill: %d", stream->identifier(), static_cast<int>(kill));
    m_mixer->fadeOutStream(stream, kill ? kKillFadeMs : kPauseFadeMs, kill, AsyncOnChannelPaused, this);
}

void CALLBACK AudioPlayer::AsyncOnChannelPaused(HSYNC handle, DWORD channel, DWORD data, void* user)
{
    // The pool may get to the task late; what was heard as the fade ended
    // is noted now.
    static_cast<AudioPlayer*>(user)->notePauseFadeEnd(channel);
    ThreadPool::Get()->pool().submit([=] { OnChannelPaused(handle, channel, data, user); });
}

void AudioPlayer::notePauseFadeEnd(DWORD channel)
{
    // A pause fades the whole mix: its end reports the mixer stream (a kill
    // fades the stream's own input).
    if (channel == 0 || channel != m_mixer->getStream()) return;
    // This runs as the fade's silence is heard: where they are heard now.
    HeardPositions heard;
    {
        LockGuard lock(m_streams.mutex);
        const std::shared_ptr<AudioRenderer> output = renderer();
        for (const StreamPtr& stream : m_streams.copy())
            if (stream->channel() != 0 && stream->hasDelivered()) heard.emplace_back(stream, output->position(stream));
    }
    LockGuard lock(m_pauseFadeMutex);
    // Only the fade of the latest pause, before a play came.
    if (m_pauseFadeGeneration != m_playGeneration || m_pauseFadeSilentNoted) return;
    m_pauseFadeSilentAt = std::move(heard);
    m_pauseFadeSilentGeneration = m_pauseFadeGeneration;
    m_pauseFadeSilentNoted = true;
}

void CALLBACK AudioPlayer::OnChannelPaused(HSYNC, DWORD channel, DWORD, void* user)
{
    static_cast<AudioPlayer*>(user)->onChannelPaused(channel);
}

AudioPlayer::HeardPositions AudioPlayer::heardAtPauseFadeEnd()
{
    // Without the note of the fade's end (a decode-only mix's timer, or a
    // note that came too late): the fade is heard from about its start and
    // falls silent its length later; what was heard after that, while the
    // pool ran late, is silence and comes off.
    std::chrono::steady_clock::time_point started;
    {
        LockGuard lock(m_pauseFadeMutex);
        started = m_pauseFadeStarted;
    }
    const auto late = std::chrono::steady_clock::now() - (started + std::chrono::milliseconds(kPauseFadeMs));
    const double lateSeconds = std::max(0.0, std::chrono::duration<double>(late).count());
    HeardPositions heard;
    LockGuard lock(m_streams.mutex);
    const std::shared_ptr<AudioRenderer> output = renderer();
    for (const StreamPtr& stream : m_streams.copy())
    {
        if (stream->channel() == 0 || !stream->hasDelivered()) continue;
        const double rate = stream->rate() > 0 ? stream->rate() : 1.0;
        heard.emplace_back(stream, std::max(0.0, output->position(stream) - lateSeconds * rate));
    }
    return heard;
}

void AudioPlayer::onChannelPaused(DWORD channel)
{
    if (const StreamPtr dying = getAndClearDyingStream(channel))
    {
        VLOG(LogLevel::Info, "BASS: Stream %s has been faded out and now we'll kill it.", dying->identifier());
        getRidOfStream(dying);
        if (m_paused.load() || !currentStream())
        {
            renderer()->pause();
            m_deviceManager->pauseHardware();
            setIdle(true, true, false, true);
        }
        return;
    }

    // The end of a pause fade: it completes the pause only if no play came
    // since it began and it has run its length (else it is the end of an
    // earlier fade, or of one a resume cut short).
    bool latest = false;
    HeardPositions silentAt;
    {
        LockGuard lock(m_pauseFadeMutex);
        latest = m_pauseFadeGeneration == m_playGeneration &&
                 std::chrono::steady_clock::now() - m_pauseFadeStarted >=
                     std::chrono::milliseconds(kPauseFadeMs) - kPauseFadeLeeway;
        if (latest && m_pauseFadeSilentNoted && m_pauseFadeSilentGeneration == m_pauseFadeGeneration)
            silentAt = m_pauseFadeSilentAt;
    }
    if (latest && silentAt.empty()) silentAt = heardAtPauseFadeEnd();
    // Every stream the pause covers is pausing (a crossfade may have handed
    // the report over during the fade): the current one is among them.
    const StreamPtr current = currentStream();
    if (current && (!latest || !m_paused.load())) return;
    if (current && current->isPausing())
    {
        VLOG(LogLevel::Info, "BASS: Stream %s is paused.", current->identifier());
        const bool longForm = current->mediaItem()->longFormAudio && !isMpeg(current->sourceChannel());
        holdAtHeardPosition(current, longForm ? kLongFormRewind : 0.0, silentAt);
    }
    renderer()->pause();
    m_deviceManager->pauseHardware();
    setIdle(true, true, false, true);
}

void AudioPlayer::resumeWithFade(const StreamPtr& current, bool pausedInMix)
{
    VLOG(LogLevel::Info, "BASS: Resuming with fade.");
    setIdle(false, false, false, true);
    if (!pausedInMix)
    {
        // The pause fade still runs: the mix slides back up from where it is.
        m_mixer->slideVolume(m_mixer->volume(), kFadeInMs);
        return;
    }
    // The mix holds only silence since the pause completed: it goes back to
    // the host's volume at once, and the streams fade in as the mix takes
    // them, so the fade is heard with their audio (a slide of the whole mix
    // would run its course over the silence the device still plays).
    m_mixer->setVolume(m_mixer->volume());
    LockGuard lock(m_streams.mutex);
    const StreamPtr front = m_streams.at(0);
    m_mixer->fadeInStream(current, kFadeInMs);
    if (front && front != current && front->hasDelivered()) m_mixer->fadeInStream(front, kFadeInMs);
    if (const StreamPtr next = m_streams.after(current); next && next->hasDelivered())
        m_mixer->fadeInStream(next, kFadeInMs);
}

void AudioPlayer::getRidOfStream(const StreamPtr& stream)
{
    VLOG(LogLevel::Info, "BASS: Getting rid of stream %s.", stream->identifier());
    getAndClearDyingStream(stream->channel());
    stream->close();
    m_playQueue->setStreamActive(stream, false);
}

AudioPlayer::StreamPtr AudioPlayer::getAndClearDyingStream(DWORD channel) { return m_dying.take(channel); }

void AudioPlayer::resetOtherMixerOffsets(const StreamPtr& stream)
{
    LockGuard lock(m_streams.mutex);
    for (const StreamPtr& other : m_streams.copy())
        if (other != stream) other->resetMixerOffsets(0);
}

void AudioPlayer::dumpStreamTimes()
{
    LockGuard lock(m_streams.mutex);
    VLOG(LogLevel::Debug, "BASS: STREAM TIMES");
    for (const StreamPtr& s : m_streams.copy())
        VLOG(LogLevel::Debug, "BASS:  - Stream %s (channel 0x%08lx) start: %.1f end %.1f (offset %.1f).", s->identifier(),
             static_cast<unsigned long>(s->channel()), s->getMixerStartOffset(), s->getMixerEndOffset(),
             s->getMixerStreamOffset());
}

// ---- Stream events -------------------------------------------------------------

void AudioPlayer::onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream)
{
    const double time = mixerTime(m_mixer);
    const double streamPosition = stream->position();
    stream->setMixerStartOffset(time);
    m_output.mixSilent = false; // the device holds sound of it now
    VLOG(LogLevel::Debug, "BASS: Stream %s sprang to life at mixer time %.1f sec stream position %.1f sec.",
         stream->identifier(), time, streamPosition);
    dumpStreamTimes();
    if (!renderer()->isVirtual() && m_settings->sourceMatchingMode.load() == DeviceSourceMatching::MatchEveryStream &&
        !stream->isMixerFormatCompatible(true))
    {
        VLOG(LogLevel::Debug, "BASS: We need to switch the device's sample rate.");
        resetDevice(false, false);
    }
}

void AudioPlayer::onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream)
{
    const double time = mixerTime(m_mixer);
    stream->setMixerEndOffset(time);
    VLOG(LogLevel::Info, "BASS: Stream %s gave last byte at %.1f sec (mixer time %.1f sec).", stream->identifier(),
         stream->position(), time);
    dumpStreamTimes();
}

void AudioPlayer::onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream)
{
    VLOG(LogLevel::Info, "BASS: Stream %s ended (dying: %d).", stream->identifier(),
         static_cast<int>(stream->isDying()));
    if (renderer()->rendersAhead() || stream->isDying()) return;
    // The mix goes on with the follower at once; the stream itself stays
    // the player's (current, reported, in the queue list) until its last
    // frame is heard, which the output plays up to a buffer later.
    startFollower(stream);
    stream->setEndTold();
    if (stream->untilLastFrameHeard() > 0)
    {
        retireWhenHeard(stream);
        return;
    }
    removeStream(stream, "", false, false, nullptr);
    getRidOfStream(stream);
}

void AudioPlayer::startFollower(const StreamPtr& stream)
{
    StreamPtr follower;
    bool heard = false;
    {
        LockGuard lock(m_streams.mutex);
        const int at = m_streams.indexOf(stream);
        if (at < 0) return;
        follower = m_streams.at(static_cast<size_t>(at) + 1);
        heard = currentStreamLocked() == stream;
    }
    if (!follower) return;
    if (heard)
    {
        VLOG(LogLevel::Info, "BASS: Ensuring next stream %s is playing.", follower->identifier());
        if (follower->channel() == 0)
            VLOG(LogLevel::Warning, "BASS: Stream didn't have a channel.");
        else if (!m_paused.load())
            playStreamImmediately(follower);
        asyncOpenStream(follower, m_paused.load());
    }
    else
    {
        asyncOpenStream(follower, true);
    }
}

void AudioPlayer::retireWhenHeard(const StreamPtr& stream)
{
    ThreadPool::Get()->pool().submit([this, stream] {
        // Waits for the output to play the stream's last frame; an output
        // that stands still (paused) leaves it to the next look at the list.
        double before = -1;
        for (int i = 0; i < 64; ++i)
        {
            const double left = stream->untilLastFrameHeard();
            if (left <= 0 || left == before) break;
            before = left;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.5)) + kHeardSlack);
        }
        currentStream(); // takes it out of the list once heard
    });
}

void AudioPlayer::retireHeardLocked()
{
    // Streams the mix has played out leave the list from its front once
    // their last frame has been heard. The follower plays already.
    for (StreamPtr front = m_streams.at(0); front && front->hasPlayedOut() && front->untilLastFrameHeard() == 0;
         front = m_streams.at(0))
    {
        VLOG(LogLevel::Info, "BASS: Stream %s was heard to its end.", front->identifier());
        m_streams.eraseAt(0);
        m_playQueue->setStreamActive(front, false);
        // Closing frees its channels: not under the stream-list lock.
        ThreadPool::Get()->pool().submit([this, front] {
            front->setDying(true);
            getRidOfStream(front);
        });
        notifyStateObserver(false);
    }
}

void AudioPlayer::onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering)
{
    VLOG(LogLevel::Info, "BASS: Stream %s (channel 0x%08lx) changed buffering state to %d.", stream->identifier(),
         static_cast<unsigned long>(stream->channel()), static_cast<int>(buffering));
    const StreamPtr current = currentStream();
    if (!current)
    {
        VLOG(LogLevel::Info, "BASS: There is no current stream, ignoring buffering notification for %s.",
             stream->identifier());
        return;
    }
    if (current != stream)
    {
        VLOG(LogLevel::Warning, "BASS: Ignoring buffering notification for %s as it's not for current channel.",
             stream->identifier());
        return;
    }
    // A stream still opening has no channel yet: its open plugs it in as
    // the reader's buffering state is then.
    if (stream->channel() != 0)
    {
        if (buffering)
            stream->setMixerState(false);
        else if (m_paused.load())
            VLOG(LogLevel::Info, "BASS: Not touching channel state because we're paused.");
        else
            stream->setMixerState(true);
    }
    scheduleNextStream(stream);
    notifyStateObserver(false);
}

void AudioPlayer::onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream)
{
    VLOG(LogLevel::Info, "BASS: Stream %s completed caching.", stream->identifier());
    m_playQueue->setStreamActive(stream, false);
    const std::shared_ptr<MediaItem> item = stream->mediaItem();
    if (!item) return;
    ThreadPool::Get()->pool().submit([this, uuid = item->uuid, path = stream->cachedPath()] {
        onTrackCachedForAnalysis(uuid, path);
        onTrackCachedForApp(uuid);
    });
}

void AudioPlayer::onFlushRequested(double mixerTimeSeconds)
{
    const StreamPtr current = currentStream();
    if (!current) return;
    const double streamTime = mixerTimeSeconds - current->getMixerStartOffset() + current->getMixerStreamOffset();
    VLOG(LogLevel::Debug, "BASS: Requested flush to %.1f sec (stream time: %.1f sec)", mixerTimeSeconds, streamTime);
    if (streamTime > 0) seekTime(static_cast<int>(1000 * streamTime));
}

// The player's stream list and transport: queueing, removing, the current
// and next stream, play, pause, stop, seeks, looping, rate and volume.
#include <bassmix.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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
#include "VisualizerHost.h"

namespace
{
using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A long-form item is rewound this much when it is paused, unless an MPEG
// decoder plays it.
constexpr double kLongFormRewind = 0.9;

// The rates the tempo stage runs at (its tempo from -95 % to +5000 %).
constexpr float kSlowestRate = 0.05f;
constexpr float kFastestRate = 51.0f;

bool isMpeg(HSTREAM decoder)
{
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(decoder, &info)) return false;
    return info.ctype == BASS_CTYPE_STREAM_MP1 || info.ctype == BASS_CTYPE_STREAM_MP2 ||
           info.ctype == BASS_CTYPE_STREAM_MP3;
}
} // namespace

// ---- The list ----------------------------------------------------------------

void AudioPlayer::enqueue(std::shared_ptr<MediaItem> item, bool paused)
{
    if (!item) return;
    // The silence lock comes before the stream-list lock.
    playSilence(false);

    StreamPtr stream;
    bool wasEmpty = false;
    bool startsNow = false;
    bool openNow = false;
    {
        // The pause intent of a first stream is set before any report can
        // see the stream (a stream queued playing was reported "paused").
        LockGuard play(m_playStateMutex);
        LockGuard lock(m_streams.mutex);
        wasEmpty = m_streams.empty();
        // Streams the mix has played out only wait for their last frames to
        // be heard: what comes after them starts as after an empty list.
        // The look ends at the first stream still playing, the front as a
        // rule, so that an enqueue costs the same however long the list is.
        startsNow = true;
        for (size_t i = 0; startsNow && i < m_streams.size(); ++i) startsNow = m_streams.at(i)->hasPlayedOut();
        stream = std::make_shared<CachingAudioStream>(m_settings, this, item);
        stream->onNetworkSwitch(m_settings->networkType.load());
        m_playQueue->setStreamActive(stream, true);
        if (!startsNow) paused = true; // only the first stream of an empty list may start playing
        // The first stream sets the pause intent either way: an unpaused one
        // clears it (else play/pause would resume instead of pausing).
        if (startsNow) m_paused = paused;
        m_streams.append(stream);

        if (const StreamPtr previous = m_streams.before(stream); previous && !previous->hasPlayedOut())
        {
            openNow = previous->hasBufferedNext();
            MediaItem::ComputeOverlap(previous->mediaItem(), item, item->overlapDuration, item->rampInDuration);
        }
        VLOG(LogLevel::Info,
             "BASS: Queueing stream (%zu total, %d handles) with identifier %s, gain %.1f dB, overlap duration %d ms, "
             "start offset %d ms (paused: %d).",
             m_streams.size(), static_cast<int>(BASS_GetConfig(BASS_CONFIG_HANDLES)), stream->identifier(),
             item->gain, item->overlapDuration.load(), item->startOffset(), static_cast<int>(paused));
    }

    // The pipeline and the idle gate run without the stream-list lock: they
    // take locks that come before it (the initialise, idle and reconfigure
    // locks), and they ask for the current stream themselves.
    if (startsNow)
    {
        if (wasEmpty) initialize(paused);
        if (m_output.suspended.load()) leaveIdleSlightly(true);
        if (!paused) setIdle(false, true, false, true);
    }
    if (startsNow || openNow) asyncOpenStream(stream, paused);
    notifyStateObserver(false);
}

void AudioPlayer::remove(const std::string& identifier, bool kickOffNext, bool fade, std::shared_ptr<CachingAudioStream> current)
{
    removeStream(nullptr, identifier, kickOffNext, fade, std::move(current));
}

void AudioPlayer::removeStream(const StreamPtr& target, const std::string& identifier, bool kickOffNext, bool fade,
                               StreamPtr current)
{
    const auto started = Clock::now();
    const std::string name = target ? target->identifier() : identifier;
    StreamPtr outgoing; // the outgoing side of a crossfade that goes too
    StreamPtr removed, follower, predecessor;
    bool heard = false;
    bool replayTail = false;
    {
        LockGuard lock(m_streams.mutex);
        VLOG(LogLevel::Info,
             "BASS: Asked to remove stream with identifier %s with %zu existing streams (fade: %d, kickOffNext: %d).",
             name, m_streams.size(), static_cast<int>(fade), static_cast<int>(kickOffNext));
        if (!current) current = currentStreamLocked();

        const int index = target ? m_streams.indexOf(target) : m_streams.indexOfIdentifier(identifier);
        removed = index >= 0 ? m_streams.at(static_cast<size_t>(index)) : nullptr;
        const StreamPtr front = m_streams.at(0);
        if (removed && removed == current && front && front != current)
        {
            // The report had gone to the incoming side of a crossfade: the
            // outgoing side goes as well (faded out).
            VLOG(LogLevel::Info,
                 "BASS: Nice timing, we were in a crossfade; gonna have to remove the outro side of the crossfade too.");
            outgoing = front;
            m_streams.eraseAt(0);
            m_playQueue->setStreamActive(outgoing, false);
        }

        const int at = removed ? m_streams.indexOf(removed) : -1;
        if (at < 0)
        {
            VLOG(LogLevel::Info, "BASS: Unable to find stream %s to remove.", name);
        }
        else
        {
            heard = removed == current;
            predecessor = at > 0 ? m_streams.at(static_cast<size_t>(at - 1)) : nullptr;
            // The one before has gone into the mix to its end and the output
            // still holds its last frames, with the removed one after them.
            replayTail = !heard && predecessor && predecessor->endTaken() && predecessor->untilLastFrameHeard() > 0 &&
                         removed->hasDelivered();
            follower = m_streams.at(static_cast<size_t>(at + 1));
            m_streams.eraseAt(static_cast<size_t>(at));
            m_playQueue->setStreamActive(removed, false);
            VLOG(LogLevel::Info, "BASS: Removed stream %s from position %d, there are now %zu streams.", name, at,
                 m_streams.size());
        }
    }

    const std::shared_ptr<AudioRenderer> output = renderer();
    auto dispose = [&](const StreamPtr& stream) {
        stream->setDying(true);
        if (output->useSoftFades() && fade && stream->channel() != 0)
            pauseWithFade(stream, true);
        else
            getRidOfStream(stream);
    };
    if (replayTail && replayUnheardTail(predecessor, removed))
    {
        // Never heard: it goes at once.
        removed->setDying(true);
        getRidOfStream(removed);
        removed.reset();
    }
    bool removedFading = false;
    if (removed && heard && fade && output->useSoftFades() && !m_paused.load())
    {
        // One step for the mix: what the mix and the device hold of the
        // removed stream goes, and its fade out starts from where it is
        // heard. A mixing pass between the flush and the fade's start would
        // fill the device again with it at full level.
        // It is dying before the step: the stream's state lock comes before
        // the mixer's, and is not taken inside. Its reader and decoder stay
        // open until it is killed: the fade is decoded again from where it is
        // heard (closed now, the decoder could not go back, and the fade
        // would sound what the mix had pulled ahead of the listener).
        removed->setDyingAfterItsFade();
        m_mixer->whileNotPulling([&] {
            dropUnheard(removed, kickOffNext ? follower : nullptr);
            if (removed->channel() != 0 && !inputPaused(removed->channel()))
            {
                pauseWithFade(removed, true);
                removedFading = true;
            }
        });
    }
    if (outgoing) dispose(outgoing);
    if (removed && !removedFading) dispose(removed);

    if ((removed || replayTail) && predecessor && !heard)
    {
        // A later stream went: the one before it may have been joined to it.
        if (const std::shared_ptr<GaplessStream> channel = predecessor->gapless()) channel->setNextStream(nullptr);
        scheduleNextStream(predecessor);
    }
    if ((removed || replayTail) && kickOffNext && follower)
    {
        if (heard)
        {
            // The follower takes the removed one's place; paused when the
            // player is paused.
            VLOG(LogLevel::Info, "BASS: Ensuring next stream %s is playing.", follower->identifier());
            const bool paused = m_paused.load();
            // Kept paused while the player is: it is reported so, and a
            // resume fades it in.
            if (paused) follower->setPausing(true);
            if (follower->channel() == 0)
                VLOG(LogLevel::Warning, "BASS: Stream didn't have a channel.");
            else if (!paused)
                playStreamImmediately(follower);
            asyncOpenStream(follower, paused);
        }
        else
        {
            // It follows the stream before it once it is open.
            asyncOpenStream(follower, true);
        }
    }

    notifyStateObserver(false);
    VLOG(LogLevel::Debug, "BASS: Removed stream %s in %d ms.", name, elapsedMs(started));
}

void AudioPlayer::recallFollowerLocked(const StreamPtr& finished)
{
    StreamPtr follower;
    const int at = m_streams.indexOf(finished);
    if (at >= 0) follower = m_streams.at(static_cast<size_t>(at) + 1);
    if (!follower || follower->channel() == 0 || !follower->hasDelivered()) return;
    // Its open has long ended (it has delivered): the input is paused in the
    // mix directly, with no lock of the stream's (this runs inside a step
    // for the mix, and the stream's state lock comes before the mixer's).
    if (BASS_Mixer_ChannelFlags(follower->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
        LogBassError("BASS_Mixer_ChannelFlags(follower->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    follower->rewindToStart();
}

void AudioPlayer::dropUnheard(const StreamPtr& removed, const StreamPtr& follower)
{
    // The removal is heard at once: what the mix and the device hold goes,
    // and the fade out starts from where the stream is heard, with a
    // gapless follower starting beside it (not after what the mix takes
    // before it would be started).
    if (removed->channel() == 0 || !removed->hasDelivered() || removed->endTaken()) return;
    const double at = renderer()->position(removed);
    m_mixer->flush();
    if (removed->seekTime(at)) removed->resetMixerOffsets(at);
    const HSTREAM channel = follower ? follower->channel() : 0;
    if (channel == 0 || follower->overlapDuration() != 0 || !inputPaused(channel)) return;
    if (!BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE))
        LogBassError("BASS_ChannelSetPosition(nextStream->channel(), 0, BASS_POS_BYTE)");
    if (const std::shared_ptr<GaplessStream> gapless = follower->gapless()) gapless->setFirstRead();
    BASS_Mixer_ChannelFlags(channel, 0, BASS_MIXER_PAUSE);
}

bool AudioPlayer::replayUnheardTail(const StreamPtr& finished, const StreamPtr& removed)
{
    // The finished stream goes on from where it is heard on a channel of
    // its own (the spare one a gapless hand-over left it, or its own ended
    // one brought back); the removed one is paused in the mix, and what the
    // mix and the device held of both is dropped.
    const std::shared_ptr<GaplessStream> own = finished->gapless();
    if (!own || removed->channel() == 0) return false;
    removed->setMixerState(false);
    const double at = renderer()->position(finished);
    m_mixer->flush();
    if (!finished->seekTime(at))
    {
        removed->setMixerState(true);
        return false;
    }
    finished->resetMixerOffsets(at);
    finished->setMixerState(true);
    VLOG(LogLevel::Info, "BASS: Stream %s goes on from %.3f sec, where it is heard; %s is removed unheard.",
         finished->identifier(), at, removed->identifier());
    return true;
}

AudioPlayer::StreamPtr AudioPlayer::currentStream()
{
    LockGuard lock(m_streams.mutex);
    return currentStreamLocked();
}

AudioPlayer::StreamPtr AudioPlayer::currentStreamLocked()
{
    retireHeardLocked();
    StreamPtr current = m_streams.at(0);
    if (!current) return nullptr;
    StreamPtr next = m_streams.at(1);
    if (!next) return current;

    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->rendersAhead())
    {
        const double position = output->position();
        const double end = current->getMixerEndOffset();
        VLOG(LogLevel::Debug, "BASS: Playing %s (is %.1f > %.1f).", current->identifier(), position, end);
        if (!current->isLooping() && end > 0 && end < position)
        {
            VLOG(LogLevel::Debug, "BASS: Played past the end of %s (%.1f > %.1f).", current->identifier(), position, end);
            m_streams.eraseAt(0);
            m_playQueue->setStreamActive(current, false);
            current->setDying(true);
            getRidOfStream(current);
            current = next;
            next = m_streams.at(1);
            if (!next) return current;
        }
    }

    // The crossfade hands the report over once the outgoing stream is heard
    // in its end ramp.
    if (TransitionPlan::TakesOver(output->position(current), current->duration(), next->overlapDuration(),
                                  next->rampInDuration(), current->isLooping(), current->isStreamCompatible(next)))
        current = next;
    return current;
}

AudioPlayer::StreamPtr AudioPlayer::nextStream()
{
    LockGuard lock(m_streams.mutex);
    return nextStreamLocked();
}

AudioPlayer::StreamPtr AudioPlayer::nextStreamLocked()
{
    const StreamPtr current = currentStreamLocked();
    if (!current) return nullptr;
    if (current == m_streams.at(0)) return m_streams.at(1);
    return m_streams.at(2);
}

AudioPlayer::StreamPtr AudioPlayer::streamAfter(const StreamPtr& stream)
{
    LockGuard lock(m_streams.mutex);
    return m_streams.after(stream);
}

AudioPlayer::StreamPtr AudioPlayer::streamBefore(const StreamPtr& stream)
{
    LockGuard lock(m_streams.mutex);
    return m_streams.before(stream);
}

std::vector<std::string> AudioPlayer::queue()
{
    LockGuard lock(m_streams.mutex);
    std::vector<std::string> identifiers;
    if (const StreamPtr current = currentStreamLocked()) identifiers.push_back(current->identifier());
    if (const StreamPtr next = nextStreamLocked()) identifiers.push_back(next->identifier());
    return identifiers;
}

double AudioPlayer::progress()
{
    const StreamPtr current = currentStream();
    return current ? current->progress() : 0;
}

void AudioPlayer::setPlayQueue(std::shared_ptr<MediaSource> source, const std::string& path)
{
    m_playQueue->set(std::move(source), path);
    m_playQueue->asyncRefresh();
}

// ---- Transport -----------------------------------------------------------------

bool AudioPlayer::inputPaused(HSTREAM channel)
{
    const DWORD flags = BASS_Mixer_ChannelFlags(channel, 0, 0);
    return flags == static_cast<DWORD>(-1) || (flags & BASS_MIXER_PAUSE) != 0;
}

void AudioPlayer::pauseSoundingInputs()
{
    LockGuard lock(m_streams.mutex);
    for (const StreamPtr& stream : m_streams.copy())
    {
        const HSTREAM channel = stream->channel();
        if (channel == 0 || inputPaused(channel)) continue;
        if (BASS_Mixer_ChannelFlags(channel, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
            LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    }
}

void AudioPlayer::setPausingAll(bool pausing)
{
    LockGuard lock(m_streams.mutex);
    for (const StreamPtr& stream : m_streams.copy()) stream->setPausing(pausing);
}

void AudioPlayer::holdAtHeardPosition(const StreamPtr& current, double rewind, const HeardPositions& heardAtSilence)
{
    LockGuard lock(m_streams.mutex);
    const std::vector<StreamPtr> streams = m_streams.copy();
    const std::shared_ptr<AudioRenderer> output = renderer();
    // One step for the mix: the inputs are paused, what the mix and the
    // device took of them but never let be heard is dropped, and each goes
    // back to what was heard of it (where a pause fade fell silent, when
    // that was noted). A mixing pass between them would take more of them
    // than is held.
    m_mixer->whileNotPulling([&] {
        m_streams.mutex.assertHeld(); // by this call, around the step
        std::vector<std::pair<StreamPtr, double>> heard;
        // A stream the mix has played out while its last frames are not
        // heard yet is held in its tail, and the one joined after it waits
        // for it again from its start (recalled once every place is read:
        // the follower's channel carries the tail).
        std::vector<StreamPtr> playedOut;
        StreamPtr recalled;
        for (const StreamPtr& stream : streams)
        {
            const HSTREAM channel = stream->channel();
            if (channel == 0) continue;
            if (!inputPaused(channel) &&
                BASS_Mixer_ChannelFlags(channel, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
                LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
            if (stream == recalled) continue;
            if (stream->endTaken() && stream->untilLastFrameHeard() > 0)
            {
                playedOut.push_back(stream);
                recalled = m_streams.after(stream);
            }
            if (!stream->hasDelivered()) continue;
            const auto noted = std::find_if(heardAtSilence.begin(), heardAtSilence.end(),
                                            [&](const auto& entry) { return entry.first == stream; });
            const double at = noted != heardAtSilence.end() ? noted->second : output->position(stream);
            heard.emplace_back(stream, at - (stream == current ? rewind : 0.0));
        }
        if (heard.empty()) return;
        for (const StreamPtr& stream : playedOut) recallFollowerLocked(stream);
        m_mixer->flush();
        for (const auto& [stream, at] : heard)
        {
            const double target = std::max(0.0, at);
            if (stream->seekTime(target)) stream->resetMixerOffsets(target);
        }
    });
}

bool AudioPlayer::play()
{
    const auto started = Clock::now();
    VLOG(LogLevel::Info, "BASS: Resume.");
    bool fadedIn = false;
    const StreamPtr current = currentStream();
    if (!current)
    {
        VLOG(LogLevel::Warning, "BASS: Can't resume, no current stream.");
    }
    else
    {
        {
            LockGuard lock(m_playStateMutex);
            m_paused = false;
            m_interrupted = false;
            m_resumeAfterInterruption = false;
        }
        {
            LockGuard lock(m_pauseFadeMutex);
            ++m_playGeneration; // a pause fade still running completes nothing
        }
        current->setPlaybackIntent(true);
        playSilence(false);

        // A fade-in follows a pause: leaving idle must not put the volume
        // back before it, or the fade would start from the full volume.
        const std::shared_ptr<AudioRenderer> output = renderer();
        const bool softFades = output->useSoftFades();
        const bool pausedInMix = current->channel() != 0 && inputPaused(current->channel());
        const bool willFadeIn = softFades && (current->isPausing() || m_mixer->getState() == BASS_ACTIVE_PAUSED);
        VLOG(LogLevel::Debug, "BASS: Ensuring we're not idle.");
        if (!setIdle(false, !willFadeIn, false, true)) return false;
        output->resume();

        if (softFades && (current->isPausing() || m_mixer->startIfPaused()))
        {
            VLOG(LogLevel::Debug, "BASS: Fading in stream.");
            fadedIn = true;
            resumeWithFade(current, pausedInMix);
        }
        {
            // One step for the mix: the silence the device holds since the
            // pause is dropped (so the streams are heard at once), and the
            // streams the pause held go on together: the current one, the
            // outgoing side of a crossfade it caught and the incoming side
            // that had begun. An input let go before the flush would lose
            // what the mix took of it.
            LockGuard lock(m_streams.mutex);
            const StreamPtr front = m_streams.at(0);
            const StreamPtr after = m_streams.after(current);
            m_mixer->whileNotPulling([&] {
                if (pausedInMix) m_mixer->flush();
                if (const HSTREAM channel = current->channel())
                {
                    VLOG(LogLevel::Debug, "BASS: Taking mixer pause flag off channel.");
                    if (BASS_Mixer_ChannelFlags(channel, 0, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
                        LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), 0, BASS_MIXER_PAUSE)");
                }
                for (const StreamPtr& other : {front, after})
                    if (other && other != current && other->channel() != 0 && other->hasDelivered())
                        BASS_Mixer_ChannelFlags(other->channel(), 0, BASS_MIXER_PAUSE);
            });
        }
        setPausingAll(false);
        m_output.mixSilent = false; // the stream is heard again
        scheduleNextStream(current);
        notifyStateObserver(false);
    }
    if (!fadedIn) setVolume(volume());
    VLOG(LogLevel::Debug, "BASS: Resumed in %d ms.", elapsedMs(started));
    return true;
}

void AudioPlayer::pause(bool immediate)
{
    VLOG(LogLevel::Info, "BASS: Pause.");
    const StreamPtr current = currentStream();
    if (!current) return;
    {
        LockGuard lock(m_playStateMutex);
        m_paused = true;
        m_resumeAfterInterruption = false;
    }
    current->setPlaybackIntent(false);

    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->useSoftFades())
    {
        // Paused already (its input in the mix, or a pause fade running): a
        // second pause neither fades nor rewinds again. A stream the mix has
        // played out waits on a spare channel of its own, paused, while its
        // last frames are still to be heard: that is no pause.
        const HSTREAM channel = current->channel();
        const bool alreadyPaused = current->isPausing() || (channel != 0 && current->hasDelivered() &&
                                                            !current->endTaken() && inputPaused(channel));
        if (alreadyPaused)
        {
            VLOG(LogLevel::Debug, "BASS: Already paused.");
        }
        else if (immediate)
        {
            // Every stream the pause holds is paused: the other side of a
            // crossfade, and the one that takes over while paused.
            setPausingAll(true);
            const bool longForm = current->mediaItem()->longFormAudio && !isMpeg(current->sourceChannel());
            holdAtHeardPosition(current, longForm ? kLongFormRewind : 0.0, {});
            setIdle(true, true, false, false);
        }
        else
        {
            // Pausing from here on, whichever of them is current when the
            // fade ends (a crossfade may hand over during it). A current
            // stream with no channel yet has no fade to wait for, and is
            // not pausing.
            setPausingAll(true);
            pauseWithFade(current, false);
        }
    }
    else
    {
        if (BASS_Mixer_ChannelFlags(current->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
            LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
        output->pause();
    }
    notifyStateObserver(false);
}

bool AudioPlayer::playPause()
{
    if (!currentStream()) return false;
    const bool wasPaused = m_paused.load();
    if (wasPaused)
        play();
    else
        pause(false);
    return wasPaused;
}

void AudioPlayer::stop()
{
    const auto started = Clock::now();
    VLOG(LogLevel::Info, "BASS: Stop.");
    m_playQueue->clear();

    if (const StreamPtr next = nextStream()) removeStream(next, "", false, false, nullptr);
    StreamPtr current;
    if (!m_paused.load())
    {
        current = currentStream();
        if (current) removeStream(current, "", false, true, nullptr); // fades out over 150 ms, then killed
    }

    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->isVirtual())
    {
        output->stop(false, false);
        m_mixer->flushAndPause();
    }
    if (current && current->isLooping()) current->setLooping(false);

    std::vector<StreamPtr> streams;
    {
        LockGuard lock(m_streams.mutex);
        streams = m_streams.takeAll();
    }
    for (const StreamPtr& stream : streams)
    {
        if (stream == current)
        {
            VLOG(LogLevel::Debug, "BASS: Ignoring current stream %s", stream->identifier());
            continue;
        }
        // Dying first: a stream still opening finishes without a channel in
        // the mix, instead of one nobody closes.
        stream->setDying(true);
        getRidOfStream(stream);
    }

    m_paused = false;
    m_interrupted = false;
    m_resumeAfterInterruption = false;
    playSilence(false);
    notifyStateObserver(false);
    // No player lock is held here: the visualiser takes only its own.
    VisualizerHost::Get()->reset();

    // With a stream still fading, the end of its fade idles the output.
    if (!current && m_dying.empty()) setIdle(true, true, false, true);
    VLOG(LogLevel::Debug, "BASS: Stopped in %d ms.", elapsedMs(started));
}

void AudioPlayer::seekTime(int ms)
{
    const uint64_t generation = ++m_seekGeneration;
    ThreadPool::Get()->pool().submit([this, ms, generation] { actuallySeekTime(ms, true, generation); });
}

void AudioPlayer::actuallySeekTime(int ms, bool stopRenderer, uint64_t generation)
{
    LockGuard seeks(m_seekMutex);
    // The last seek asked wins: an earlier one still queued does nothing.
    if (generation != 0 && generation != m_seekGeneration.load()) return;

    bool moved = false;
    StreamPtr current;
    const std::shared_ptr<AudioRenderer> output = renderer();
    if (stopRenderer) output->stop(true, false);
    {
        // One step for the mix: the seek, the flush of what the mix and the
        // device held of the old place, and the join after it. A mixing pass
        // between them would play the target's first block and the flush
        // drop it, or take the end of a track sought to its end on into the
        // next item before the join is planned again.
        LockGuard lock(m_streams.mutex);
        current = currentStreamLocked();
        if (current)
        {
            const int64_t target = TransitionPlan::ClampSeekMs(ms, current->duration());
            const double seconds = static_cast<double>(target) / 1000.0;
            const std::vector<StreamPtr> streams = m_streams.copy();
            const auto at = std::find(streams.begin(), streams.end(), current);
            // A stream the mix has played out (its last frames still to be
            // heard) plays again from the target, and the stream after it
            // waits for it (paused in the mix: no pass takes it meanwhile).
            const bool playedOut = current->endTaken();
            if (playedOut) recallFollowerLocked(current);
            m_mixer->whileNotPulling([&] {
                // The streams before the current one that sound (the outgoing
                // side of a crossfade that has handed over) go on from what
                // is heard of them: the flush drops what the device held.
                std::vector<std::pair<StreamPtr, double>> outgoing;
                for (auto it = streams.begin(); it != at; ++it)
                    if ((*it)->channel() != 0 && (*it)->hasDelivered() && !inputPaused((*it)->channel()))
                        outgoing.emplace_back(*it, output->position(*it));
                if (!current->seekTime(seconds)) return;
                // (Its open has long ended: no lock of the stream's is taken
                // inside the step for the mix.)
                if (playedOut && !m_paused.load() &&
                    BASS_Mixer_ChannelFlags(current->channel(), 0, BASS_MIXER_PAUSE) == static_cast<DWORD>(-1))
                    LogBassError("BASS_Mixer_ChannelFlags(current->channel(), 0, BASS_MIXER_PAUSE)");
                moved = true;
                m_mixer->flush();
                for (const StreamPtr& other : streams)
                    if (other != current) other->resetMixerOffsets(0);
                for (const auto& [stream, heard] : outgoing)
                    if (stream->seekTime(heard)) stream->resetMixerOffsets(heard);
                current->resetMixerOffsets(seconds);
                scheduleNextStream(current, true);
            });
        }
    }
    if (moved) notifyStateObserver(false);
    // A renderer that fills its own buffer while stopped (JACK) may have
    // pulled the old place between its stop and the seek: that goes too.
    if (stopRenderer && moved) output->stop(true, false);
    if (stopRenderer) output->resume();
}

void AudioPlayer::seekRelative(int ms)
{
    const StreamPtr current = currentStream();
    if (!current) return;
    const int64_t target = TransitionPlan::ClampSeekMs(
        TransitionPlan::RelativeSeekMs(ms, renderer()->position(current)), current->duration());
    seekTime(static_cast<int>(std::min<int64_t>(target, std::numeric_limits<int>::max())));
}

void AudioPlayer::setLooping(bool looping)
{
    const StreamPtr current = currentStream();
    if (!current) return;
    VLOG(LogLevel::Debug, "BASS: Set looping to %d.", static_cast<int>(looping));
    current->setLooping(looping);
    scheduleNextStream(current);
}

void AudioPlayer::setRate(float rate)
{
    if (!(rate > 0.0f) || !std::isfinite(rate))
    {
        VLOG(LogLevel::Warning, "BASS: Refusing rate %.2f.", rate);
        return;
    }
    // A rate the tempo stage refuses would be stored and reported while the
    // audio plays on at the old one: the nearest it runs is applied instead.
    if (rate < kSlowestRate || rate > kFastestRate)
    {
        const float applied = std::clamp(rate, kSlowestRate, kFastestRate);
        VLOG(LogLevel::Warning, "BASS: Rate %.2f is out of reach, applying %.2f.", rate, applied);
        rate = applied;
    }
    m_settings->rate = rate;
    if (const StreamPtr current = currentStream())
    {
        current->setRate(rate);
        scheduleNextStream(current);
    }
    if (const StreamPtr next = nextStream()) next->setRate(rate);
}

void AudioPlayer::setVolume(float volume)
{
    if (!std::isfinite(volume))
    {
        VLOG(LogLevel::Warning, "BASS: Ignoring volume %f.", volume);
        return;
    }
    m_mixer->setVolume(std::clamp(volume, 0.0f, 100.0f));
}

float AudioPlayer::volume() { return m_mixer->volume(); }

void AudioPlayer::slideVolume(float volume, int ms) { m_mixer->slideVolume(volume, ms); }

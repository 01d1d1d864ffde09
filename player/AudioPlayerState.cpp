// The player's state: the snapshot of the audible stream, its state text,
// the kicks of the state thread and what each report triggers.
#include "AudioDeviceManager.h"
#include "AudioPlayer.h"
#include "AudioRenderer.h"
#include "CachingAudioStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "PlayQueue.h"

std::string AudioPlayer::playState(const StreamPtr& stream)
{
    if (stream->isErrored()) return "error";
    if (stream->isPausing() || m_interrupted.load()) return "paused";
    if (stream->isBuffering()) return "buffering";
    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->isVirtual()) return output->state();
    if (m_deviceManager->isVirtual()) return "paused";
    const DWORD mixerState = m_mixer->getState();
    if (m_output.playingSilence.load() || mixerState == BASS_ACTIVE_PAUSED_DEVICE) return "paused";
    if (mixerState == BASS_ACTIVE_STOPPED || mixerState == BASS_ACTIVE_PAUSED)
    {
        // Not paused by the host: the output is on its way up (the first
        // item of an output starting from idle), nothing is heard yet.
        return m_paused.load() ? "paused" : "buffering";
    }
    return "playing";
}

void AudioPlayer::state(std::string& identifier, std::string& state, double& position, double& duration,
                        double& volume, double& buffered, double& rate, bool& dynamicBoost, bool& silenceCompression,
                        bool& transcoding, std::string& container, std::string& codec, int& bitrate, bool& looping)
{
    volume = this->volume();
    if (const StreamPtr current = currentStream())
    {
        // The current stream is the one heard (a stream the mix has played
        // out stays current until its last frame is heard).
        state = playState(current);
        const StreamPtr& heard = current;
        identifier = heard->identifier();
        position = renderer()->position(heard);
        duration = heard->duration();
        rate = heard->rate();
        dynamicBoost = heard->dynamicBoost();
        silenceCompression = heard->silenceCompression();
        buffered = heard->buffered();
        transcoding = heard->transcoding();
        container = heard->container();
        codec = heard->codec();
        bitrate = heard->bitrate();
        looping = heard->isLooping();

        // Once the current stream is fully cached the next one opens, while
        // the current one still plays.
        const StreamPtr next = nextStream();
        if (next && !current->hasBufferedNext() && current->isCachingCompleted() && current->setBufferedNext())
        {
            VLOG(LogLevel::Info, "BASS: Pre-caching next stream %s (buffer is %.1f%%, caching complete: %d)",
                 next->identifier(), buffered, static_cast<int>(current->isCachingCompleted()));
            asyncOpenStream(next, true);
        }
    }
    else
    {
        state = "stopped";
        position = -1.0;
        duration = 0;
        buffered = 0;
        rate = 0;
        dynamicBoost = false;
        silenceCompression = false;
        transcoding = false;
        container.clear();
        codec.clear();
        bitrate = 0;
        setIdle(true, true, false, true);
    }
    suspendQuiescentDevice();
}

std::string AudioPlayer::state()
{
    const StreamPtr current = currentStream();
    return current ? playState(current) : "stopped";
}

void AudioPlayer::takeSnapshot(StateSnapshot& s)
{
    state(s.identifier, s.state, s.position, s.duration, s.volume, s.buffered, s.rate, s.dynamicBoost,
          s.silenceCompression, s.transcoding, s.container, s.codec, s.bitrate, s.looping);
}

void AudioPlayer::setStateChangeCallback(StateChangeCallback callback, void* context)
{
    m_reporter.setCallback(callback, context);
    // Forced: the host's first report follows at once also when the state
    // thread is busy (a plain kick is lost then, and an unchanged state would
    // wait for the longest interval).
    if (callback) notifyStateObserver(true);
}

void AudioPlayer::setStateChangeMaxInterval(int seconds) { m_reporter.setMaxInterval(seconds); }

void AudioPlayer::enableStateChanges()
{
    m_reporter.enable();
    notifyStateObserver(true);
}

void AudioPlayer::disableStateChanges() { m_reporter.disable(); }

void AudioPlayer::notifyStateObserver(bool force) { m_reporter.kick(force); }

void AudioPlayer::notifyStateObserver(const StateSnapshot& report)
{
    m_reporter.deliver(report);
    if (const StreamPtr current = currentStream())
        m_playQueue->setCurrentItem(report.identifier, current->mediaItem()->source);
}

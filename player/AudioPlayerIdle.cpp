// The player's idle machine and output recovery: taking the output down when
// nothing is meant to sound and bringing it back, suspending the device after
// a long quiet spell, silence, device resets and device failure.
#include <bassmix.h>

#include <chrono>

#include "AudioDeviceManager.h"
#include "AudioPlayer.h"
#include "AudioRenderer.h"
#include "AudioSession.h"
#include "CachingAudioStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "ThreadPool.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kIdleDelay{3};
// The quiet spell (whole seconds) after which the device is suspended.
constexpr int64_t kQuiescentSeconds = 10;
constexpr int kStartAttempts = 2;
} // namespace

// ---- The idle gate -------------------------------------------------------------

bool AudioPlayer::setIdle(bool idle, bool restoreVolume, bool evenWhilePlayingSilence, bool afterDelay)
{
    {
        UniqueLock lock(m_output.idleMutex);
        if (m_output.idle.load() == idle) return true;
        if (idle && m_output.playingSilence.load() && !evenWhilePlayingSilence) return true;
        m_output.idle = idle;

        if (idle)
        {
            // One request at a time counts: the latest. The idle entry goes
            // down 3 s after it (or at once), whatever came before.
            ++m_output.idleGeneration;
            m_output.idleRequestedAt = Clock::now();
            m_output.idleAfterDelay = afterDelay;
            if (m_output.enteringIdle)
            {
                m_output.idleCondition.notify_all();
            }
            else
            {
                m_output.enteringIdle = true;
                ThreadPool::Get()->pool().submit([this] { enterIdle(); });
            }
            return true;
        }

        m_output.idleCondition.notify_all(); // a waiting idle entry gives up
        if (!leaveIdle(restoreVolume)) return false;
    }
    if (const StreamPtr current = currentStream()) scheduleNextStream(current);
    // The output may have come back on another device (the chosen one
    // failed): the host hears of the device in use.
    notifyAudioDeviceChangeObserver();
    return true;
}

void AudioPlayer::enterIdle()
{
    UniqueLock lock(m_output.idleMutex);
    for (;;)
    {
        if (!m_output.idle.load()) break; // left idle meanwhile
        const uint64_t generation = m_output.idleGeneration;
        const bool afterDelay = m_output.idleAfterDelay;
        const Clock::time_point due = m_output.idleRequestedAt + (afterDelay ? kIdleDelay : Clock::duration::zero());
        if (Clock::now() < due)
        {
            lock.waitUntil(m_output.idleCondition, due, [&]() NO_THREAD_SAFETY_ANALYSIS {
                return !m_output.idle.load() || m_output.idleGeneration != generation;
            });
            continue;
        }

        VLOG(LogLevel::Info, "BASS: Pausing audio output (after delay: %d)", static_cast<int>(afterDelay));
        pauseOutput();
        break;
    }
    m_output.enteringIdle = false;
}

void AudioPlayer::pauseOutput()
{
    m_mixer->flushAndPause();
    renderer()->pause();
    if (m_settings->exclusiveMode.load())
        m_deviceManager->stopHardware();
    else
        m_deviceManager->pauseHardware();
    m_output.quiescentSince = Clock::now();
    m_output.quiescent = true;
    // A device just opened again is awake: its quiet spell starts now.
    m_output.suspended = false;
    if (m_output.inBackground.load()) suspend();
}

bool AudioPlayer::leaveIdle(bool restoreVolume)
{
    if (!SetAudioSessionActive(true))
    {
        VLOG(LogLevel::Warning, "BASS: Can't activate audio session.");
        m_output.idle = true;
        return false;
    }

    const bool soft = m_settings->sourceMatchingMode.load() == DeviceSourceMatching::Off;
    if (m_output.deviceLost.exchange(false))
    {
        // The device died: the output is rebuilt from its device up.
        VLOG(LogLevel::Info, "BASS: Rebuilding the output after the device failed.");
        resetDevice(false, true);
    }
    else if (m_deviceManager->isVirtual())
    {
        resetDevice(false, false);
    }
    else if (m_settings->exclusiveMode.load() && m_output.quiescent.load())
    {
        resetDevice(false, true);
    }
    else if (!initialize(false) && m_output.quiescent.load())
    {
        resetDevice(soft, false);
    }

    VLOG(LogLevel::Info, "BASS: Resuming audio output (started: %d)", static_cast<int>(BASS_IsStarted()));
    m_deviceManager->startHardware();

    bool outputLost = false;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        const DWORD started = BASS_IsStarted();
        // An output the engine paused itself (or one not started) is started
        // first; only one that will not start, or was lost, is rebuilt.
        if (started != BASS_STARTED_RUNNING && !BASS_Start())
        {
            VLOG(LogLevel::Error, "BASS: Error resuming, restarting entire system.");
            resetDevice(false, true);
            if (started == BASS_STARTED_LOST) outputLost = true;
        }
        if (m_mixer->start())
        {
            // The restart dropped what the device held: from here it holds
            // silence until a stream is heard.
            m_output.mixSilent = true;
            if (!m_paused.load()) renderer()->resume();
            if (BASS_IsStarted() != 0) break;
        }
    }

    if (restoreVolume) setVolume(volume());
    SetAudioSessionActive(true);
    if (outputLost && BASS_IsStarted() != 0)
    {
        VLOG(LogLevel::Info, "BASS: Recovered from interrupted session; re-asserting Now Playing.");
        m_interrupted = false;
        notifyStateObserver(true);
    }
    m_output.quiescent = false;
    m_output.suspended = false;
    return true;
}

void AudioPlayer::leaveIdleSlightly(bool evenWhileOpening)
{
    if (!evenWhileOpening)
    {
        LockGuard lock(m_streams.mutex);
        for (const StreamPtr& stream : m_streams.copy())
            if (stream->isOpening()) return;
    }
    if (!SetAudioSessionActive(true)) return;
    const bool soft = m_settings->sourceMatchingMode.load() == DeviceSourceMatching::Off;
    if (m_deviceManager->isVirtual())
        resetDevice(false, false);
    else if (!initialize(false) && m_output.quiescent.load())
        resetDevice(soft, false);
    else
        VLOG(LogLevel::Debug, "BASS: No need to reset device (quiescent: %d, suspended: %d).",
             static_cast<int>(m_output.quiescent.load()), static_cast<int>(m_output.suspended.load()));
    BASS_Start();
    m_mixer->startAndStop();
    BASS_Pause();
    SetAudioSessionActive(true);
}

bool AudioPlayer::suspend()
{
    VLOG(LogLevel::Info, "BASS: Suspending player.");
    BASS_Pause();
    return SetAudioSessionActive(false);
}

void AudioPlayer::suspendQuiescentDevice()
{
    if (!m_output.quiescent.load() || m_output.suspended.load()) return;
    // Under the idle lock: a play that leaves idle meanwhile wins.
    LockGuard idle(m_output.idleMutex);
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_output.quiescentSince).count();
    if (quiet <= kQuiescentSeconds || !m_output.quiescent.load() || m_output.suspended.load()) return;
    LockGuard lock(m_streams.mutex);
    for (const StreamPtr& stream : m_streams.copy())
        if (stream->isOpening()) return; // a stream whose open has not begun does not count
    VLOG(LogLevel::Debug, "BASS: Suspending quiescent device.");
    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->isVirtual())
        output->suspendDevice();
    else
        m_mixer->suspendDevice(0, 0, false, false, true);
    m_output.suspended = true;
}

// ---- Silence ---------------------------------------------------------------------

void AudioPlayer::playSilence(bool silence)
{
    if (silence) initialize(false);
    bool changed = false;
    {
        LockGuard lock(m_output.silenceMutex);
        if (silence != m_output.playingSilence.load())
        {
            m_output.playingSilence = silence;
            VLOG(LogLevel::Debug, "BASS: %s silence.", silence ? "Playing" : "Stopping");
            m_mixer->playSilence(silence);
            setIdle(silence ? false : m_paused.load(), true, false, true);
            changed = true;
        }
    }
    if (changed)
        if (const StreamPtr current = currentStream()) scheduleNextStream(current);
}

// ---- Device ----------------------------------------------------------------------

void AudioPlayer::resetDevice(bool soft, bool force)
{
    const bool initialized = m_initialized.load();
    VLOG(LogLevel::Debug, "BASS: Resetting device (soft: %d, force: %d, initialized: %d).", static_cast<int>(soft),
         static_cast<int>(force), static_cast<int>(initialized));
    if (!initialized) return;
    reconfigureMixer(force, soft);
    if (const StreamPtr current = currentStream()) scheduleNextStream(current);
    // After a stop or a pause the mix stays down: only an output that is
    // meant to sound starts.
    if (!m_output.idle.load() && !m_paused.load()) m_mixer->start();
}

void AudioPlayer::reconfigureMixer(bool force, bool soft)
{
    std::vector<StreamPtr> dying;
    {
        LockGuard lock(m_reconfigureMutex);
        auto [rate, channels] = getCurrentStreamSampleRateAndChannels();
        const std::shared_ptr<AudioRenderer> output = renderer();
        output->adjustSampleRateAndChannels(rate, channels);
        const bool decodeOnly = m_deviceManager->isMixerDecodeOnly() || output->isVirtual();
        m_mixer->resetDevice(rate, channels, soft, decodeOnly, force);
        output->setMixer(m_mixer->getStream());
        dying = m_dying.takeAll();
    }
    VLOG(LogLevel::Debug, "BASS: We have %d dying streams which we're going to kill immediately.",
         static_cast<int>(dying.size()));
    for (const StreamPtr& stream : dying) getRidOfStream(stream);
    // A pause fade that ran on the mixer stream just rebuilt never ends:
    // the paused streams stay paused.
    if (m_paused.load()) pauseSoundingInputs();
}

std::pair<int, int> AudioPlayer::getCurrentStreamSampleRateAndChannels()
{
    int rate = 44100;
    int channels = 2;
    StreamPtr current;
    {
        // A stream the mix has taken to its end stays current until its last
        // frame is heard, but the mix plays the one after it: the output
        // takes that one's format.
        LockGuard lock(m_streams.mutex);
        current = currentStreamLocked();
        while (current && current->endTaken())
            if (const StreamPtr next = m_streams.after(current))
                current = next;
            else
                break;
    }
    if (current)
    {
        if (const std::shared_ptr<MediaPart> part = current->selectMediaPart())
        {
            if (part->sampleRate > 0) rate = part->sampleRate;
            if (part->channels > 0) channels = part->channels;
        }
    }
    return {rate, channels};
}

void CALLBACK AudioPlayer::OnDeviceFailure(HSYNC, DWORD, DWORD, void* user)
{
    auto* player = static_cast<AudioPlayer*>(user);
    VLOG(LogLevel::Error, "BASS: Device died a painful death.");
    // Only stores: the next request to leave idle rebuilds the output.
    player->m_output.deviceLost = true;
    player->m_output.idle = true;
}

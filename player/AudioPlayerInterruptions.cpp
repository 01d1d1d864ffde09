// The player's audio interruptions as the host reports them: a call or
// another application takes the output (playback pauses and, when the host
// says so, resumes afterwards, retried for a while), or only lowers it for a
// moment (the output volume ducks and comes back).
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "AudioPlayer.h"
#include "Logger.h"
#include "ThreadPool.h"

namespace
{
// The wait before each resume retry, by attempt.
constexpr std::array<int, 5> kResumeRetryBackoff{50, 150, 400, 900, 1500};
// A duck lowers the output to at most this volume (percent) and slides
// there and back over this long.
constexpr float kDuckVolume = 50.0f;
constexpr int kDuckSlideMs = 200;
} // namespace

void AudioPlayer::onInterruption(bool began, bool shouldResume, bool duckOnly)
{
    VLOG(LogLevel::Debug, "BASS: Audio interruption %s%s (%s).", began ? "started" : "ended",
         !began && shouldResume ? ", should resume" : "", m_output.idle.load() ? "idle" : "playing");

    if (duckOnly)
    {
        // The host's volume stays as it is: only the output slides.
        const float volume = this->volume();
        slideVolume(began ? std::min(kDuckVolume, volume) : volume, kDuckSlideMs);
        return;
    }

    LockGuard lock(m_playStateMutex);
    // Nothing queued: there is no playback to pause or to resume, and an
    // interruption left pending would report the next queue as paused.
    if (!currentStream())
    {
        VLOG(LogLevel::Debug, "BASS: Nothing is queued, ignoring the interruption.");
        return;
    }
    const bool wasPlaying = !m_output.idle.load() && !m_paused.load();
    if (began == m_interrupted.load()) return; // a repeated report changes nothing
    m_interrupted = began;

    if (m_output.playingSilence.load()) setIdle(began, true, true, true);
    if (began)
    {
        pause(false);
        m_resumeAfterInterruption = wasPlaying;
    }
    else if (shouldResume && m_resumeAfterInterruption.load() && !play())
    {
        retryResumeAfterInterruption(0);
    }
}

void AudioPlayer::retryResumeAfterInterruption(unsigned attempt)
{
    if (attempt >= kResumeRetryBackoff.size())
    {
        VLOG(LogLevel::Warning, "BASS: Gave up reactivating the audio session after an interruption.");
        return;
    }
    ThreadPool::Get()->pool().submit([this, attempt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kResumeRetryBackoff[attempt]));
        LockGuard lock(m_playStateMutex);
        // Resumed or stopped meanwhile.
        if (m_interrupted.load() || m_paused.load()) return;
        {
            LockGuard idle(m_output.idleMutex);
            if (!m_output.idle.load()) return;
        }
        VLOG(LogLevel::Info, "BASS: Retrying post-interruption resume (attempt %d).", static_cast<int>(attempt) + 2);
        if (!play()) retryResumeAfterInterruption(attempt + 1);
    });
}

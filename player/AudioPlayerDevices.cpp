// The player's output device and route: the device list, the host's choice
// of device and the report of the device in use, exclusive mode, the
// default-device notice, the route switch between renderers (to JACK and
// back) and the application's background and foreground hooks. A device or
// route change keeps the idle machine's state: an output that is down stays
// down on the new device.
#include <bass.h>

#include "AudioDeviceManager.h"
#include "AudioPlayer.h"
#include "AudioRenderer.h"
#include "AudioRendererFactory.h"
#include "CachingAudioStream.h"
#include "Logger.h"
#include "Mixer.h"

namespace
{
// BASS's device entry that stands for the system default (the default
// device itself is one of the entries after it).
constexpr int kSystemDefaultEntry = 1;
constexpr int kNoSoundDevice = 0;
} // namespace

// ---- The device list and the choice of device ----------------------------------

std::vector<std::shared_ptr<AudioDevice>> AudioPlayer::getAudioDevices() { return m_deviceManager->getDevices(); }

void AudioPlayer::setAudioDevice(const std::string& uuid)
{
    std::string old;
    m_settings->getAudioDevice(old);
    VLOG(LogLevel::Debug, "BASS: Setting audio interface: %s -> %s.", old, uuid);
    if (old != uuid)
    {
        m_settings->setAudioDevice(uuid);
        resetOutputDevice(false, true);
    }
    notifyAudioDeviceChangeObserver();
}

void AudioPlayer::setAudioDeviceChangeCallback(AudioDeviceChangeCallback callback, void* context)
{
    m_deviceReport.setCallback(callback, context);
    notifyAudioDeviceChangeObserver();
}

void AudioPlayer::notifyAudioDeviceChangeObserver()
{
    if (!m_deviceReport.hasCallback()) return;
    m_deviceReport.report(deviceNameInUse());
}

std::string AudioPlayer::deviceNameInUse()
{
    // A renderer that pulls the mix itself is the device.
    const std::shared_ptr<AudioRenderer> output = renderer();
    if (output->isVirtual()) return output->name();

    // What the output was opened on; before that (or while the mix waits on
    // the no-sound device, or the device is torn down after a quiet spell)
    // what it will be opened on: the chosen device, else BASS's default.
    int device = -1;
    if (m_initialized.load() && !m_output.suspended.load()) device = m_deviceManager->openedDevice();
    if (device == kNoSoundDevice) device = -1;
    if (device < 0)
    {
        std::string uuid;
        m_settings->getAudioDevice(uuid);
        if (!uuid.empty()) device = m_deviceManager->findDeviceByUuid(uuid);
    }
    // BASS's default (asked for as -1) is named by the system's default
    // device itself, else by BASS's entry that follows it.
    if (device < 0)
    {
        const int fallback = m_deviceManager->getDefaultOutputDevice();
        device = fallback >= 0 ? fallback : kSystemDefaultEntry;
    }
    BASS_DEVICEINFO info{};
    if (!BASS_GetDeviceInfo(static_cast<DWORD>(device), &info) || !info.name) return {};
    return info.name;
}

void AudioPlayer::setAudioExclusiveMode(bool on)
{
    const bool was = m_settings->exclusiveMode.exchange(on);
    if (was == on || !m_deviceManager->isMixerDecodeOnly()) return;
    VLOG(LogLevel::Debug, "BASS: Exclusive mode %s, reinitializing.", on ? "enabled" : "disabled");
    m_deviceManager->stopHardware();
    resetOutputDevice(false, true);
}

void AudioPlayer::resetOutputDevice(bool soft, bool force)
{
    LockGuard idle(m_output.idleMutex);
    resetDevice(soft, force);
    // Rebuilt while the output is down: it goes back down on the new device.
    if (m_initialized.load() && m_output.idle.load() && m_output.quiescent.load()) pauseOutput();
}

void AudioPlayer::OnDefaultAudioDeviceChanged(void* user)
{
    auto* player = static_cast<AudioPlayer*>(user);
    VLOG(LogLevel::Debug, "BASS: Default audio device changed.");
    player->m_deviceManager->printDevice(static_cast<unsigned>(player->m_deviceManager->getDefaultOutputDevice()));
    std::string uuid;
    player->m_settings->getAudioDevice(uuid);
    if (!uuid.empty()) return;
    if (player->m_settings->sourceMatchingMode.load() != DeviceSourceMatching::Off)
        player->resetOutputDevice(false, false);
    player->notifyAudioDeviceChangeObserver();
}

// ---- Routes ----------------------------------------------------------------------

void AudioPlayer::setAudioRoute(const std::string& identifier, const std::string& name,
                                const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    onAudioRouteChanged(identifier, name, connections);
}

void AudioPlayer::OnAudioRouteChanged(void* user, const std::string& identifier, const std::string& name)
{
    static_cast<AudioPlayer*>(user)->onAudioRouteChanged(identifier, name, {});
}

void AudioPlayer::onAudioRouteChanged(const std::string& identifier, const std::string& name,
                                      const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    LockGuard lock(m_route.mutex);
    VLOG(LogLevel::Debug, "BASS: Audio route changed to %s (%s).", identifier, name);
    if (PlayerRoute::NeedsSwitch(m_route.lastIdentifier, m_route.lastName, identifier, name))
        switchRenderer(name, connections);
    m_route.lastIdentifier = identifier;
    m_route.lastName = name;
}

void AudioPlayer::switchRenderer(const std::string& routeName,
                                 const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    const StreamPtr current = currentStream();
    const std::shared_ptr<AudioRenderer> old = renderer();
    const double position = current ? old->position(current) : -1.0;
    const std::string oldName = old->name();
    old->stop(false, true);
    m_renderer.store(CreateAudioRenderer(this, routeName, connections));
    const std::shared_ptr<AudioRenderer> now = renderer();
    VLOG(LogLevel::Debug,
         "BASS: Switching to audio renderer %s for route %s (current renderer: %s) at position %.1f sec.", now->name(),
         routeName, oldName, position);

    if (!m_initialized.load())
    {
        // Before the first pipeline (the constructor's switch to JACK):
        // initialize builds the mix for the new renderer; building one here
        // as well would leave the first one behind.
        now->setMixer(m_mixer->getStream());
        return;
    }

    // The idle machine holds still while the mix moves to the new renderer.
    LockGuard idle(m_output.idleMutex);
    reconfigureMixer(true, false);
    const bool playsOn = !m_paused.load() && !m_output.idle.load();
    // The new renderer pulls the mix as soon as it has it, from where the
    // mix had taken the track to: the seek back to what was heard drops
    // that from the renderer too when the output plays on.
    if (position >= 0) actuallySeekTime(static_cast<int>(position * 1000), playsOn);
    if (playsOn)
        leaveIdle(true);
    else if (m_output.idle.load() && m_output.quiescent.load())
        pauseOutput(); // the output was down: it stays down on the new renderer
}

// ---- Application hooks -------------------------------------------------------------

void AudioPlayer::onApplicationSuspended()
{
    VLOG(LogLevel::Debug, "BASS: Application going into background.");
    m_output.inBackground = true;
    if (m_output.idle.load() && !renderer()->isVirtual()) suspend();
}

void AudioPlayer::onApplicationResumed()
{
    VLOG(LogLevel::Debug, "BASS: Application returning to foreground.");
    m_output.inBackground = false;
}

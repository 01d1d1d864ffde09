/*
 * Runs the BASS mixer stream that the track streams are plugged into, with its volume, preamp and
 * equalizer. initializeAudioPipeline builds it, either played by BASS itself or decode-only, in
 * which case the device manager's hardware side pulls the mix and the volume is an effect instead
 * of a channel attribute. For a device or format change, suspendDevice unplugs and remembers the
 * inputs and frees the mixer, and resumeDevice builds a new one and plugs them back; inputs and
 * syncs that arrive in between are queued. m_mutex guards that bookkeeping and is taken again by
 * nested calls on the same thread, so it has to be recursive.
 */
#include "Mixer.h"

#include <bass_fx.h>
#include <bassmix.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <fmt/printf.h>

#include "AudioDeviceManager.h"
#include "AudioProcessValues.h"
#include "BassHandles.h"
#include "CachingAudioStream.h"
#include "GaplessStream.h"
#include "Logger.h"
#include "Settings.h"
#include "SilentStream.h"

namespace
{
constexpr DWORD kMixerBufferMs = 200;
// BASS applies effects of higher priority first, so the volume comes before the preamp and the
// preamp before the equalizer.
constexpr int kVolumeFxPriority = 5;
constexpr int kPreampPriority = 2;
constexpr int kEqualizerPriority = 1;
constexpr float kEqualizerQ = 1.41f;
constexpr DWORD kQueryFailed = 0xFFFFFFFF;

// A gain that is not a number counts as no gain: it must never reach the mix.
float finiteGain(float db) { return std::isfinite(db) ? db : 0.0f; }

// Holds a stream's pull lock (BASS_ChannelLock): no mixing pass of it runs
// meanwhile. Holds nothing when the lock could not be taken.
class ChannelPullLock
{
public:
    // Keeps the handle only when the lock was really taken, so that the destructor never gives
    // back a lock it does not hold.
    explicit ChannelPullLock(DWORD channel) : m_channel(channel != 0 && BASS_ChannelLock(channel, TRUE) ? channel : 0)
    {
    }
    ~ChannelPullLock()
    {
        if (m_channel != 0) BASS_ChannelLock(m_channel, FALSE);
    }
    ChannelPullLock(const ChannelPullLock&) = delete;
    ChannelPullLock& operator=(const ChannelPullLock&) = delete;
    bool held() const { return m_channel != 0; }

private:
    const DWORD m_channel;
};
} // namespace

// Creates no stream yet: the mixer handle comes from initializeAudioPipeline.
Mixer::Mixer(std::shared_ptr<AudioDeviceManager> deviceManager, std::shared_ptr<Settings> settings,
             SYNCPROC* deviceFailProc, void* deviceFailUser)
    : m_settings(std::move(settings)),
      m_deviceManager(std::move(deviceManager)),
      m_deviceFailProc(deviceFailProc),
      m_deviceFailUser(deviceFailUser)
{
}

Mixer::~Mixer()
{
    // The mixer stream, and the effects on it, are not freed here.
    m_equalizer.release();
    m_preamp.release();
}

// Builds a new mixer stream and gives it its syncs, volume and effects. With soft the device is
// left as it is and latency is not written; otherwise the device is initialised first.
// resumeDevice calls this with m_mutex already held.
void Mixer::initializeAudioPipeline(int sampleRate, int channels, bool soft, int& latency, bool decodeOnly)
{
    if (m_settings->mixdownToStereo.load()) channels = 2;
    std::string uuid;
    m_settings->getAudioDevice(uuid);
    VLOG(LogLevel::Debug, "Mixer: Initializing audio pipeline with sample rate: %d channels:%d soft: %d.", sampleRate,
         channels, static_cast<int>(soft));
    int configuredSampleRate = sampleRate;

    if (soft)
    {
        // A decode-only mix is pulled by the hardware, so it is made at the hardware's rate when
        // that is known, not at the requested one.
        if (m_deviceManager->isMixerDecodeOnly() && m_deviceManager->getHardwareSampleRate() > 0)
            configuredSampleRate = m_deviceManager->getHardwareSampleRate();
    }
    else
    {
        const bool matchSource = m_settings->sourceMatchingMode.load() != DeviceSourceMatching::Off;
        int device = m_deviceManager->findDeviceByUuid(uuid);
        if (decodeOnly && !m_deviceManager->isMixerDecodeOnly()) device = 0; // the no-sound device
        // The mixer is built on whatever device BASS has current, so the
        // result is not needed.
        m_deviceManager->initializeDevice(static_cast<unsigned>(device), sampleRate, channels, latency,
                                          configuredSampleRate, AudioProcessValues::GetPreferredAudioImplementation(),
                                          AudioProcessValues::GetSessionId(), matchSource, false);
    }

    BASS_SetConfig(BASS_CONFIG_MIXER_BUFFER, kMixerBufferMs);

    LockGuard lock(m_mutex);
    // A played mixer must keep running while no input is plugged in, or it would stall. A
    // decode-only one produces data when it is asked to.
    const DWORD flags = BASS_SAMPLE_FLOAT | (decodeOnly ? BASS_STREAM_DECODE : BASS_MIXER_NONSTOP);
    VLOG(LogLevel::Debug, "BASS: Creating a mixer with sample rate %d and %d channels (decode: %d).",
         configuredSampleRate, channels, static_cast<int>(decodeOnly));
    const HSTREAM mixer =
        CheckBass(BASS_Mixer_StreamCreate((DWORD)configuredSampleRate, (DWORD)channels, flags),
                  "m_mixer = BASS_Mixer_StreamCreate((DWORD)configuredSampleRate, (DWORD)channels, flags)");
    // Stored before the steps below, since the silent stream, the volume and the effects take the
    // handle from this field.
    m_mixer.store(mixer);
    // Syncs belong to the stream and vanish with it, so each new mixer needs them again.
    BASS_ChannelSetSync(mixer, BASS_SYNC_STALL, 0, OnMixerUnderflow, nullptr);
    BASS_ChannelSetSync(mixer, BASS_SYNC_DEV_FAIL, 0, m_deviceFailProc, m_deviceFailUser);
    m_decodeOnly.store(decodeOnly);

    // After a suspension the silent input comes back with the other
    // detached inputs; it is made only once.
    const std::shared_ptr<SilentStream> silent = m_silentStream.load();
    if (!silent || silent->stream() == 0) m_silentStream.store(createSilentStream());

    // BASS never plays a decode-only mix, so its volume attribute would not change the samples
    // that are pulled; an effect does. The 0 sends slideVolume to the attribute instead.
    m_volumeFx.store(decodeOnly ? BASS_ChannelSetFX(mixer, BASS_FX_VOLUME, kVolumeFxPriority) : 0);
    // The new stream starts at full volume and without effects, so the stored settings are applied
    // again.
    setVolume(m_volume.load());
    configureEqualizer();
    configurePreamp();
}

// Remembers the volume even when BASS is not started and the slide does nothing; the next pipeline
// then picks it up. slideVolume stores nothing, so a fade does not change the volume the host has
// set.
void Mixer::setVolume(float volume)
{
    slideVolume(volume, 0);
    m_volume.store(volume);
}

// The volume runs from 0 to 100 and becomes 0 to 1 for BASS. Without a started BASS nothing is
// changed.
void Mixer::slideVolume(float volume, int ms)
{
    if (!BASS_IsStarted()) return;
    if (const HFX volumeFx = m_volumeFx.load())
    {
        // The slide starts where the effect is now (a current of -1), which
        // after a fade is not the host's volume: a fade back in rises from
        // the faded level instead of jumping to the stored one.
        BASS_FX_VOLUME_PARAM vol{};
        vol.fTarget = volume / 100.0f;
        vol.fCurrent = -1.0f;
        vol.fTime = static_cast<float>(ms) / 1000.0f;
        // The logarithmic curve, matching BASS_SLIDE_LOG in the other branch.
        vol.lCurve = 1;
        CheckBass(BASS_FXSetParameters(volumeFx, &vol), "BASS_FXSetParameters(m_volumeFx, &vol)");
    }
    else
    {
        CheckBass(BASS_ChannelSlideAttribute(m_mixer.load(), BASS_ATTRIB_VOL | BASS_SLIDE_LOG, volume / 100.0f,
                                             static_cast<DWORD>(ms)),
                  "BASS_ChannelSlideAttribute(m_mixer, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, volume/100.0, ms)");
    }
    VLOG(LogLevel::Debug, "BASS: Sliding volume to %.1f over %d ms.", volume, ms);
}

// A decode-only stream says nothing about audible playback, so the hardware is asked for that mix.
DWORD Mixer::getState()
{
    if (m_startingAndStopping.load()) return BASS_ACTIVE_PAUSED;
    if (m_decodeOnly.load()) return m_deviceManager->isHardwareStarted() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_PAUSED;
    return BASS_ChannelIsActive(m_mixer.load());
}

void Mixer::startAndStop()
{
    // While this is set, getState reports a pause, so nobody takes the short play below for real
    // playback.
    m_startingAndStopping.store(true);
    if (!m_decodeOnly.load())
    {
        CheckBass(BASS_ChannelPlay(m_mixer.load(), TRUE), "BASS_ChannelPlay(m_mixer, TRUE)");
        CheckBass(BASS_ChannelPause(m_mixer.load()), "BASS_ChannelPause(m_mixer)");
    }
    m_startingAndStopping.store(false);
}

QWORD Mixer::getPosition() { return BASS_ChannelGetPosition(m_mixer.load(), BASS_POS_BYTE); }

// Setting a mixer to position 0 drops what it has buffered and restarts its byte count.
void Mixer::flush()
{
    CheckBass(BASS_ChannelSetPosition(m_mixer.load(), 0, BASS_POS_BYTE), "BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE)");
}

// Asks the question and flushes under one pull lock, so no mixing pass can make the answer out of
// date in between. A decode-only mix or a failed lock gives false without asking. The callback
// must not wait for m_mutex, which other methods take before the pull lock.
bool Mixer::flushIfUntouched(const std::function<bool()>& untouched)
{
    if (m_decodeOnly.load()) return false;
    const ChannelPullLock pulls(m_mixer.load());
    if (!pulls.held()) return false;
    const bool flushing = untouched();
    if (flushing) flush();
    return flushing;
}

// Takes m_mutex first and the pull lock second, as playStream does; the opposite order could
// deadlock. The step runs even when there is no mixer to lock.
void Mixer::whileNotPulling(const std::function<void()>& step)
{
    LockGuard lock(m_mutex);
    const ChannelPullLock pulls(m_mixer.load());
    step();
}

void Mixer::flushAndPause()
{
    flush();
    if (!m_decodeOnly.load()) CheckBass(BASS_ChannelPause(m_mixer.load()), "BASS_ChannelPause(m_mixer)");
}

// BASS_ERROR_START means that the device output is stopped, so it is started and the play is tried
// once more. Other errors are final.
bool Mixer::start()
{
    if (m_decodeOnly.load()) return true;
    if (BASS_ChannelPlay(m_mixer.load(), TRUE) == TRUE) return true;
    const int error = BASS_ErrorGetCode();
    VLOG(LogLevel::Error, "BASS: Failed to start mixer, error %d.", error);
    if (error != BASS_ERROR_START) return false;
    CheckBass(BASS_Start(), "BASS_Start()");
    CheckBass(BASS_ChannelPlay(m_mixer.load(), TRUE), "BASS_ChannelPlay(m_mixer, TRUE)");
    // Reads what the last BASS call on this thread left behind, so no other BASS call may be put
    // between the retry and this line.
    return BASS_ErrorGetCode() == BASS_OK;
}

// False covers both a mixer that was not paused and a start that failed.
bool Mixer::startIfPaused() { return getState() == BASS_ACTIVE_PAUSED ? start() : false; }

void Mixer::playSilence(bool play)
{
    // The last argument is the mask, so the pause bit alone changes and the other flags of the
    // input stay.
    if (const std::shared_ptr<SilentStream> silent = m_silentStream.load())
        BASS_Mixer_ChannelFlags(silent->stream(), play ? 0 : BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
}

// Returns true when the input has been queued and the caller has nothing left to do. m_mutex must
// be held. A stream queued twice keeps its place in the list, but the newest flags win.
bool Mixer::deferWhileSuspended(DWORD stream, DWORD flags)
{
    if (!m_suspended) return false;
    // The mixer stream is gone: attaching now would fail and the input would
    // never be heard. It joins the inputs put back on resumption instead.
    if (m_suspendedChannelFlags.find(stream) == m_suspendedChannelFlags.end()) m_suspendedChannels.push_back(stream);
    m_suspendedChannelFlags[stream] = flags;
    VLOG(LogLevel::Debug, "BASS: Device suspended, stream 0x%08lx (flags: %08lx) is added on resumption.",
         static_cast<unsigned long>(stream), static_cast<unsigned long>(flags));
    return true;
}

// The input starts without BASS's short ramp-in, so its first samples are heard at full level.
void Mixer::addStream(DWORD stream, bool paused)
{
    LockGuard lock(m_mutex);
    const DWORD flags = m_settings->mixdownToStereo.load() ? BASS_MIXER_DOWNMIX : 0;
    const DWORD inputFlags = flags | (paused ? BASS_MIXER_PAUSE : (DWORD)0) | BASS_MIXER_NORAMPIN;
    if (deferWhileSuspended(stream, inputFlags)) return;
    CheckBass(BASS_Mixer_StreamAddChannel(m_mixer.load(), stream, inputFlags),
              "BASS_Mixer_StreamAddChannel(m_mixer, stream, flags | (paused ? BASS_MIXER_PAUSE : (DWORD)0) | "
              "BASS_MIXER_NORAMPIN)");
}

// A mixer sync needs an input that is plugged in. For one that waits for the resumption the
// request is kept and set by resumeDevice after the input is back.
void Mixer::setChannelSync(DWORD stream, DWORD type, QWORD param, SYNCPROC* syncProc, void* user)
{
    LockGuard lock(m_mutex);
    if (m_suspended && m_suspendedChannelFlags.count(stream))
    {
        m_pendingSyncs.push_back({stream, type, param, syncProc, user});
        return;
    }
    CheckBass(BASS_Mixer_ChannelSetSync(stream, type, param, syncProc, user),
              "BASS_Mixer_ChannelSetSync(stream, type, param, syncProc, user)");
}

// The delay is in seconds, and so is what taken returns: a delay of 3.0 with 0.2 already used up
// plugs the stream 2.8 s into the coming mix. Without taken the delay is used as given and no pull
// lock is held.
void Mixer::playStream(const std::shared_ptr<CachingAudioStream>& stream, bool paused, double delay,
                       const std::function<double()>& taken)
{
    LockGuard lock(m_mutex);
    const HSTREAM mixer = m_mixer.load();
    // The delay counts from the next mixing pass: what a pass took after
    // the delay was reckoned comes off it, with no pass running from that
    // reading to the plug.
    const ChannelPullLock pulls(taken ? mixer : 0);
    if (pulls.held())
    {
        const double since = taken();
        // A reading that is negative or not finite is ignored, and the delay never drops below
        // zero.
        if (since > 0 && std::isfinite(since)) delay = std::max(0.0, delay - since);
    }
    // Counted in bytes of the mix, not of the input: 2.8 s at 44100 Hz, stereo and float, are
    // 987840 bytes.
    const QWORD delayInBytes = delay > 0 ? BASS_ChannelSeconds2Bytes(mixer, delay) : 0;
    const DWORD flags = paused ? BASS_MIXER_PAUSE : 0;
    const DWORD extraFlags = m_settings->mixdownToStereo.load() ? BASS_MIXER_DOWNMIX : 0;
    VLOG(LogLevel::Debug, "BASS: Processing stream %s (pause: %d, delay: %.1f sec).", stream->identifier(),
         static_cast<int>(paused), delay);
    const DWORD channel = stream->channel();
    if (deferWhileSuspended(channel, flags | extraFlags)) return;
    // Adding a channel that is already plugged into a mixer fails, hence the removal first.
    BASS_Mixer_ChannelRemove(channel); // it may or may not be plugged in
    CheckBass(BASS_Mixer_StreamAddChannelEx(mixer, channel, flags | extraFlags, delayInBytes, 0),
              "BASS_Mixer_StreamAddChannelEx(m_mixer, stream->channel(), flags | extraFlags, delayInBytes, 0)");
}

// Returns at once; the callback comes later on another thread, so its data must stay valid until
// then. With singleStream the stream's own volume slides and its channel is reported, otherwise
// the whole mix fades and the mixer is reported.
void Mixer::fadeOutStream(const std::shared_ptr<CachingAudioStream>& stream, int duration, bool singleStream,
                          SYNCPROC* onFadeCompleted, void* onFadeCompletedData)
{
    if (singleStream || m_volumeFx.load() == 0)
    {
        const DWORD channel = singleStream ? stream->channel() : m_mixer.load();
        // The sync goes on first: a device that takes a large block at once
        // can finish a short slide before the next call, and a sync set
        // after its slide ended would never be called.
        CheckBass(BASS_ChannelSetSync(channel, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, onFadeCompleted, onFadeCompletedData),
                  "BASS_ChannelSetSync(channel, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, onFadeCompleted, "
                  "onFadeCompletedData)");
        CheckBass(BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 0, static_cast<DWORD>(duration)),
                  "BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 0, duration)");
        return;
    }

    // The decode-only mix has no slide sync of its own: a timer thread
    // reports the end of the fade, with the mixer stream as the faded
    // channel, as a slide sync of the whole mix would (the stream's own
    // channel would make it look like the end of that stream's fade).
    slideVolume(0, duration);
    // The thread holds the stream alive until the callback and reads the mixer handle now, so a
    // later rebuild does not change which channel is reported. It does not use this object, which
    // may be gone by the time it wakes.
    std::thread([stream, mixer = m_mixer.load(), duration, onFadeCompleted, onFadeCompletedData] {
        std::this_thread::sleep_for(std::chrono::milliseconds(duration));
        onFadeCompleted(0, mixer, 0, onFadeCompletedData);
    }).detach();
}

// Sets the volume to silence before the slide, which starts from the current value; otherwise a
// stream at full volume would have nothing to fade.
void Mixer::fadeInStream(const std::shared_ptr<CachingAudioStream>& stream, int duration)
{
    const DWORD channel = stream->channel();
    if (channel == 0) return;
    CheckBass(BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, 0.0f), "BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, 0)");
    CheckBass(BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 1.0f, static_cast<DWORD>(duration)),
              "BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 1, duration)");
}

// The preamp works together with the equalizer: with an inactive equalizer or a gain of 0 dB the
// effect is removed rather than set to neutral.
void Mixer::configurePreamp()
{
    LockGuard lock(m_mutex);
    const HSTREAM mixer = m_mixer.load();
    if (!mixer) return;
    const float gain = finiteGain(m_settings->equalizerPreampGain.load());
    if (gain != 0.0f && m_settings->isEqualizerActive())
    {
        // An existing effect is reused, so repeated calls change its level and do not stack a
        // second one.
        if (!m_preamp) m_preamp = BassFxHandle(mixer, BASS_ChannelSetFX(mixer, BASS_FX_VOLUME, kPreampPriority));
        BASS_FX_VOLUME_PARAM vol{};
        // Turns decibels into a factor: -6 dB gives about 0.50 and 6 dB about 2.0.
        vol.fTarget = std::pow(10.0f, gain / 20.0f);
        vol.fCurrent = 1.0f;
        vol.fTime = 0;
        vol.lCurve = 0;
        CheckBass(BASS_FXSetParameters(m_preamp.get(), &vol), "BASS_FXSetParameters(m_preamp, &vol)");
    }
    else
    {
        m_preamp.remove("BASS_ChannelRemoveFX(m_mixer, m_preamp)");
    }
}

// Brings the effect in line with the settings: removed when inactive, otherwise created once and
// then updated band by band.
void Mixer::configureEqualizer()
{
    LockGuard lock(m_mutex);
    const HSTREAM mixer = m_mixer.load();
    if (!mixer) return;
    std::vector<int> frequencies;
    std::vector<float> gains;
    const bool active = m_settings->getEqualizerValues(frequencies, gains);
    if (!active)
    {
        m_equalizer.remove("BASS_ChannelRemoveFX(m_mixer, m_equalizer)");
        return;
    }

    if (!m_equalizer)
    {
        const HFX equalizer = BASS_ChannelSetFX(mixer, BASS_FX_BFX_PEAKEQ, kEqualizerPriority);
        if (equalizer == 0)
        {
            VLOG(LogLevel::Error, "BASS: Unable to create equalizer: %d", BASS_ErrorGetCode());
            return;
        }
        m_equalizer = BassFxHandle(mixer, equalizer);
    }
    const HFX equalizer = m_equalizer.get();
    // A band needs both a frequency and a gain, so the shorter list decides: 10 frequencies with 8
    // gains set 8 bands.
    const size_t bands = std::min(frequencies.size(), gains.size());
    for (size_t i = 0; i < bands; ++i)
    {
        BASS_BFX_PEAKEQ param{};
        param.lBand = static_cast<int>(i);
        // A bandwidth takes precedence over Q in BASS_FX, so it is zero for fQ to count.
        param.fBandwidth = 0;
        param.fQ = kEqualizerQ;
        param.fCenter = static_cast<float>(frequencies[i]);
        param.fGain = gains[i];
        param.lChannel = BASS_BFX_CHANALL;
        CheckBass(BASS_FXSetParameters(equalizer, &param), "BASS_FXSetParameters(m_equalizer, &param)");
    }
    // Bands of a longer earlier list would go on boosting or cutting: they
    // are set flat.
    for (int band = static_cast<int>(bands);; ++band)
    {
        BASS_BFX_PEAKEQ param{};
        param.lBand = band;
        // Reading a band that was never set fails and ends the loop. After a change from 10 bands
        // to 5, bands 5 to 9 are made flat and band 10 stops it.
        if (!BASS_FXGetParameters(equalizer, &param)) break;
        if (param.fGain == 0.0f) continue;
        param.fGain = 0.0f;
        CheckBass(BASS_FXSetParameters(equalizer, &param), "BASS_FXSetParameters(m_equalizer, &param)");
    }
}

// Unplugs the inputs, frees the mixer and, unless soft, releases the device or reopens it in the
// new format. False means either that nothing had to change or that the device was reinitialised
// on the spot; in the second case the queued inputs tell resetDevice that a resumption is still
// due.
bool Mixer::suspendDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard lock(m_mutex);
    const HSTREAM mixer = m_mixer.load();
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(mixer, &info);
    VLOG(LogLevel::Debug,
         "BASS: Suspending device (sample rate: %d, num channels: %d, soft: %d, decode only: %d, force: %d)",
         sampleRate, channels, static_cast<int>(soft), static_cast<int>(decodeOnly), static_cast<int>(force));

    // Device 0 is BASS's no-sound device, which belongs to decode-only mixing, so a mismatch
    // between the two calls for a rebuild even when the format is the same.
    const bool noSoundDevice = BASS_GetDevice() == 0;
    const bool sameFormat = static_cast<int>(info.freq) == sampleRate && static_cast<int>(info.chans) == channels;
    if (!force && sameFormat && noSoundDevice == decodeOnly) return false;
    if (!sameFormat && sampleRate != 0 && channels != 0)
        VLOG(LogLevel::Debug, "BASS: Changing mixer from %d/%d to %d/%d.", static_cast<int>(info.freq),
             static_cast<int>(info.chans), sampleRate, channels);

    // Without a buffer the call just reports how many inputs there are, which gives the size for
    // the second call.
    const DWORD count = BASS_Mixer_StreamGetChannels(mixer, nullptr, 0);
    VLOG(LogLevel::Debug, "BASS: Suspending %d currently active channels.", static_cast<int>(count));
    if (count == kQueryFailed)
    {
        VLOG(LogLevel::Error, "BASS: Error fetching mixer channels - %d", BASS_ErrorGetCode());
    }
    else
    {
        m_suspendedChannels.resize(count);
        m_suspendedChannelFlags.clear();
        const DWORD got = BASS_Mixer_StreamGetChannels(mixer, m_suspendedChannels.data(), count);
        // The second call may deliver fewer inputs than were counted, and the unused entries must
        // not be taken for handles.
        m_suspendedChannels.resize(got == kQueryFailed ? 0 : got);
        for (const DWORD channel : m_suspendedChannels)
        {
            // A mask of 0 reads the flags without changing them. It has to come before the
            // removal, as a channel has mixer flags only while it is plugged in.
            m_suspendedChannelFlags[channel] = BASS_Mixer_ChannelFlags(channel, 0, 0);
            BASS_Mixer_ChannelRemove(channel);
        }
    }

    // Paused before the mixer is freed, because the hardware may be pulling from it.
    m_deviceManager->pauseHardware();
    BASS_StreamFree(mixer);
    // Until the resumption there is no mixer stream: nobody is handed the
    // freed handle.
    m_mixer.store(0);
    // The effects went with the mixer stream.
    m_equalizer.release();
    m_preamp.release();
    m_suspended = true;
    if (soft) return true;

    m_deviceManager->freeHardware();
    int device = static_cast<int>(BASS_GetDevice());
    // After BASS_ERROR_INIT there is no device to reopen, so -1 stays and the teardown below
    // follows. After another error the device is looked up again from the settings.
    if (device == -1 && BASS_ErrorGetCode() != BASS_ERROR_INIT)
    {
        std::string uuid;
        m_settings->getAudioDevice(uuid);
        device = decodeOnly ? 0 : m_deviceManager->findDeviceByUuid(uuid);
    }
    if (device != -1 && device != 0 && sampleRate > 0)
    {
        VLOG(LogLevel::Debug, "BASS: Attempting reinitialization on device %d with sample rate %d.", device, sampleRate);
        const bool matchSource = m_settings->sourceMatchingMode.load() != DeviceSourceMatching::Off;
        if (m_deviceManager->reinitializeDevice(static_cast<unsigned>(device), sampleRate, channels,
                                                AudioProcessValues::GetPreferredAudioImplementation(), matchSource) &&
            BASS_Start())
        {
            VLOG(LogLevel::Debug, "BASS: Successfully reinitialized device.");
            // m_suspended stays set here: the mixer is still gone and new inputs go on being
            // queued.
            return false;
        }
    }

    VLOG(LogLevel::Debug, "BASS: Tearing down audio stack.");
    CheckBass(BASS_Stop(), "BASS_Stop()");
    CheckBass(BASS_Free(), "BASS_Free()");
    return true;
}

// Reverses suspendDevice in a fixed order: new mixer, inputs, waiting syncs, cleared lists, and
// the hardware last, so that it does not pull a half-filled mix.
void Mixer::resumeDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard lock(m_mutex);
    VLOG(LogLevel::Debug,
         "BASS: Resuming device (sample rate: %d, num channels: %d, soft: %d, decode only: %d, force: %d)", sampleRate,
         channels, static_cast<int>(soft), static_cast<int>(decodeOnly), static_cast<int>(force));
    // Without a usable format no new mixer is built here.
    if (sampleRate > 0 && channels > 0)
    {
        int latency = 0;
        initializeAudioPipeline(sampleRate, channels, soft, latency, decodeOnly);
    }

    const HSTREAM mixer = m_mixer.load();
    if (!m_suspendedChannels.empty())
    {
        std::string text;
        for (const DWORD channel : m_suspendedChannels)
        {
            // The saved flags bring back the pause and downmix state, so a paused input does not
            // start to play by itself.
            const DWORD flags = m_suspendedChannelFlags[channel];
            const BOOL added = BASS_Mixer_StreamAddChannel(mixer, channel, flags);
            text += fmt::sprintf("0x%08lx (flags: %08lx, dev: %d, ok: %d) ", static_cast<unsigned long>(channel),
                                 static_cast<unsigned long>(flags), static_cast<int>(BASS_ChannelGetDevice(channel)),
                                 static_cast<int>(added));
        }
        VLOG(LogLevel::Debug, "BASS: Adding back %d streams after recreating mixer (mixer dev: %d) — %s",
             static_cast<int>(m_suspendedChannels.size()), static_cast<int>(BASS_ChannelGetDevice(mixer)), text);
    }
    // Set after the inputs are back, because a sync on a channel outside a mixer is refused.
    for (const PendingSync& sync : m_pendingSyncs)
        CheckBass(BASS_Mixer_ChannelSetSync(sync.stream, sync.type, sync.param, sync.proc, sync.user),
                  "BASS_Mixer_ChannelSetSync(stream, type, param, syncProc, user)");
    m_pendingSyncs.clear();
    m_suspendedChannels.clear();
    m_suspendedChannelFlags.clear();
    m_suspended = false;
    m_deviceManager->startHardware();
}

// Rebuilds the output when format, device or mode require it. Without force, leaving the no-sound
// device forces the rebuild, and a BASS output that cannot be started also turns a soft reset into
// a full one.
void Mixer::resetDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard lock(m_mutex);
    if (!force)
    {
        if (BASS_GetDevice() == 0 && !decodeOnly)
        {
            VLOG(LogLevel::Debug, "BASS: Moving from decode only to real playback.");
            force = true;
        }
        else if (!BASS_IsStarted() && !BASS_Start())
        {
            VLOG(LogLevel::Warning, "BASS: Couldn't start, so we're not doing a soft configure.");
            force = true;
            soft = false;
        }
    }

    bool mustResume = false;
    // Waiting inputs mean that an earlier suspension has already taken the mixer down, so this
    // goes straight to the resumption.
    if (m_suspendedChannels.empty()) mustResume = suspendDevice(sampleRate, channels, soft, decodeOnly, force);
    if (mustResume || !m_suspendedChannels.empty()) resumeDevice(sampleRate, channels, soft, decodeOnly, force);
}

// Returns the sample rate of the mix so that the caller can place the bins: at 48000 Hz bin 10 of
// a 512-point transform lies at 937.5 Hz. The result is 0 without a mixer. While nothing plays the
// rate is still returned but the buffer is not written.
int Mixer::getFrequencyData(void* buffer)
{
    const HSTREAM mixer = m_mixer.load();
    if (!mixer) return 0;
    float rate = 0;
    if (!BASS_ChannelGetAttribute(mixer, BASS_ATTRIB_FREQ, &rate)) return 0;
    if (BASS_ChannelIsActive(mixer) == BASS_ACTIVE_PLAYING)
    {
        // Reading from a decode-only stream would use up samples meant for the output, so the
        // device manager supplies the spectrum there. The other branch writes 256 floats.
        if (m_decodeOnly.load())
            m_deviceManager->getHardwareFftData(mixer, buffer);
        else if (BASS_ChannelGetData(mixer, buffer, BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC) == kQueryFailed)
            LogBassError("BASS_ChannelGetData(m_mixer, buffer, BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC)");
    }
    return static_cast<int>(rate);
}

// shared_from_this requires that this mixer is itself owned by a shared_ptr.
std::shared_ptr<GaplessStream> Mixer::createGaplessStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                          CachingAudioStreamHandler* handler, bool paused)
{
    auto gapless = std::make_shared<GaplessStream>(shared_from_this(), stream, handler);
    gapless->initialize(paused);
    return gapless;
}

// Made for the current mixer, so the handle must be stored before this is called.
std::shared_ptr<SilentStream> Mixer::createSilentStream() { return std::make_shared<SilentStream>(m_mixer.load()); }

// BASS passes 0 when the mixer stalls and 1 when it gets going again.
void CALLBACK Mixer::OnMixerUnderflow(HSYNC, DWORD, DWORD data, void*)
{
    if (data == 0)
        VLOG(LogLevel::Warning, "BASS: Mixer underflowed.");
    else
        VLOG(LogLevel::Info, "BASS: Mixer underflow ended.");
}

/*
 * Lists the BASS output devices and opens one of them, making its device calls through the table
 * in m_calls. Listing walks the indices upward until getDeviceInfo refuses one. Opening sets the
 * buffer configuration, notes the current device, opens the wanted one or, where allowed, the
 * system default, and only then frees the device left behind. The outcome is kept in m_device and
 * m_deviceOpened, which isVirtual and openedDevice read together.
 */
#include "AudioDeviceManager.h"

#include <cstdlib>

#include "AudioProcessValues.h"
#include "AudioSession.h"
#include "BassHandles.h"
#include "Logger.h"

namespace
{
DWORD currentDevice() { return BASS_GetDevice(); }
DWORD errorCode() { return static_cast<DWORD>(BASS_ErrorGetCode()); }

// Word of the device type kept in the top byte of the BASS device flags.
const char* typeWord(DWORD flags)
{
    // Flags of 0x02000001 shift down to 2 and give "speakers "; the low bits, such as enabled and
    // default, drop out. Each word ends in a space because printDevice joins the words directly.
    switch (flags >> 24)
    {
    case 8: return "digital ";
    case 64: return "displayport ";
    case 7: return "handset ";
    case 10: return "hdmi ";
    case 4: return "headphones ";
    case 6: return "headset ";
    case 3: return "line ";
    case 9: return "spdif ";
    case 2: return "speakers ";
    default: return "";
    }
}

// An open that fails with this code still counts as success in initializeDevice.
constexpr DWORD kErrorAlready = 14;
constexpr DWORD kNoDevice = 0xFFFFFFFF; // BASS_GetDevice without an initialised device
} // namespace

const AudioDeviceManager::DeviceCalls& AudioDeviceManager::BassDeviceCalls()
{
    // The initialisers follow the field order of DeviceCalls. The table is static because each
    // manager keeps only a reference to it; a table passed in by a caller must likewise outlive
    // the manager.
    static const DeviceCalls calls{BASS_GetDeviceInfo, BASS_Init, BASS_GetInfo,  currentDevice,
                                   BASS_SetConfig,     errorCode, BASS_SetDevice, BASS_Free};
    return calls;
}

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<Settings> settings, const DeviceCalls& calls)
    : m_calls(calls), m_settings(std::move(settings))
{
    // Logs each device once, from index 1 up to the first index BASS refuses; index 0, the
    // no-sound device, is left out.
    for (unsigned device = 1; printDevice(device); ++device)
    {
    }
}

std::vector<std::shared_ptr<AudioDevice>> AudioDeviceManager::getDevices()
{
    std::vector<std::shared_ptr<AudioDevice>> devices;
    // Only the variable's presence counts, so an empty value selects JACK too. The list then holds
    // this single entry and BASS is not asked at all.
    if (std::getenv("SENDARO_JACK"))
    {
        auto jack = std::make_shared<AudioDevice>();
        jack->index = 0;
        jack->uuid = "jack";
        jack->name = "JACK";
        jack->enabled = true;
        jack->defaulted = true;
        devices.push_back(std::move(jack));
        return devices;
    }

    // Without a default device this is -1, which no index equals, so no entry is marked as
    // default. Entry 1 is never marked either, as the search starts at 2.
    int defaultIndex = getDefaultOutputDevice();
    BASS_DEVICEINFO info{};
    for (DWORD index = 1; m_calls.getDeviceInfo(index, &info); ++index)
    {
        auto device = std::make_shared<AudioDevice>();
        device->index = static_cast<int>(index);
        device->defaulted = static_cast<int>(index) == defaultIndex;
        device->enabled = (info.flags & BASS_DEVICE_ENABLED) || device->defaulted;
        device->flags = static_cast<int>(info.flags);
        // BASS may leave these pointers null, and a std::string must not be built from null; the
        // field then stays empty.
        if (info.driver)
            device->uuid = info.driver;
        if (info.name)
            device->name = info.name;
        getDeviceSampleRatesAndTransport(index, device->formats, device->transport, device->activeFormat);
        devices.push_back(std::move(device));
    }
    return devices;
}

int AudioDeviceManager::getDefaultOutputDevice()
{
    // Index 1 stands for "whatever the system default is"; the default
    // device itself is one of the entries after it.
    BASS_DEVICEINFO info{};
    for (DWORD index = 2; m_calls.getDeviceInfo(index, &info); ++index)
    {
        if ((info.flags & BASS_DEVICE_DEFAULT) && (info.flags & BASS_DEVICE_ENABLED))
            return static_cast<int>(index);
    }
    return -1;
}

int AudioDeviceManager::findDeviceByUuid(const std::string& uuid)
{
    BASS_DEVICEINFO info{};
    for (DWORD index = 1; m_calls.getDeviceInfo(index, &info); ++index)
    {
        // The lowest matching index wins. Devices without a driver identifier are passed over, and
        // -1 tells the caller that nothing matched.
        if (info.driver && uuid == info.driver)
            return static_cast<int>(index);
    }
    return -1;
}

bool AudioDeviceManager::printDevice(unsigned device)
{
    BASS_DEVICEINFO info{};
    if (!m_calls.getDeviceInfo(device, &info))
        return false;

    std::string text;
    if (info.flags & BASS_DEVICE_ENABLED)
        text += "enabled ";
    if (info.flags & BASS_DEVICE_DEFAULT)
        text += "default ";
    text += typeWord(info.flags);

    std::vector<AudioDeviceFormat> formats;
    std::string transport;
    AudioDeviceFormat active;
    getDeviceSampleRatesAndTransport(device, formats, transport, active);
    text += "- sample rates: ";
    for (const AudioDeviceFormat& format : formats)
        text += std::to_string(format.sampleRate) + "/";
    // Drops the last "/" after a list such as "44100/48000/". With no formats it drops the space
    // after the colon instead, so the text is never empty here.
    text.pop_back();

    VLOG(LogLevel::Info, "BASS: Device %zu: %s - %s (%s) - active %d/%d", static_cast<size_t>(device),
         info.name ? info.name : "", text, transport, active.sampleRate, active.channels);
    return true;
}

BASS_INFO AudioDeviceManager::readInfo()
{
    BASS_INFO info{};
    if (!m_calls.getInfo(&info))
    {
        LogBassError("BASS_GetInfo(&info)");
        // Clears whatever a failed call may have written, so callers see a rate and latency of 0
        // rather than stray values.
        info = BASS_INFO{};
    }
    return info;
}

void AudioDeviceManager::freeDeviceLeft(DWORD left)
{
    const DWORD now = m_calls.getDevice();
    // Nothing is freed when no device was open before, when it was the no-sound device, or when
    // the same device is still current.
    if (left == kNoDevice || left == 0 || left == now) return;
    VLOG(LogLevel::Debug, "BASS: Freeing device %d left for device %d.", static_cast<int>(left), static_cast<int>(now));
    // BASS_Free acts on the current device, so the old one is made current for the call and the
    // new one restored afterwards. Going from 2 to 3 runs setDevice(2), free, setDevice(3);
    // without the last step later BASS calls would miss the new device.
    if (m_calls.setDevice(left))
    {
        if (!m_calls.free()) LogBassError("BASS_Free()");
    }
    m_calls.setDevice(now);
}

bool AudioDeviceManager::initializeDevice(unsigned device, int sampleRate, int channels, int& latency,
                                          int& actualRate, const std::string& implementation, int sessionId,
                                          bool matchSource, bool reinit)
{
    // Set before the open because BASS applies the device period when it initialises a device. All
    // three values are in milliseconds.
    m_calls.setConfig(BASS_CONFIG_DEV_PERIOD, 30);
    m_calls.setConfig(BASS_CONFIG_UPDATEPERIOD, 25);
    m_calls.setConfig(BASS_CONFIG_BUFFER, 500);

    DWORD flags = 0;
    if (matchSource && findBestSampleRate(device, sampleRate) > 0)
        flags |= BASS_DEVICE_FREQ; // run at exactly the source's rate
    if (reinit)
        flags |= BASS_DEVICE_REINIT;

    // Used for both the wanted device and the fallback, with the same rate and flags. The error
    // code is read straight after the failed init, before another BASS call can replace it.
    auto open = [&](int which) {
        return m_calls.init(which, static_cast<DWORD>(sampleRate), flags, nullptr, nullptr) ||
               m_calls.errorGetCode() == kErrorAlready;
    };

    // Has to be read before opening, since a successful init makes the new device current.
    const DWORD left = m_calls.getDevice();
    if (open(static_cast<int>(device)))
    {
        freeDeviceLeft(left);
        BASS_INFO info = readInfo();
        VLOG(LogLevel::Info,
             "BASS: Device %d opened and sample rate is %d (preferred was %d, best was %d), latency is %dms "
             "(period: %dms).",
             static_cast<int>(device), static_cast<int>(info.freq), sampleRate, sampleRate,
             static_cast<int>(info.latency), static_cast<int>(info.minbuf));
        // The device is stored before the flag. In the other order another thread could see the
        // flag set while m_device still holds its initial 0, and take the output for the no-sound
        // device.
        m_device = device;
        m_deviceOpened = true;
        latency = static_cast<int>(info.latency);
        actualRate = static_cast<int>(info.freq);
        if (matchSource)
            SetAudioSessionPreferredNumberOfChannels(channels);
        return true;
    }

    VLOG(LogLevel::Error, "BASS: Error initializing device %d with sample rate %d and flags %08lx (%d).",
         static_cast<int>(device), sampleRate, static_cast<unsigned long>(flags),
         static_cast<int>(m_calls.errorGetCode()));
    // No fallback for the no-sound device, for entry 1, which already is the default, or for a
    // reinitialisation. The latency and actualRate of the caller stay untouched on failure.
    if (device == 0 || device == 1 || reinit)
        return false;

    VLOG(LogLevel::Warning, "BASS: Falling back to default device.");
    if (!open(-1))
    {
        VLOG(LogLevel::Error, "BASS: Fallback to default device also failed (%d).",
             static_cast<int>(m_calls.errorGetCode()));
        return false;
    }
    freeDeviceLeft(left);
    BASS_INFO info = readInfo();
    VLOG(LogLevel::Info, "BASS: Default device opened, sample rate is %d, latency is %dms.",
         static_cast<int>(info.freq), static_cast<int>(info.latency));
    // The open asked for -1, so BASS is asked which index it really chose.
    m_device = m_calls.getDevice();
    m_deviceOpened = true;
    latency = static_cast<int>(info.latency);
    actualRate = static_cast<int>(info.freq);
    return true;
}

bool AudioDeviceManager::reinitializeDevice(unsigned device, int sampleRate, int channels,
                                            const std::string& implementation, bool matchSource)
{
    // The new latency and rate are discarded. Because reinit is true, a failure is returned to the
    // caller instead of moving to the default device.
    int latency = 0;
    int rate = 0;
    return initializeDevice(device, sampleRate, channels, latency, rate, implementation, AudioProcessValues::GetSessionId(),
                            matchSource, true);
}

// Both values are needed: m_device starts at 0, which is also the index of the no-sound device.
bool AudioDeviceManager::isVirtual() { return m_deviceOpened.load() && m_device.load() == 0; }
int AudioDeviceManager::openedDevice() const { return m_deviceOpened.load() ? static_cast<int>(m_device.load()) : -1; }
bool AudioDeviceManager::startHardware() { return true; }
bool AudioDeviceManager::isHardwareStarted() { return true; }
void AudioDeviceManager::pauseHardware() {}
bool AudioDeviceManager::stopHardware() { return true; }
bool AudioDeviceManager::freeHardware() { return true; }
void AudioDeviceManager::getHardwareFftData(unsigned, void*) {}
bool AudioDeviceManager::isMixerDecodeOnly() { return false; }
int AudioDeviceManager::getHardwareSampleRate() { return 0; }

void AudioDeviceManager::registerForDefaultDeviceChange(DefaultDeviceChangeProc proc, void* user)
{
    m_defaultDeviceChangeProc = proc;
    m_defaultDeviceChangeUser = user;
}

void AudioDeviceManager::registerForAudioRouteChange(AudioRouteChangeProc proc, void* user)
{
    m_audioRouteChangeProc = proc;
    m_audioRouteChangeUser = user;
}

void AudioDeviceManager::setMixer(std::shared_ptr<Mixer> mixer) { m_mixer = mixer; }
// Null before a mixer is set and after the last owner has released it.
std::shared_ptr<Mixer> AudioDeviceManager::mixer() const { return m_mixer.lock(); }

// Returns the wanted rate itself, so source matching in initializeDevice applies to any rate above
// 0.
int AudioDeviceManager::findBestSampleRate(unsigned, int sampleRate) { return sampleRate; }

// Leaves its outputs as they were: lists show no formats and an empty transport, and the log an
// active format of 0/0.
void AudioDeviceManager::getDeviceSampleRatesAndTransport(unsigned, std::vector<AudioDeviceFormat>&, std::string&,
                                                          AudioDeviceFormat&)
{
}

// Tries an exact rate, then the first whole multiple, then the last format listed. For 44100,
// {48000, 88200} gives 88200; for 48000, {44100, 88200} has no multiple and also gives 88200. The
// exact pass runs first, so {96000, 48000} gives 48000 for 48000.
std::pair<int, int> AudioDeviceManager::findBestFormatMatch(int sampleRate, int,
                                                            const std::vector<AudioDeviceFormat>& formats)
{
    if (formats.empty())
        return {44100, 2};
    for (const AudioDeviceFormat& format : formats)
    {
        if (format.sampleRate == sampleRate)
            return {format.sampleRate, format.channels};
    }
    // Guards the remainder below against division by zero.
    if (sampleRate > 0)
    {
        for (const AudioDeviceFormat& format : formats)
        {
            // A listed rate of 0 would pass the remainder test, as 0 % n is 0, so it is excluded
            // first.
            if (format.sampleRate > 0 && format.sampleRate % sampleRate == 0)
                return {format.sampleRate, format.channels};
        }
    }
    return {formats.back().sampleRate, formats.back().channels};
}

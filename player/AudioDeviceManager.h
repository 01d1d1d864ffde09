#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bass.h>

#include "AudioDevice.h"

class Mixer;
class Settings;

// The engine's view of the BASS output devices: lists them, finds the default
// device and a device by uuid, and opens BASS on a device with the engine's
// buffer settings, falling back to the system default. The hardware hooks
// are for platforms with hardware control; on Linux BASS alone drives the
// device and they do nothing.
class AudioDeviceManager
{
public:
    // The BASS device calls the manager makes; tests give their own.
    struct DeviceCalls
    {
        BOOL (*getDeviceInfo)(DWORD device, BASS_DEVICEINFO* info);
        BOOL (*init)(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
        BOOL (*getInfo)(BASS_INFO* info);
        DWORD (*getDevice)();
        BOOL (*setConfig)(DWORD option, DWORD value);
        DWORD (*errorGetCode)();
        BOOL (*setDevice)(DWORD device);
        BOOL (*free)();
    };
    static const DeviceCalls& BassDeviceCalls();

    using DefaultDeviceChangeProc = void (*)(void* user);
    using AudioRouteChangeProc = void (*)(void* user, const std::string& reason, const std::string& route);

    explicit AudioDeviceManager(std::shared_ptr<Settings> settings, const DeviceCalls& calls = BassDeviceCalls());
    // Tests give their own manager in its place; it is released through this type.
    virtual ~AudioDeviceManager() = default;

    virtual std::vector<std::shared_ptr<AudioDevice>> getDevices();
    virtual int getDefaultOutputDevice();
    virtual int findDeviceByUuid(const std::string& uuid);
    virtual bool printDevice(unsigned device);
    virtual bool initializeDevice(unsigned device, int sampleRate, int channels, int& latency, int& actualRate,
                                  const std::string& implementation, int sessionId, bool matchSource, bool reinit);
    virtual bool reinitializeDevice(unsigned device, int sampleRate, int channels, const std::string& implementation,
                                    bool matchSource);
    // A device was opened, and it is BASS's no-sound device (decode-only
    // mixing); false before any device was opened.
    virtual bool isVirtual();
    // The device the last successful opening left BASS on (-1 for BASS's
    // default, as the opening was asked for); -1 before any opening.
    int openedDevice() const;
    virtual bool startHardware();
    virtual bool isHardwareStarted();
    virtual void pauseHardware();
    virtual bool stopHardware();
    virtual bool freeHardware();
    virtual void getHardwareFftData(unsigned channel, void* buffer);
    virtual bool isMixerDecodeOnly();
    virtual int getHardwareSampleRate();

    void registerForDefaultDeviceChange(DefaultDeviceChangeProc proc, void* user);
    void registerForAudioRouteChange(AudioRouteChangeProc proc, void* user);
    // Held weakly: the mixer holds the device manager.
    void setMixer(std::shared_ptr<Mixer> mixer);
    std::shared_ptr<Mixer> mixer() const;

    int findBestSampleRate(unsigned device, int sampleRate);
    void getDeviceSampleRatesAndTransport(unsigned device, std::vector<AudioDeviceFormat>& formats,
                                          std::string& transport, AudioDeviceFormat& activeFormat);
    static std::pair<int, int> findBestFormatMatch(int sampleRate, int channels,
                                                   const std::vector<AudioDeviceFormat>& formats);

private:
    // Reads the device's info after a successful open; failures count as 0.
    BASS_INFO readInfo();
    // After an open that made another device current, closes the device
    // that was current before (left), so a card switched away from is not
    // held busy. The no-sound device holds nothing and stays.
    void freeDeviceLeft(DWORD left);

    const DeviceCalls& m_calls;
    DefaultDeviceChangeProc m_defaultDeviceChangeProc = nullptr;
    void* m_defaultDeviceChangeUser = nullptr;
    std::atomic<DWORD> m_device{0};
    std::atomic<bool> m_deviceOpened{false}; // initializeDevice succeeded once
    AudioRouteChangeProc m_audioRouteChangeProc = nullptr;
    void* m_audioRouteChangeUser = nullptr;
    std::shared_ptr<Settings> m_settings;
    std::weak_ptr<Mixer> m_mixer;
};

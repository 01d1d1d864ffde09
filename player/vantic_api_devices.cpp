// The exported C interface of the output devices, the output implementation,
// exclusive mode and audio interruptions: thin adapters onto the player.
// No exception leaves an export.

#include <string>

#include "ApiGuard.h"
#include "ApiJson.h"
#include "ApiSlots.h"
#include "AudioPlayer.h"
#include "CallbackSlot.h"
#include "DeviceListJson.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
std::string str(const char* text)
{
    return text ? std::string(text) : std::string();
}

CallbackSlot<vantic_device_changed_cb> g_device_changed_cb;

// The player reports the device in use here, on the thread that registers
// the callback or chooses a device.
void internal_audio_device_changed_callback(void*, const std::string& name, const std::string& second)
{
    const auto slot = g_device_changed_cb.load();
    if (!slot.functions) return;
    slot.functions(name.c_str(), second.c_str(), slot.userData);
}

char* emptyArray()
{
    return api_json::strdup_json("[]");
}
} // namespace

void api_slots::forgetDeviceCallback()
{
    g_device_changed_cb.clearFunctions();
}

extern "C" {

VANTIC_EXPORT const char* vantic_get_audio_devices(void)
{
    return guarded(emptyArray, [] {
        return api_json::strdup_json(api_json::write_audio_devices(AudioPlayer::Get()->getAudioDevices()));
    });
}

VANTIC_EXPORT void vantic_set_audio_device(const char* uuid)
{
    guarded([&] { AudioPlayer::Get()->setAudioDevice(str(uuid)); });
}

VANTIC_EXPORT void vantic_set_audio_device_change_callback(vantic_device_changed_cb callback, void* userData)
{
    guarded([&] {
        g_device_changed_cb.store(callback, userData);
        AudioPlayer::Get()->setAudioDeviceChangeCallback(internal_audio_device_changed_callback, nullptr);
    });
}

VANTIC_EXPORT void vantic_set_exclusive_mode(int on)
{
    guarded([&] { AudioPlayer::Get()->setAudioExclusiveMode(on != 0); });
}

VANTIC_EXPORT void vantic_set_preferred_audio_implementation(const char* name)
{
    guarded([&] {
        const std::string previous = AudioPlayer::GetPreferredAudioImplementation();
        const std::string next = str(name);
        AudioPlayer::SetPreferredAudioImplementation(next);
        // An unchanged name makes no engine and resets nothing.
        if (next != previous) AudioPlayer::Get()->resetOutputDevice(false, true);
    });
}

VANTIC_EXPORT void vantic_on_interruption(int started, int shouldResume, int duckOnly)
{
    guarded([&] { AudioPlayer::Get()->onInterruption(started != 0, shouldResume != 0, duckOnly != 0); });
}

} // extern "C"

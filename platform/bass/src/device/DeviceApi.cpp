// The exported device and playback calls.
#include "device/DeviceList.h"
#include "device/DeviceManager.h"

#include "core/Channel.h"
#include "core/Errors.h"
#include "core/Registry.h"

using namespace bassimpl;

namespace {

// A playing (not decode) channel of a handle, or null with the error set.
std::shared_ptr<Channel> playableChannel(DWORD handle)
{
    // The registry lookup comes first, so an unknown handle returns null here before the decode
    // test reads the channel.
    std::shared_ptr<Channel> channel = findChannel(handle);
    if (!channel)
        return nullptr;
    // Decode channels are pulled by the caller and have no device output, so play, pause and stop
    // refuse them with BASS_ERROR_DECODE.
    if (channel->isDecode())
        return fail(BASS_ERROR_DECODE, std::shared_ptr<Channel>());
    return channel;
}

} // namespace

BASS_API BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid)
{
    // No ok() or fail() here: the manager's init sets the error code on each of its own paths,
    // including BASS_ERROR_ALREADY, which must reach the caller unchanged.
    return DeviceManager::get().init(device, freq, flags) ? TRUE : FALSE;
}

BASS_API BOOL BASS_Free(void) { return DeviceManager::get().free() ? TRUE : FALSE; }

BASS_API BOOL BASS_SetDevice(DWORD device) { return DeviceManager::get().setCurrent(device) ? TRUE : FALSE; }

BASS_API BOOL BASS_Start(void)
{
    // The shared pointer keeps the device alive through the call even if another thread runs
    // BASS_Free meanwhile.
    std::shared_ptr<Device> device = DeviceManager::get().current();
    if (!device)
        return fail(BASS_ERROR_INIT, FALSE);
    // ok() runs only on success, so a failed start keeps whatever error code was set below.
    return device->start() ? ok(TRUE) : FALSE;
}

BASS_API BOOL BASS_Stop(void)
{
    std::shared_ptr<Device> device = DeviceManager::get().current();
    if (!device)
        return fail(BASS_ERROR_INIT, FALSE);
    device->stop();
    return ok(TRUE);
}

BASS_API BOOL BASS_Pause(void)
{
    std::shared_ptr<Device> device = DeviceManager::get().current();
    if (!device)
        return fail(BASS_ERROR_INIT, FALSE);
    device->pause();
    return ok(TRUE);
}

BASS_API DWORD BASS_IsStarted(void)
{
    std::shared_ptr<Device> device = DeviceManager::get().current();
    if (!device)
        return fail(BASS_ERROR_INIT, DWORD(BASS_STARTED_STOPPED));
    return ok(static_cast<DWORD>(device->startedState()));
}

BASS_API DWORD BASS_GetDevice(void)
{
    int index = DeviceManager::get().currentIndex();
    if (index < 0)
        return fail(BASS_ERROR_INIT, DWORD(-1));
    return ok(static_cast<DWORD>(index));
}

BASS_API BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info)
{
    if (!info)
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    // An index above 0x7fffffff turns negative in the cast, and at() answers null for negatives,
    // so the lookup is harmless before the range test.
    const DeviceEntry* entry = DeviceList::get().at(static_cast<int>(device));
    if (!entry || device > 0x7fffffff)
        return fail(BASS_ERROR_DEVICE, FALSE);
    // The caller gets pointers into the list's own strings. They stay valid because the list is
    // never destroyed or changed after it is built.
    info->name = entry->name.c_str();
    info->driver = entry->driver.c_str();
    info->flags = entry->flags;
    // The initialised bit is added to the caller's copy only. The list holds fixed properties,
    // while this state changes with BASS_Init and BASS_Free.
    if (DeviceManager::get().find(static_cast<int>(device)))
        info->flags |= BASS_DEVICE_INIT;
    return ok(TRUE);
}

BASS_API BOOL BASS_GetInfo(BASS_INFO* info)
{
    if (!info)
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    std::shared_ptr<Device> device = DeviceManager::get().current();
    if (!device)
        return fail(BASS_ERROR_INIT, FALSE);
    *info = BASS_INFO{};
    info->minbuf = static_cast<DWORD>(device->minBufferMs());
    info->latency = static_cast<DWORD>(device->latencyMs());
    info->initflags = device->initFlags();
    info->speakers = static_cast<DWORD>(device->channels());
    info->freq = static_cast<DWORD>(device->rate());
    return ok(TRUE);
}

BASS_API BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    std::shared_ptr<Channel> channel = playableChannel(handle);
    if (!channel)
        return FALSE;
    // deviceOf also binds a channel without a device to the current one, so the first play decides
    // where it sounds. It sets the error itself when it returns null.
    std::shared_ptr<Device> device = DeviceManager::get().deviceOf(channel);
    if (!device)
        return FALSE;
    return device->play(channel, restart != FALSE) ? ok(TRUE) : FALSE;
}

BASS_API BOOL BASS_ChannelPause(DWORD handle)
{
    std::shared_ptr<Channel> channel = playableChannel(handle);
    if (!channel)
        return FALSE;
    // Uses find, not deviceOf, so pausing never assigns a device. A channel still at -1 finds none
    // and gets BASS_ERROR_NOPLAY.
    std::shared_ptr<Device> device = DeviceManager::get().find(channel->device.load());
    if (!device)
        return fail(BASS_ERROR_NOPLAY, FALSE);
    return device->pauseChannel(*channel) ? ok(TRUE) : FALSE;
}

BASS_API BOOL BASS_ChannelStop(DWORD handle)
{
    std::shared_ptr<Channel> channel = playableChannel(handle);
    if (!channel)
        return FALSE;
    // Stopping a channel that has no initialised device counts as success, as there is nothing to
    // halt.
    if (std::shared_ptr<Device> device = DeviceManager::get().find(channel->device.load()))
        device->stopChannel(*channel);
    return ok(TRUE);
}

BASS_API BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device)
{
    std::shared_ptr<Channel> channel = findChannel(handle);
    if (!channel)
        return FALSE;
    return DeviceManager::get().moveChannel(channel, static_cast<int>(device)) ? TRUE : FALSE;
}

BASS_API DWORD BASS_ChannelGetDevice(DWORD handle)
{
    std::shared_ptr<Channel> channel = findChannel(handle);
    if (!channel)
        return DWORD(-1);
    int index = channel->device.load();
    // A channel not yet bound reports the current device without being bound to it: with device 1
    // current it answers 1, and a later play may still pick another.
    if (index < 0) {
        index = DeviceManager::get().currentIndex();
        if (index < 0)
            return fail(BASS_ERROR_INIT, DWORD(-1));
    }
    return ok(static_cast<DWORD>(index));
}

/*
 * Keeps the initialised devices in a map by list index, with one of them current, and ties
 * channels to them. Initialising opens a device before it enters the map; freeing takes it out of
 * the map before closing it, so lookups by other threads never meet a device half opened for the
 * first time or already being closed. A channel stores only a device index, which is looked up
 * again at each use, so an index may outlive its device. Channel listeners registered in the
 * constructor pass frees and repositions on to the device concerned.
 */
#include "device/DeviceManager.h"

#include "device/DeviceList.h"

#include <cstdlib>

#include "core/Channel.h"
#include "core/Errors.h"
#include "core/Registry.h"

namespace bassimpl {

namespace {
constexpr int kDefaultRate = 48000;
}

DeviceManager& DeviceManager::get()
{
    // Never destroyed: device threads may outlive the statics of the process.
    static DeviceManager* manager = new DeviceManager();
    return *manager;
}

DeviceManager::DeviceManager()
{
    // The listeners capture this, which stays valid because the manager is never deleted.
    Channel::addFreeListener([this](Channel& channel) { onChannelFreed(channel); });
    Channel::addRepositionListener([this](Channel& channel) { onChannelRepositioned(channel); });
    atexit(closeAllAtExit);
}

void DeviceManager::closeAllAtExit()
{
    // The map is swapped out under the lock and closed outside it, because threads that are
    // finishing may still call find() and would otherwise block.
    std::map<int, std::shared_ptr<Device>> devices;
    {
        DeviceManager& self = get();
        std::lock_guard lock(self.m_mutex);
        devices.swap(self.m_devices);
        self.m_current = -1;
    }
    for (auto& [index, device] : devices)
        device->close();
    devices.clear();
    // The wait is bounded to one second, so a mixing thread stuck in user code cannot hang the
    // exit.
    OutputDevice::waitForMixingThreads(std::chrono::seconds(1));
}

// Turns -1 into index 1, the system default entry; an index outside the list, such as -5, gives
// -1.
int DeviceManager::resolve(int device) const
{
    const DeviceList& list = DeviceList::get();
    if (device == -1)
        return list.defaultIndex();
    return list.at(device) ? device : -1;
}

std::shared_ptr<Device> DeviceManager::find(int index) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(index);
    return it == m_devices.end() ? nullptr : it->second;
}

std::shared_ptr<Device> DeviceManager::current() const
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(m_current);
    return it == m_devices.end() ? nullptr : it->second;
}

int DeviceManager::currentIndex() const
{
    std::lock_guard lock(m_mutex);
    // Checks the map as well, so an index is reported only while its device is initialised.
    return m_devices.count(m_current) ? m_current : -1;
}

bool DeviceManager::init(int device, DWORD freq, DWORD flags)
{
    int index = resolve(device);
    if (index < 0)
        return fail(BASS_ERROR_DEVICE, false);
    const DeviceEntry& entry = *DeviceList::get().at(index);
    if (!(entry.flags & BASS_DEVICE_ENABLED))
        return fail(BASS_ERROR_DEVICE, false);
    // The no-sound device runs at the rate asked for (a decode-only mix is
    // built at what it reports); real devices without BASS_DEVICE_FREQ run
    // at their usual rate.
    const bool exact = (flags & BASS_DEVICE_FREQ) != 0 || entry.kind == DeviceEntry::Kind::NoSound;
    // Asking for 44100 on a real device gives 48000 without BASS_DEVICE_FREQ and 44100 with it.
    // The no-sound device takes 44100 either way, and a freq of 0 always falls back to 48000.
    const int rate = exact && freq > 0 ? static_cast<int>(freq) : kDefaultRate;

    std::shared_ptr<Device> existing = find(index);
    // The call fails with BASS_ERROR_ALREADY, yet the device still becomes the current one.
    if (existing && !(flags & BASS_DEVICE_REINIT)) {
        std::lock_guard lock(m_mutex);
        m_current = index;
        return fail(BASS_ERROR_ALREADY, false);
    }
    // Reinitialising reopens the same Device object, so pointers held elsewhere stay good. If
    // opening fails, the current index is left as it was.
    if (existing) {
        if (!existing->open(rate, exact, flags))
            return false;
    } else {
        auto created = std::make_shared<Device>(index, entry);
        if (!created->open(rate, exact, flags))
            return false;
        std::lock_guard lock(m_mutex);
        m_devices[index] = created;
    }
    std::lock_guard lock(m_mutex);
    m_current = index;
    return ok(true);
}

bool DeviceManager::setCurrent(DWORD device)
{
    if (device > 0x7fffffff || !DeviceList::get().at(static_cast<int>(device)))
        return fail(BASS_ERROR_DEVICE, false);
    std::lock_guard lock(m_mutex);
    if (!m_devices.count(static_cast<int>(device)))
        return fail(BASS_ERROR_INIT, false);
    m_current = static_cast<int>(device);
    return ok(true);
}

bool DeviceManager::free()
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find(m_current);
        if (it == m_devices.end())
            return fail(BASS_ERROR_INIT, false);
        device = it->second;
        m_devices.erase(it);
        // The lowest remaining index becomes current: with 1 and 3 initialised, freeing 3 selects
        // 1.
        m_current = m_devices.empty() ? -1 : m_devices.begin()->first;
    }
    // The device's own channels go with it; decode channels never belong to
    // a device and survive. Their handles go at once; the channels are freed
    // by the mixing thread once it has left a pull that may be under way
    // (and may be waiting for a lock the caller holds).
    std::vector<std::shared_ptr<Channel>> freed;
    for (const auto& channel : device->members()) {
        if (channel->isDecode())
            continue;
        // Only a handle this call really removed is queued, so a channel that another thread has
        // already unregistered is not freed again here.
        if (auto registered = Registry::get().remove(channel->handle()))
            freed.push_back(std::move(registered));
    }
    device->close([freed = std::move(freed)] {
        for (const auto& channel : freed)
            channel->free();
    });
    return ok(true);
}

std::shared_ptr<Device> DeviceManager::deviceOf(const std::shared_ptr<Channel>& channel)
{
    int index = channel->device.load();
    if (index == static_cast<int>(BASS_NODEVICE))
        return fail(BASS_ERROR_DEVICE, std::shared_ptr<Device>());
    if (index < 0) {
        std::shared_ptr<Device> device = current();
        if (!device)
            return fail(BASS_ERROR_INIT, std::shared_ptr<Device>());
        int none = -1;
        // The exchange succeeds only while the channel is still at -1. If another thread bound it
        // first, that choice stands, and the reload picks up whichever index won.
        channel->device.compare_exchange_strong(none, device->index());
        index = channel->device.load();
    }
    // The stored index may name a device that has since been freed, which gives BASS_ERROR_INIT.
    std::shared_ptr<Device> device = find(index);
    if (!device)
        return fail(BASS_ERROR_INIT, std::shared_ptr<Device>());
    return device;
}

bool DeviceManager::moveChannel(const std::shared_ptr<Channel>& channel, int device)
{
    int target = device == static_cast<int>(BASS_NODEVICE) ? device : resolve(device);
    if (target < 0)
        return fail(BASS_ERROR_DEVICE, false);
    // The target is checked before the channel is touched, so a failed move leaves it where it
    // was.
    std::shared_ptr<Device> to;
    if (target != static_cast<int>(BASS_NODEVICE)) {
        to = find(target);
        if (!to)
            return fail(BASS_ERROR_INIT, false);
    }
    int from = channel->device.exchange(target);
    // Moving to the same device skips the release, so playback there is not interrupted.
    std::shared_ptr<Device> old = from >= 0 && from != target ? find(from) : nullptr;
    if (old) {
        // Both states are read before release() takes the channel off the old device; afterwards
        // they might no longer tell how it was playing.
        bool wasPlaying = old->isPlaying(*channel);
        bool paused = channel->playState.load() == BASS_ACTIVE_PAUSED;
        old->release(*channel);
        if (to && wasPlaying) {
            // A playing channel carries on on the new device.
            if (to->play(channel, false) && paused)
                to->pauseChannel(*channel);
        }
    }
    // Decode channels keep the new index but do not join the device's members, so freeing the
    // device spares them.
    if (to && !channel->isDecode())
        to->adopt(channel);
    return ok(true);
}

void DeviceManager::onChannelRepositioned(Channel& channel)
{
    int index = channel.device.load();
    if (index < 0 || index == static_cast<int>(BASS_NODEVICE))
        return;
    if (std::shared_ptr<Device> device = find(index)) {
        device->restartIfSilent(channel);
        device->wake();
    }
}

void DeviceManager::onChannelFreed(Channel& channel)
{
    int index = channel.device.load();
    if (index < 0 || index == static_cast<int>(BASS_NODEVICE))
        return;
    // After free() has erased the device from the map this finds nothing, and no release is
    // needed.
    if (std::shared_ptr<Device> device = find(index))
        device->release(channel);
}

} // namespace bassimpl

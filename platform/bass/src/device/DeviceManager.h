#pragma once

#include "device/Device.h"

#include <map>
#include <memory>
#include <mutex>

namespace bassimpl {

class Channel;

// The initialised devices by index and the current one. Never holds its
// lock while it calls into a device's channels or waits for a thread.
class DeviceManager
{
public:
    static DeviceManager& get();

    // -1 (the default) and bad indexes resolved; -1 when unknown.
    int resolve(int device) const;
    std::shared_ptr<Device> find(int index) const;
    std::shared_ptr<Device> current() const;
    int currentIndex() const;

    bool init(int device, DWORD freq, DWORD flags); // error set
    bool free();                                     // the current device; error set
    bool setCurrent(DWORD device);                   // an initialised device; error set

    // The device a channel plays on, assigning the current one to a channel
    // that has none yet. Null with the error set when there is none.
    std::shared_ptr<Device> deviceOf(const std::shared_ptr<Channel>& channel);
    bool moveChannel(const std::shared_ptr<Channel>& channel, int device); // error set

private:
    DeviceManager();
    void onChannelFreed(Channel& channel);
    // A played channel was moved: its device drops what it buffered of it.
    void onChannelRepositioned(Channel& channel);
    // At the end of the process: closes every device and lets the mixing
    // threads finish before the process's statics go.
    static void closeAllAtExit();

    mutable std::mutex m_mutex; // guards m_devices, m_current
    std::map<int, std::shared_ptr<Device>> m_devices;
    int m_current = -1;
};

} // namespace bassimpl

#pragma once

// What the device, route and interruption tests share: the device-change
// callback as a host registers it, the platform's device list read straight
// from BASS, and the runs of a frame counter in what was heard.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vantic.h"

namespace test_support
{
// The device-change reports a host receives, in order. From inside a report
// it may choose a device again (`chooseInside`, once per report), as a host
// that answers every report does.
class DeviceReports
{
public:
    void attach(); // vantic_set_audio_device_change_callback with this
    std::vector<std::string> names() const;
    size_t count() const;
    void chooseInside(const std::string& uuid);

    static void Callback(const char* name, const char* second, void* self);

private:
    mutable std::mutex m_mutex; // guards the members below
    std::vector<std::string> m_names;
    std::vector<std::string> m_seconds;
    bool m_choose = false;
    std::string m_chooseUuid;
    int m_depth = 0;
};

// One entry of BASS's device list, as BASS gives it.
struct ListedDevice
{
    int index = 0;
    std::string driver;
    std::string name;
    unsigned flags = 0;
};
// Every device from index 1 on.
std::vector<ListedDevice> listedDevices();
// The system default device: the first from index 2 on that is enabled and
// the default, else BASS's default entry (index 1).
ListedDevice systemDefaultDevice();

// Runs of consecutive counter frames in a channel of what was heard (at
// least 32 frames long, so a scaled sample that happens to carry a counter
// value does not count).
struct CounterRun
{
    size_t from, to; // capture indexes, inclusive
    int64_t first, last;
};
std::vector<CounterRun> counterRunsOf(const std::vector<float>& samples);
} // namespace test_support

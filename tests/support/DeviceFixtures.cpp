/*
 * Records device-change reports under a mutex, reads the device list from BASS, and finds runs of
 * consecutive counter values in samples. Reports enter through Callback, which gets its object
 * back from the pointer attach registered, so that object has to outlive the registration. Tests
 * read copies, so further reports may arrive meanwhile.
 */
#include "DeviceFixtures.h"

#include <bass.h>
#include <gtest/gtest.h>

#include "AudioFixtures.h"

namespace test_support
{
void DeviceReports::attach() { vantic_set_audio_device_change_callback(Callback, this); }

std::vector<std::string> DeviceReports::names() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names;
}

size_t DeviceReports::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names.size();
}

void DeviceReports::chooseInside(const std::string& uuid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_choose = true;
    m_chooseUuid = uuid;
}

void DeviceReports::Callback(const char* name, const char* second, void* self)
{
    auto* reports = static_cast<DeviceReports*>(self);
    bool choose = false;
    std::string uuid;
    int depth = 0;
    {
        std::lock_guard<std::mutex> lock(reports->m_mutex);
        reports->m_names.push_back(name ? name : "(null)");
        reports->m_seconds.push_back(second ? second : "(null)");
        EXPECT_STREQ(second, "") << "the second text is always empty";
        choose = reports->m_choose;
        uuid = reports->m_chooseUuid;
        depth = ++reports->m_depth;
    }
    // A report that recursed without end would overflow the stack first.
    EXPECT_LE(depth, 2) << "a report from inside a report";
    // The mutex is released here because a report made from inside this call locks it again, and
    // std::mutex is not recursive. At depth 2 nothing is chosen, which ends the chain.
    if (choose && depth == 1) vantic_set_audio_device(uuid.c_str());
    std::lock_guard<std::mutex> lock(reports->m_mutex);
    --reports->m_depth;
}

std::vector<ListedDevice> listedDevices()
{
    std::vector<ListedDevice> devices;
    BASS_DEVICEINFO info{};
    for (DWORD index = 1; BASS_GetDeviceInfo(index, &info); ++index)
        devices.push_back({static_cast<int>(index), info.driver ? info.driver : "", info.name ? info.name : "",
                           static_cast<unsigned>(info.flags)});
    return devices;
}

ListedDevice systemDefaultDevice()
{
    const std::vector<ListedDevice> devices = listedDevices();
    for (const ListedDevice& device : devices)
        if (device.index >= 2 && (device.flags & BASS_DEVICE_DEFAULT) && (device.flags & BASS_DEVICE_ENABLED))
            return device;
    // With no devices at all the result is a default entry with index 0, which listedDevices never
    // gives.
    return devices.empty() ? ListedDevice{} : devices.front();
}

std::vector<CounterRun> counterRunsOf(const std::vector<float>& samples)
{
    std::vector<CounterRun> runs;
    for (size_t i = 0; i < samples.size();)
    {
        const int64_t f = counterFrame(samples[i]);
        if (f < 0)
        {
            ++i;
            continue;
        }
        // Each sample is compared with the one before it: frames 5, 6, 7, 9 end the run at 7, and
        // the search goes on at the 9.
        size_t j = i;
        while (j + 1 < samples.size() && counterFrame(samples[j + 1]) == counterFrame(samples[j]) + 1) ++j;
        if (j - i >= 32) runs.push_back({i, j, f, counterFrame(samples[j])});
        i = j + 1;
    }
    return runs;
}
} // namespace test_support

#pragma once

#include "bass.h"

#include "device/DeviceList.h"
#include "device/OutputDevice.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace bassimpl {

class Channel;
class PlayingSet;

// One initialised output device: its back-end with the two output threads
// and the channels that play on it.
class Device : public std::enable_shared_from_this<Device>
{
public:
    Device(int index, const DeviceEntry& entry);
    ~Device();

    // Opens the back-end at `rate` (exactly, with `exactRate`); false with
    // the error set when it cannot. Called again by a re-initialisation,
    // which keeps the channels and their play state.
    bool open(int rate, bool exactRate, DWORD initFlags);
    // Stops the threads and closes the back-end; never waits for the mixing
    // thread. `atExit` runs on the mixing thread after its last fill.
    void close(std::function<void()> atExit = nullptr);

    int index() const { return m_index; }
    const DeviceEntry& entry() const { return m_entry; }
    int rate() const;
    DWORD initFlags() const;
    int latencyMs() const;
    int minBufferMs() const;

    bool start(); // error set on failure
    void pause();
    void stop();
    // 0 stopped, 1 running, 2 paused, 3 lost.
    int startedState() const;

    // Channels of this device (played on it or moved to it).
    void adopt(const std::shared_ptr<Channel>& channel);
    void release(const Channel& channel);
    std::vector<std::shared_ptr<Channel>> members() const;

    bool play(const std::shared_ptr<Channel>& channel, bool restart); // error set on failure
    bool pauseChannel(const Channel& channel);
    bool stopChannel(const Channel& channel);
    bool isPlaying(const Channel& channel) const;

private:
    // The output and its playing set, taken together under the lock.
    std::pair<std::shared_ptr<OutputDevice>, std::shared_ptr<PlayingSet>> current() const;
    std::unique_ptr<Output> makeOutput();
    // The registered channels that play on this device or would play on it.
    std::vector<std::shared_ptr<Channel>> channelsOnIt() const;
    void onFail();

    const int m_index;
    const DeviceEntry m_entry;

    mutable std::mutex m_mutex; // guards m_output, m_playing, m_rate, m_initFlags, m_members
    std::shared_ptr<OutputDevice> m_output;
    std::shared_ptr<PlayingSet> m_playing;
    int m_rate = 0;
    DWORD m_initFlags = 0;
    std::vector<std::weak_ptr<Channel>> m_members;
};

} // namespace bassimpl

#pragma once

#include "bass.h"

#include "device/DeviceList.h"
#include "device/OutputDevice.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

    // Opens the back-end at `rate` (exactly, with `exactRate`) in stereo;
    // false with the error set when it cannot. Called again by a
    // re-initialisation, which keeps the channels and their play state.
    // A channel with more channels than the output has, played on it,
    // opens the output again with its count where the back-end takes it,
    // so a multichannel mix is not downmixed at the device.
    bool open(int rate, bool exactRate, DWORD initFlags);
    // Stops the threads and closes the back-end; never waits for the mixing
    // thread. `atExit` runs on the mixing thread after its last fill.
    void close(std::function<void()> atExit = nullptr);

    int index() const { return m_index; }
    const DeviceEntry& entry() const { return m_entry; }
    int rate() const;
    int channels() const; // what the output plays, 0 without one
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
    // The channel was repositioned: when it is all that plays and the
    // back-end holds only the silence of a start, its first frames need not
    // wait behind it.
    void restartIfSilent(const Channel& channel);
    // Has the mixing thread top up at once (a channel was repositioned).
    void wake();

private:
    // The output and its playing set, taken together under the lock.
    std::pair<std::shared_ptr<OutputDevice>, std::shared_ptr<PlayingSet>> current() const;
    static constexpr int kStereo = 2;

    std::unique_ptr<Output> makeOutput(const std::string& capture);
    // Opens a new output in place of the current one and carries the
    // channels over; false when the new one cannot be opened.
    bool replaceOutput(int rate, bool exactRate, DWORD initFlags, int channels, bool closeOldFirst);
    // Widens the output for a channel about to play, where the back-end
    // takes it; under m_openMutex.
    void widenFor(const Channel& channel);
    // The registered channels that play on this device or would play on it.
    std::vector<std::shared_ptr<Channel>> channelsOnIt() const;
    void onFail();

    const int m_index;
    const DeviceEntry m_entry;

    // One opening, widening or change of the playing set at a time, so none
    // lands in a set that an opening is carrying over; taken before m_mutex.
    std::mutex m_openMutex;
    std::string m_capture;  // the capture file of the last opening, if any; under m_openMutex

    mutable std::mutex m_mutex; // guards m_output, m_playing, m_rate, m_exactRate, m_initFlags, m_members
    std::shared_ptr<OutputDevice> m_output;
    std::shared_ptr<PlayingSet> m_playing;
    int m_rate = 0;
    bool m_exactRate = false;
    DWORD m_initFlags = 0;
    std::vector<std::weak_ptr<Channel>> m_members;
};

} // namespace bassimpl

#pragma once

#include "device/DeviceSource.h"
#include "device/Output.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace bassimpl {

// Timing of a device, in milliseconds.
struct DeviceTiming
{
    int bufferMs = 500; // mixed audio held ahead of the back-end
    int periodMs = 10;  // one write to the back-end
    int updateMs = 10;  // how often the mix is topped up
};

// One running output: a mixing thread that has the source top up what it
// buffers (user code runs there), and a writer thread that runs no user code
// and feeds the back-end one period at a time from the source. Neither
// stop, pause nor close waits for the mixing thread: it is told to end and
// ends on its own; close waits only for the writer, which closes the
// back-end. A back-end failure marks the device lost and `onFail` runs once,
// on the mixing thread.
class OutputDevice
{
public:
    enum State { Stopped = 0, Running = 1, Paused = 2, Lost = 3 };

    using FailHandler = std::function<void()>;
    // Makes the source once the back-end tells the format it really runs at.
    using SourceFactory = std::function<std::shared_ptr<DeviceSource>(const OutputFormat&)>;

    // `driver` names the device to the fault switch (an aimed fault fails
    // only the device of its driver).
    OutputDevice(std::string name, std::unique_ptr<Output> output, std::shared_ptr<DeviceSource> source, FailHandler onFail,
                 std::string driver = std::string());
    ~OutputDevice();

    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Opens the back-end and starts both threads, running. False when the
    // back-end cannot be opened.
    bool open(OutputFormat format, const DeviceTiming& timing);
    bool open(OutputFormat format, const DeviceTiming& timing, const SourceFactory& makeSource);
    bool start();  // false when lost or a fault is injected
    void pause();  // keeps the buffered mix
    void stop();   // discards the buffered mix
    // Wakes the mixing thread to top up at once (a channel started).
    void wake();
    // A channel that starts afresh while the back-end has been given only
    // silence since it was last empty (an output started before anything
    // played; never silence that follows sound): the writer
    // stops waiting for the back-end's clock, drops that silence and waits,
    // a bounded time, for the source to be ready, so that the channel's
    // first frames are heard a back-end's buffer sooner. False when the
    // back-end may hold sound, or the device is not running.
    bool restartIfSilent();
    // `atExit` runs on the mixing thread once it has left its last fill, so
    // work that must not wait for a fill in progress (freeing the channels
    // it pulls) happens there.
    void close(std::function<void()> atExit = nullptr);

    // Waits, up to `limit`, until every mixing thread of the process has
    // ended; for the end of the process, when nothing may run any more.
    static bool waitForMixingThreads(std::chrono::milliseconds limit);

    State state() const;
    int rate() const { return m_format.rate; }
    int channels() const { return m_format.channels; }
    int periodFrames() const { return m_format.periodFrames; }
    // The most channels the back-end could be opened with.
    int maxChannels() const { return m_format.maxChannels; }
    // Frames the back-end has been given, and of those, roughly heard.
    uint64_t framesWritten() const;
    int latencyMs() const;
    int bufferMs() const { return m_timing.bufferMs; }

private:
    struct Shared;
    static void mixLoop(std::shared_ptr<Shared> shared);
    static void writeLoop(std::shared_ptr<Shared> shared);

    std::string m_name;
    std::string m_driver;
    OutputFormat m_format;
    DeviceTiming m_timing;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<std::thread> m_writer;
};

} // namespace bassimpl

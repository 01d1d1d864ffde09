#pragma once

#include <chrono>
#include <cstdint>

namespace bassimpl {

// What a device asks of its back-end when it opens it. `rate` is updated to
// the rate the back-end really runs at; with `exactRate` a back-end that
// cannot run at exactly `rate` refuses to open. A back-end that cannot play
// `channels` channels refuses to open too; it tells in `maxChannels` how
// many it could take.
struct OutputFormat
{
    // What back-ends without hardware (null, capture) take.
    static constexpr int kAnyChannels = 32;

    int rate = 48000;
    int channels = 2;
    int periodFrames = 480;  // frames per write
    int bufferFrames = 1920; // frames the back-end may hold ahead
    int periodsPerWake = 1;  // periods the writer hands over at a time before it waits
    bool exactRate = false;
    int maxChannels = 0;     // written by the back-end's open
};

// One sink of a device's mix (sound card, null, capture file). Every call but
// the constructor comes from the device's writer thread, one at a time.
class Output
{
public:
    virtual ~Output() = default;

    // Opens the back-end; false (logged) when it cannot.
    virtual bool open(OutputFormat& format) = 0;

    // Plays `frames` interleaved float frames; blocks while the back-end is
    // full. False means the back-end is lost for good.
    virtual bool write(const float* samples, int frames) = 0;

    // Throws away what the back-end still holds (pause, stop).
    virtual void drop() = 0;

    // Ends a write's wait for the back-end's clock at once; the only call
    // that may come from another thread. The device drops what the
    // back-end holds next. Back-ends that wait in the driver ignore it.
    virtual void interrupt() {}
    // Forgets an interrupt not yet acted on: the next wait is kept. Called
    // by the writer only.
    virtual void keepPace() {}

    virtual void close() = 0;

    // Frames the back-end holds ahead of what is heard, once open.
    virtual int latencyFrames() const = 0;

    // When the next write counts as handed over. A back-end woken once for
    // several periods takes the later ones ahead of that time; the epoch
    // (the default) means at once.
    virtual std::chrono::steady_clock::time_point handOverTime() const { return {}; }
};

} // namespace bassimpl

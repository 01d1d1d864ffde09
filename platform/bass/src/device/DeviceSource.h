#pragma once

#include <chrono>

namespace bassimpl {

// What an output device plays. The device's mixing thread calls `fill` to
// top up what the source holds ahead (user code runs there); the writer
// thread calls `take` for each period, which must not run user code or wait
// for the mixing thread. The mixing thread sleeps between top-ups until
// `take` says one is due, so it wakes a few times a second, not every
// period.
class DeviceSource
{
public:
    virtual ~DeviceSource() = default;

    // Tops up the buffered audio; `frames` is the most to add per channel
    // in this call. Returns true when it added something.
    virtual bool fill(int frames) = 0;
    // Fills `out` with the next `frames` buffered frames, silence where it
    // has none. They count as handed over from `handOver` on (the epoch: at
    // once; a back-end may take a period ahead of its time). Returns true
    // when the source wants `fill` soon: what it holds ran low, or it has
    // something to drop or finish.
    virtual bool take(float* out, int frames, std::chrono::steady_clock::time_point handOver) = 0;
    // Throws away everything buffered (the device stopped).
    virtual void discard() = 0;
    // Whether no playing channel waits to be filled before it is taken
    // from (one just started or repositioned).
    virtual bool ready() const { return true; }
};

} // namespace bassimpl

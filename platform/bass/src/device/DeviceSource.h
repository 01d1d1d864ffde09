#pragma once

namespace bassimpl {

// What an output device plays. The device's mixing thread calls `fill` to
// top up what the source holds ahead (user code runs there); the writer
// thread calls `take` for each period, which must not run user code or wait
// for the mixing thread.
class DeviceSource
{
public:
    virtual ~DeviceSource() = default;

    // Tops up the buffered audio; `frames` is the most to add per channel
    // in this call. Returns true when it added something.
    virtual bool fill(int frames) = 0;
    // Mixes `frames` buffered frames into `out` (zeroed by the caller).
    virtual void take(float* out, int frames) = 0;
    // Throws away everything buffered (the device stopped).
    virtual void discard() = 0;
};

} // namespace bassimpl

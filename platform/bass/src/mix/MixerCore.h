#pragma once

#include "mix/MixerInput.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bassimpl {

// The mixing engine behind a mixer stream: sums its inputs at the mixer's
// rate and channel count. The input list is published as an immutable
// snapshot, so adding or removing inputs and changing their flags never waits
// for a mixing pass, even from inside a pass (an input's procedure or a
// mix-time sync). Pulls are serialised among themselves.
class MixerCore
{
public:
    // Bit of an input's flags that keeps it from being pulled.
    static constexpr uint32_t kPaused = 0x20000;
    // Length of the ramp-in of a new input.
    static constexpr int kRampMilliseconds = 5;

    // Called in the pulling thread when an input (handle) or, with handle 0,
    // the mix as a whole, runs short (data 0) and when data returns (data 1).
    using StallHandler = std::function<void(uint32_t handle, uint32_t data)>;

    MixerCore(int rate, int channels, bool nonStop);

    int rate() const { return m_rate; }
    int channels() const { return m_channels; }
    bool nonStop() const { return m_nonStop; }
    int rampFrames() const { return m_rate * kRampMilliseconds / 1000; }

    void setStallHandler(StallHandler handler);

    // False when an input with the same handle is already plugged in.
    bool add(std::shared_ptr<MixerInput> input);
    bool remove(uint32_t handle);
    std::shared_ptr<MixerInput> find(uint32_t handle) const;
    std::vector<uint32_t> handles() const;
    // The input's flags after the change, or -1 when it is not plugged in.
    int64_t setFlags(uint32_t handle, uint32_t flags, uint32_t mask);

    // Buffered input and filter state is dropped before the next pass.
    void clearBuffers() { m_clearRequests.fetch_add(1, std::memory_order_acq_rel); }

    // Up to `frames` mixed frames. With non-stop the block is always full.
    // Otherwise: 0 while no input delivers (all paused or stalled, or no
    // inputs), the last frames and then kPullEnded once every input has
    // ended. `at` is where the block lies in the mix (see MixerInput).
    int pull(float* out, int frames, MixerInput::MixTime at = MixerInput::MixTime{0, 0});

private:
    using InputList = std::vector<std::shared_ptr<MixerInput>>;

    std::shared_ptr<const InputList> snapshot() const;
    void stall(uint32_t handle, uint32_t data);

    const int m_rate;
    const int m_channels;
    const bool m_nonStop;

    mutable std::mutex m_listMutex;  // guards m_inputs (the pointer, never the list it points to)
    std::shared_ptr<const InputList> m_inputs;

    std::atomic<uint64_t> m_clearRequests{0};

    std::mutex m_pullMutex;  // guards m_handler, m_scratch, m_clearsDone, m_dry and the inputs' pulling state
    StallHandler m_handler;  // set before the first pull
    std::vector<float> m_scratch;
    uint64_t m_clearsDone = 0;
    bool m_dry = false;
};

} // namespace bassimpl

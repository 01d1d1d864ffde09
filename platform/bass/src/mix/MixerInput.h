#pragma once

#include "mix/ChannelMatrix.h"
#include "mix/PullSource.h"
#include "mix/Resampler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bassimpl {

// One input of a mixer: its source, the conversion to the mixer's rate and
// channel count, its start delay and ramp-in, and its stall/end state.
// The flags are atomic and may be changed from any thread; everything else
// belongs to the thread that pulls the mixer.
class MixerInput
{
public:
    struct Format
    {
        int rate;
        int channels;
    };

    struct Block
    {
        int frames = 0;         // frames placed in the block (delay silence counts)
        bool fromSource = false; // the source delivered at least one frame
        bool ended = false;     // the input has ended (its tail is in this block)
        bool stalled = false;   // the source ran short and has not ended
    };

    // rampFrames: length of the ramp-in in mixer frames, 0 for none.
    MixerInput(uint32_t handle, PullFunction source, Format input, Format mixer, uint32_t flags,
               int64_t delayFrames, int rampFrames, int quality);

    uint32_t handle() const { return m_handle; }
    Format inputFormat() const { return m_inputFormat; }
    std::atomic<uint32_t>& flags() { return m_flags; }
    bool valid() const { return !m_resampler || m_resampler->valid(); }

    // Fills `frames` mixer frames of `out` (silence where nothing came) and
    // says what happened.
    Block readBlock(float* out, int frames);
    // Counts the start delay down without pulling (while the input is paused).
    void skipDelay(int frames);
    // The input ends after this many frames of its own audio (-1: at its end).
    void setLength(int64_t frames) { m_lengthLeft = frames; }

    bool ended() const { return m_ended; }
    bool stallReported() const { return m_stallReported; }
    void setStallReported(bool reported) { m_stallReported = reported; }

    // Drops buffered input and filter state (the mixer was repositioned).
    void clearBuffers();
    // Counts the source's repositionings; when the count has moved at the
    // start of a block, what the conversion still holds is from before the
    // move and is dropped.
    void watchRepositions(std::function<uint64_t()> generation);

private:
    int pullConverted(float* out, int frames);
    int pullSource(float* out, int frames);
    int readConverted(float* out, int frames, bool& ended);
    bool probeRevival(int frames);
    void dropStaleConversion();

    const uint32_t m_handle;
    PullFunction m_source;
    const Format m_inputFormat;
    const Format m_mixerFormat;
    std::atomic<uint32_t> m_flags;

    int m_workChannels;                 // channels through the resampler
    ChannelMatrix m_before;             // input -> work (downmix)
    ChannelMatrix m_after;              // work -> mixer (upmix)
    std::unique_ptr<Resampler> m_resampler; // null at equal rates
    PullFunction m_convertedSource;     // m_source through m_before

    int64_t m_delayLeft;
    int64_t m_lengthLeft = -1;
    int m_rampFrames;
    int m_rampDone = 0;
    bool m_ended = false;
    bool m_stallReported = false;
    std::function<uint64_t()> m_generation; // the source's repositioning count, or empty
    uint64_t m_seenGeneration = 0;

    std::vector<float> m_sourceBuffer;  // input-format frames for the downmix
    std::vector<float> m_workBuffer;    // work-format frames for the upmix
    std::vector<float> m_pending;       // frames read while probing an ended source
    size_t m_pendingOffset = 0;         // in samples
};

} // namespace bassimpl

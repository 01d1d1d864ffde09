#pragma once

#include "mix/ChannelMatrix.h"
#include "mix/PullSource.h"
#include "mix/Resampler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    // Where the mix stands at the start of a block: the mixer's position
    // (its frames) and how often it was repositioned.
    struct MixTime
    {
        uint64_t frame;
        uint64_t generation;
    };

    // rampFrames: length of the ramp-in in mixer frames, 0 for none.
    MixerInput(uint32_t handle, PullFunction source, Format input, Format mixer, uint32_t flags,
               int64_t delayFrames, int rampFrames, int quality);
    virtual ~MixerInput() = default;

    uint32_t handle() const { return m_handle; }
    Format inputFormat() const { return m_inputFormat; }
    std::atomic<uint32_t>& flags() { return m_flags; }
    bool valid() const { return !m_resampler || m_resampler->valid(); }
    // The input converts its source's rate (and so holds some of its frames).
    bool resamples() const { return m_resampler != nullptr; }

    // Fills `frames` mixer frames of `out` (silence where nothing came) and
    // says what happened. `at` places the block in the mix, so that what the
    // source gave can later be matched with what was heard.
    Block readBlock(float* out, int frames, MixTime at = MixTime{0, 0});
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
    // The source's own position (its frames), read around each block.
    void watchSourcePosition(std::function<uint64_t()> position);
    // The source's position that the mix had reached at mixer frame
    // `mixerFrame` of mixer generation `mixerGeneration`: what the source gave
    // up to the frame of the mix that is heard now. -1 when no block applies
    // (none since the mix or the source was repositioned). Any thread.
    int64_t sourcePositionAt(uint64_t mixerFrame, uint64_t mixerGeneration) const;

protected:
    // The input has just given out the last of its audio (mixing thread).
    virtual void onEnded() {}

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

    // One block the source gave frames to: mixer frames [mixStart, mixEnd)
    // carried its frames [sourceStart, sourceEnd).
    struct Given
    {
        uint64_t mixStart = 0;
        uint64_t mixEnd = 0;
        uint64_t sourceStart = 0;
        uint64_t sourceEnd = 0;
        uint64_t mixGeneration = 0;
        uint64_t sourceGeneration = 0;
    };
    // Seconds of blocks at the smallest block sizes a device asks for; more
    // than any output holds ahead.
    static constexpr size_t kGivenBlocks = 256;
    void recordGiven(const Given& given);
    // The source's position less what the resampler holds of it: the
    // source frames the output so far stands for.
    uint64_t representedSource() const;

    std::function<uint64_t()> m_sourcePosition; // empty: nothing is recorded
    mutable std::mutex m_givenMutex; // guards m_given, m_givenCount, m_givenNext
    std::array<Given, kGivenBlocks> m_given{};
    size_t m_givenCount = 0;
    size_t m_givenNext = 0;
};

} // namespace bassimpl

#pragma once

namespace bassimpl {

// An in-place processor of interleaved float audio with a parameter record.
// setParameters and getParameters may be called from any thread while
// process runs on the thread that pulls the audio; each effect guards its
// own parameters. A refused record (non-finite or out-of-range values)
// leaves the effect exactly as it was.
class Effect
{
public:
    virtual ~Effect() = default;

    virtual bool setParameters(const void* params) = 0;
    virtual bool getParameters(void* params) const = 0;
    virtual void process(float* interleaved, int frames, int channels, int rate) = 0;
    // Forgets the audio history (filter state, envelopes), keeps the parameters.
    virtual void reset() = 0;
};

} // namespace bassimpl

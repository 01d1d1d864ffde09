#pragma once

#include <memory>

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

    // The effect for a type id (BASS_FX_VOLUME, BASS_FX_BFX_*), or null for
    // a type this layer does not have.
    static std::unique_ptr<Effect> create(unsigned long type);
};

// Whether channel c of a frame is selected by an effect's channel field:
// -1 selects every channel, otherwise bit c of the mask.
inline bool channelSelected(int selection, int c)
{
    return selection == -1 || (c < 31 && (selection >> c) & 1);
}

// A channel field is valid when it is -1 or a non-empty mask.
inline bool validChannelSelection(int selection)
{
    return selection == -1 || selection > 0;
}

} // namespace bassimpl

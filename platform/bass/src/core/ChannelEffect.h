#pragma once

namespace bassimpl {

// An effect on a channel, run in the channel's pull.
class ChannelEffect
{
public:
    virtual ~ChannelEffect() = default;
    // False (nothing applied) for invalid or non-finite parameters.
    virtual bool setParameters(const void* params) = 0;
    virtual bool getParameters(void* params) = 0;
    virtual void process(float* interleaved, int frames, int channels, int rate) = 0;
    virtual void reset() = 0;
};

} // namespace bassimpl

#pragma once

#include <bass.h>

#include <memory>
#include <string>

// One queued or playing track. What stands so far are the operations its
// gapless channel and the mixer rely on: the sample pull of the last stage of
// its audio path, its decoder channel, its gapless channel, its identity, whether it is being let go, its
// seek, and taking over a finishing track's gapless channel.
class CachingAudioStream : public std::enable_shared_from_this<CachingAudioStream>
{
public:
    virtual ~CachingAudioStream() = default;

    // Up to length bytes of interleaved float samples; the count written, or
    // 0xFFFFFFFF when nothing could be read. A short read is returned as is.
    virtual DWORD readData(void* buffer, DWORD length) = 0;
    virtual HSTREAM sourceChannel() = 0;
    // The gapless channel's handle, 0 without one.
    virtual HSTREAM channel() = 0;
    virtual std::string identifier() = 0;
    virtual bool isDying() = 0;
    virtual bool seekTime(double seconds) = 0;
    // Called on the next track by the gapless channel of the finishing one.
    virtual void stealGaplessStream(const std::shared_ptr<CachingAudioStream>& finishing) = 0;
};

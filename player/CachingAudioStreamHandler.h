#pragma once

#include <memory>

class CachingAudioStream;

// Receives the life events of playing items (the player implements it).
// The first three arrive on a ThreadPool worker, never on an audio thread.
// Handlers are never deleted through this interface.
class CachingAudioStreamHandler
{
public:
    virtual void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    virtual void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    virtual void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    virtual void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) = 0;
    virtual void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) = 0;

protected:
    ~CachingAudioStreamHandler() = default;
};

#pragma once

#include <functional>
#include <memory>
#include <string>

class AudioRendererObserver;
class Mixer;
class CachingAudioStream;

// The back-end that takes the mix to the listener. The player holds exactly
// one and replaces it when the output route changes. Renderers are made with
// std::make_shared of their own type, so the shared pointer destroys them as
// that type (the base has no virtual destructor by design).
class AudioRenderer : public std::enable_shared_from_this<AudioRenderer>
{
public:
    explicit AudioRenderer(AudioRendererObserver* observer) : m_observer(observer) {}

    // Hands the renderer the BASS handle of the mixer stream.
    virtual void setMixer(unsigned mixer) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop(bool flush, bool finished) = 0;
    // Does nothing and never calls the completion function.
    virtual void fastSeek(double seconds, std::function<void(bool)> completion);
    virtual std::string state() = 0;
    // Where the stream is heard: the stream's heard position (what the mix
    // and the device hold of it is not heard yet).
    virtual double position(std::shared_ptr<CachingAudioStream> stream);
    virtual double position();
    virtual void prepStreamForImmediatePlayback(std::shared_ptr<Mixer> mixer,
                                                std::shared_ptr<CachingAudioStream> stream);
    // Adjusts the wanted mixer format in place before the mixer is built.
    virtual void adjustSampleRateAndChannels(int& sampleRate, int& channels) = 0;
    // True when the renderer pulls a decode-only mixer itself.
    virtual bool isVirtual() = 0;
    virtual bool rendersAhead();
    virtual bool useSoftFades();
    virtual void suspendDevice();
    virtual std::string name() = 0;

protected:
    AudioRendererObserver* m_observer; // not owned
};

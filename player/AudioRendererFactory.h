#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AudioRenderer.h"

class AudioRendererObserver;
class NetworkConnection;

// BASS plays the mixer stream on a BASS output device itself; this renderer
// only answers questions, and its transport operations do nothing (the mixer
// and the player start and pause the device stream).
class AudioRendererBass : public AudioRenderer
{
public:
    explicit AudioRendererBass(AudioRendererObserver* observer) : AudioRenderer(observer) {}

    void setMixer(unsigned) override {}
    void pause() override {}
    void resume() override {}
    void stop(bool, bool) override {}
    std::string state() override { return "stopped"; }
    // Raises the rate to at least 44100; the channel count stays.
    void adjustSampleRateAndChannels(int& sampleRate, int& channels) override;
    bool isVirtual() override { return false; }
    std::string name() override { return "bass"; }

    virtual ~AudioRendererBass() = default;
};

// The renderer for an output route: JACK for the route "JACK" exactly, the
// BASS device renderer for any other name. The connections are not used.
std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string& route,
                                                   const std::vector<std::shared_ptr<NetworkConnection>>& connections);

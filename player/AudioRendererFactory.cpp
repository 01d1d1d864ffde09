/*
 * Picks the output back-end from the route name and keeps the BASS mixer rate from falling below
 * 44100.
 */
#include "AudioRendererFactory.h"

#include <algorithm>

#include "AudioRendererJACK.h"

void AudioRendererBass::adjustSampleRateAndChannels(int& sampleRate, int&)
{
    sampleRate = std::max(sampleRate, 44100);
}

std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string& route,
                                                   const std::vector<std::shared_ptr<NetworkConnection>>&)
{
    // The match is case-sensitive, so "jack" or an empty route gets BASS.
    if (route == "JACK") return std::make_shared<AudioRendererJACK>(observer);
    return std::make_shared<AudioRendererBass>(observer);
}

/*
 * Lifts low mixer rates for BASS output: 22050 becomes 44100, 48000 stays.
 */
#include "AudioRendererBass.h"

#include <algorithm>

void AudioRendererBass::adjustSampleRateAndChannels(int& sampleRate, int&)
{
    sampleRate = std::max(sampleRate, 44100);
}

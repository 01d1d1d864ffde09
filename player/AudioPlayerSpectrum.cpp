// The player's spectrum feed: the "Player FFT Thread" over the mix, and the
// latest values the visualiser collects.
#include "AudioPlayer.h"
#include "CachingAudioStream.h"
#include "Mixer.h"

void AudioPlayer::startSpectrumFeed()
{
    m_spectrum.start([this](float* values) { return m_mixer->getFrequencyData(values); },
                     [this] {
                         const StreamPtr current = currentStream();
                         return current ? current->progress() : 0.0;
                     });
}

void AudioPlayer::getLatestFrequencyValues(std::vector<float>& values, bool wanted)
{
    m_spectrum.latestFrequencyValues(values, wanted);
}

int AudioPlayer::getLatestProgress() const { return m_spectrum.latestProgress(); }

int AudioPlayer::getLatestSampleRate() const { return m_spectrum.latestSampleRate(); }

/*
 * Fallbacks for renderers that don't override them: seeking, preparing and suspending do nothing,
 * and a null stream is heard at 0.
 */
#include "AudioRenderer.h"

#include "CachingAudioStream.h"

void AudioRenderer::fastSeek(double, std::function<void(bool)>) {}

double AudioRenderer::position(std::shared_ptr<CachingAudioStream> stream)
{
    return stream ? stream->heardPosition() : 0.0;
}

double AudioRenderer::position()
{
    return 0.0;
}

void AudioRenderer::prepStreamForImmediatePlayback(std::shared_ptr<Mixer>, std::shared_ptr<CachingAudioStream>) {}

bool AudioRenderer::rendersAhead()
{
    // A renderer that pulls its own mixer counts as rendering ahead unless it overrides this.
    return isVirtual();
}

bool AudioRenderer::useSoftFades()
{
    return true;
}

void AudioRenderer::suspendDevice() {}

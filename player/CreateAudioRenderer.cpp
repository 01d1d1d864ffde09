/*
 * Picks the renderer class by an exact, case-sensitive comparison, so "jack" or an empty route
 * gives the BASS renderer.
 */
#include "CreateAudioRenderer.h"

#include "AudioRendererBass.h"
#include "AudioRendererJACK.h"

std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string& route,
                                                   const std::vector<std::shared_ptr<NetworkConnection>>&)
{
    if (route == "JACK") return std::make_shared<AudioRendererJACK>(observer);
    return std::make_shared<AudioRendererBass>(observer);
}

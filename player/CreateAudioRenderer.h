#pragma once

#include <memory>
#include <string>
#include <vector>

class AudioRenderer;
class AudioRendererObserver;
class NetworkConnection;

// The renderer for an output route: JACK for the route "JACK" exactly, the
// BASS device renderer for any other name. The connections are not used.
std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string& route,
                                                   const std::vector<std::shared_ptr<NetworkConnection>>& connections);

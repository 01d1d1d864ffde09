/*
 * Compares the last route with the new one by a few ordered tests, the first match deciding; a
 * change between two ordinary routes keeps the renderer.
 */
#include "PlayerRoute.h"

namespace
{
constexpr const char* kNetworkRoute = "DLNA";
constexpr const char* kJackRoute = "JACK";
} // namespace

bool PlayerRoute::NeedsSwitch(const std::string& lastIdentifier, const std::string& lastName,
                              const std::string& identifier, const std::string& name)
{
    const bool wasNetwork = lastName == kNetworkRoute;
    const bool isNetwork = name == kNetworkRoute;
    if (wasNetwork != isNetwork) return true;
    // Both flags are equal by now, so this compares two network routes.
    if (wasNetwork && isNetwork && identifier != lastIdentifier) return true;
    if (name == kJackRoute && lastIdentifier != kJackRoute) return true;
    // The JACK renderer stays only while the route is JACK.
    return lastName == kJackRoute && name != kJackRoute;
}

#pragma once

#include <string>

#include "Mutex.h"

// The player's output route: the last route it was given, changed one route
// change at a time under `mutex`, and the decision whether a new route
// needs another renderer (a pure rule, told on its own so it is tested on a
// table).
//
// Lock order: `mutex` comes before the player's idle and reconfigure locks
// (a route switch rebuilds the mix and may restart the output).
struct PlayerRoute
{
    // Route changes, one at a time.
    Mutex mutex;
    std::string lastIdentifier GUARDED_BY(mutex);
    std::string lastName GUARDED_BY(mutex);

    // Whether the route (identifier, name) after the last one needs a new
    // renderer: entering or leaving a network ("DLNA") route, another
    // network route, entering JACK (identifier "JACK" not the last one), or
    // leaving the JACK route for any other.
    static bool NeedsSwitch(const std::string& lastIdentifier, const std::string& lastName,
                            const std::string& identifier, const std::string& name);
};

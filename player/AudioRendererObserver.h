#pragma once

// How a renderer may ask the player to flush the mix from a mixer time (in
// seconds). The player implements it; no renderer calls it yet.
class AudioRendererObserver
{
public:
    virtual void onFlushRequested(double mixerTime) = 0;
};

#pragma once

#include <bass.h>

#include <memory>

// The single output mix. What stands so far is what its inputs rely on:
// plugging a decode stream in as an input, paused or not.
class Mixer : public std::enable_shared_from_this<Mixer>
{
public:
    virtual ~Mixer() = default;

    virtual void addStream(DWORD stream, bool paused) = 0;
};

#pragma once

#include <string>
#include <vector>

// One format a device supports or runs at.
struct AudioDeviceFormat
{
    int sampleRate = 0;
    int bitDepth = 0;
    int channels = 0;
};

// One entry of the output device list.
struct AudioDevice
{
    int index = 0;          // BASS device index (0 for the JACK device); not sent to the host
    std::string uuid;       // BASS's driver identifier, "jack" for the JACK device
    std::string name;       // BASS's description, "JACK" for the JACK device
    bool enabled = false;
    bool defaulted = false; // the system default output
    int flags = 0;          // BASS device flags as BASS reports them
    std::string transport;  // kind of connection (empty on Linux)
    std::vector<AudioDeviceFormat> formats;
    AudioDeviceFormat activeFormat;
};

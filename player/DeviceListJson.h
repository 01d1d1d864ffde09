#pragma once

#include <memory>
#include <string>
#include <vector>

struct AudioDevice;

namespace api_json
{
// The device list of vantic_get_audio_devices: one object per device in list
// order, keys "uuid", "name", "enabled", "defaulted", "flags", "transport",
// "formats" and "activeFormat" (formats as "sampleRate", "bitDepth",
// "channels"); the BASS index is not sent. Texts are written up to their
// first NUL byte, each byte that is not well-formed UTF-8 as '?'; an empty
// pointer in the list is left out.
std::string write_audio_devices(const std::vector<std::shared_ptr<AudioDevice>>& devices);
} // namespace api_json

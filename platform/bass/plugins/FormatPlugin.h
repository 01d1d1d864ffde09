#pragma once

// The core every format plug-in of the platform is built on: a plug-in
// names its format family and formats, and this decodes its files with the
// platform's decoder, reading them through the add-on table's file
// functions and giving its streams to the library through CreateStream.

#include "core/FfmpegDecoder.h"

#include "bass_addon.h"

namespace bassplugin {

struct PluginFormats
{
    bassimpl::DecodeFamily family;
    DWORD ctype; // told for streams whose container names no type of its own
    BASS_PLUGININFO info;
};

// The answer of a plug-in's BASSplugin entry to each face.
const void* answerFace(const PluginFormats& formats, DWORD face);

} // namespace bassplugin

#define BASS_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

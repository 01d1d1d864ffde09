#pragma once

// The probes open files through the platform library as the engine does:
// with its format plug-ins loaded first, as the player loads them at its
// start (by file name, from the platform library's own directory). Without
// them the library decodes only its own formats (MP3, WAV and AIFF, Ogg
// Vorbis, Opus).
#include "bass.h"

#include <cstdio>
#include <initializer_list>

inline void loadFormatPlugins()
{
    for (const char* file : {"libbass_aac.so", "libbassalac.so", "libbassflac.so", "libbassape.so", "libbass_mpc.so",
                             "libbassdsd.so"})
        if (!BASS_PluginLoad(file, 0))
            std::fprintf(stderr, "format plug-in %s not loaded (BASS error %d)\n", file, BASS_ErrorGetCode());
}

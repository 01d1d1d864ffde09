// A stand-in for one of the format plug-ins the player loads by file name
// (built once per name by the tests' CMake list). It tells its
// formats like a real plug-in and is offered every file, but decodes none:
// it refuses each file, so the built-in decoders take it. Built with
// STANDIN_VERSION, STANDIN_CTYPE, STANDIN_NAME and STANDIN_PATTERN, and
// optionally STANDIN_NAME2 and STANDIN_PATTERN2 for a second format.
#include "PluginEntry.h"

#include <atomic>

namespace {

std::atomic<int> g_offers{0};

HSTREAM CALLBACK streamCreate(BASSFILE, DWORD)
{
    ++g_offers;
    auto* bassfunc = static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON));
    if (bassfunc)
        bassfunc->SetError(BASS_ERROR_FILEFORM);
    return 0;
}

const BASS_PLUGINFORM kFormats[] = {
    {STANDIN_CTYPE, STANDIN_NAME, STANDIN_PATTERN},
#ifdef STANDIN_NAME2
    {STANDIN_CTYPE + 1, STANDIN_NAME2, STANDIN_PATTERN2},
#endif
};
const BASS_PLUGININFO kInfo = {STANDIN_VERSION, sizeof(kFormats) / sizeof(kFormats[0]), kFormats};

} // namespace

PLUGIN_EXPORT const void* BASSplugin(DWORD face)
{
    return testplugin::answerFace(face, &kInfo, &streamCreate);
}

// How many files the plug-in was offered.
PLUGIN_EXPORT int standin_plugin_offers()
{
    return g_offers.load();
}

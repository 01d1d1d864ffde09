// The entry of one format plug-in, built once per plug-in by the CMake list
// with PLUGIN_FAMILY, PLUGIN_CTYPE, PLUGIN_VERSION, PLUGIN_NAME and
// PLUGIN_PATTERN, and optionally PLUGIN_NAME2 and PLUGIN_PATTERN2 for a
// second format of the same family.
#include "FormatPlugin.h"

namespace {

const BASS_PLUGINFORM kFormats[] = {
    {PLUGIN_CTYPE, PLUGIN_NAME, PLUGIN_PATTERN},
#ifdef PLUGIN_NAME2
    {PLUGIN_CTYPE2, PLUGIN_NAME2, PLUGIN_PATTERN2},
#endif
};

const bassplugin::PluginFormats kPlugin = {
    bassimpl::DecodeFamily::PLUGIN_FAMILY,
    PLUGIN_CTYPE,
    {PLUGIN_VERSION, sizeof(kFormats) / sizeof(kFormats[0]), kFormats},
};

} // namespace

BASS_PLUGIN_EXPORT const void* BASSplugin(DWORD face)
{
    return bassplugin::answerFace(kPlugin, face);
}

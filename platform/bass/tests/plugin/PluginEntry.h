#pragma once

// What the test plug-ins share: the export macro and the answer of their
// BASSplugin entry to each face.
#include "bass_addon.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace testplugin {

inline const void* answerFace(DWORD face, const BASS_PLUGININFO* info, STREAMCREATEPROC* create)
{
    switch (face) {
    case BASSPLUGIN_INFO:
        return info;
    case BASSPLUGIN_CREATE:
        return reinterpret_cast<const void*>(create);
    default:
        return nullptr;
    }
}

} // namespace testplugin

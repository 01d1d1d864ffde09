#pragma once

#include <string>

// The three process-wide values of the playback engine, which exist before
// the engine does: the directory of the format plug-ins, the name of the
// preferred output implementation and the audio session id. The output code
// (mixer, device manager) reads them here without reaching the player; the
// player's own static accessors forward to these.
//
// Any thread. The two texts are guarded by one lock of their own; every
// reader gets a copy.
class AudioProcessValues
{
public:
    static void SetPluginPath(const std::string& path);
    static std::string GetPluginPath();
    static void SetPreferredAudioImplementation(const std::string& name);
    static std::string GetPreferredAudioImplementation();
    // Always -1 on this platform.
    static int GetSessionId();
};

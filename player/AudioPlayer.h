#pragma once

#include <mutex>
#include <string>

// The playback engine. Its process-wide values exist before the engine does:
// the plug-in directory, the preferred output implementation and the audio
// session id.
class AudioPlayer
{
public:
    // Takes effect only before the engine is created.
    static void SetPluginPath(const std::string& path);
    static std::string GetPluginPath();
    static void SetPreferredAudioImplementation(const std::string& name);
    static std::string GetPreferredAudioImplementation();
    static int GetSessionId();

private:
    static std::mutex g_staticsMutex; // guards g_pluginPath and g_preferredAudioInterface
    static std::string g_pluginPath;
    static std::string g_preferredAudioInterface;
    static const int g_sessionId;
};

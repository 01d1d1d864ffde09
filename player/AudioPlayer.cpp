#include "AudioPlayer.h"

std::mutex AudioPlayer::g_staticsMutex;
std::string AudioPlayer::g_pluginPath;
std::string AudioPlayer::g_preferredAudioInterface;
const int AudioPlayer::g_sessionId = -1;

void AudioPlayer::SetPluginPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_staticsMutex);
    g_pluginPath = path;
}

std::string AudioPlayer::GetPluginPath()
{
    std::lock_guard<std::mutex> lock(g_staticsMutex);
    return g_pluginPath;
}

void AudioPlayer::SetPreferredAudioImplementation(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_staticsMutex);
    g_preferredAudioInterface = name;
}

std::string AudioPlayer::GetPreferredAudioImplementation()
{
    std::lock_guard<std::mutex> lock(g_staticsMutex);
    return g_preferredAudioInterface;
}

int AudioPlayer::GetSessionId()
{
    return g_sessionId;
}

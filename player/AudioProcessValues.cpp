#include "AudioProcessValues.h"

#include "Mutex.h"

namespace
{
Mutex g_valuesMutex;
std::string g_pluginPath GUARDED_BY(g_valuesMutex);
std::string g_preferredAudioInterface GUARDED_BY(g_valuesMutex);
constexpr int kSessionId = -1;
} // namespace

void AudioProcessValues::SetPluginPath(const std::string& path)
{
    LockGuard lock(g_valuesMutex);
    g_pluginPath = path;
}

std::string AudioProcessValues::GetPluginPath()
{
    LockGuard lock(g_valuesMutex);
    return g_pluginPath;
}

void AudioProcessValues::SetPreferredAudioImplementation(const std::string& name)
{
    LockGuard lock(g_valuesMutex);
    g_preferredAudioInterface = name;
}

std::string AudioProcessValues::GetPreferredAudioImplementation()
{
    LockGuard lock(g_valuesMutex);
    return g_preferredAudioInterface;
}

int AudioProcessValues::GetSessionId()
{
    return kSessionId;
}

#include "AudioProcessValues.h"

#include "Mutex.h"

namespace
{
// Read by engine threads (the mixer opening its output) until the process
// ends, also while exit handlers run: made once and never destroyed.
struct Values
{
    Mutex mutex;
    std::string pluginPath GUARDED_BY(mutex);
    std::string preferredAudioInterface GUARDED_BY(mutex);
};

Values& values()
{
    static Values& instance = *new Values;
    return instance;
}

constexpr int kSessionId = -1;
} // namespace

void AudioProcessValues::SetPluginPath(const std::string& path)
{
    Values& v = values();
    LockGuard lock(v.mutex);
    v.pluginPath = path;
}

std::string AudioProcessValues::GetPluginPath()
{
    Values& v = values();
    LockGuard lock(v.mutex);
    return v.pluginPath;
}

void AudioProcessValues::SetPreferredAudioImplementation(const std::string& name)
{
    Values& v = values();
    LockGuard lock(v.mutex);
    v.preferredAudioInterface = name;
}

std::string AudioProcessValues::GetPreferredAudioImplementation()
{
    Values& v = values();
    LockGuard lock(v.mutex);
    return v.preferredAudioInterface;
}

int AudioProcessValues::GetSessionId()
{
    return kSessionId;
}

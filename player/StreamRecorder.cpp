#include "StreamRecorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "Logger.h"

std::atomic<bool> StreamRecorder::g_recordStreams{false};

namespace
{
// Every live recorder, so that switching recording off reaches the files
// still open. Made once and never destroyed (recorders may outlive statics).
struct LiveRecorders
{
    Mutex mutex; // taken before any recorder's own
    std::set<StreamRecorder*> recorders GUARDED_BY(mutex);
};

LiveRecorders& live()
{
    static LiveRecorders* recorders = new LiveRecorders();
    return *recorders;
}
} // namespace

StreamRecorder::StreamRecorder(const std::string& name)
{
    {
        LiveRecorders& all = live();
        LockGuard lock(all.mutex);
        all.recorders.insert(this);
    }
    if (g_recordStreams.load()) start(name);
}

StreamRecorder::~StreamRecorder()
{
    {
        LiveRecorders& all = live();
        LockGuard lock(all.mutex);
        all.recorders.erase(this);
    }
    close();
}

void StreamRecorder::SetEnabled(bool enabled)
{
    g_recordStreams.store(enabled);
    if (enabled) return;
    LiveRecorders& all = live();
    LockGuard lock(all.mutex);
    for (StreamRecorder* recorder : all.recorders) recorder->close();
}

void StreamRecorder::start(const std::string& name)
{
    static std::atomic<int> RecordingCounter{0};
    LockGuard lock(m_mutex);
    if (m_fd >= 0) return;
    const int number = ++RecordingCounter;
    const std::string fileName = fmt::format("Sendaro{}StreamRecording-{:08d}.raw", name, number);
    const std::string path = DiskCacheManager::getCachePath() + "/" + fileName;
    // The clean-up skips locked names; lock before the file exists.
    DiskCacheManager::Get()->lock(fileName);
    const int fd = FileUtils::OpenDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        const int error = errno;
        DiskCacheManager::Get()->unlock(fileName);
        VLOG(LogLevel::Error, "Opus: Failed to create temporary file (%s): %s", path, std::strerror(error));
        return;
    }
    // A file left by an earlier process keeps its mode when truncated.
    fchmod(fd, 0600);
    m_fd = fd;
    m_path = path;
    m_lockedName = fileName;
    VLOG(LogLevel::Debug, "Opus: Recording stream to %s", path);
}

ssize_t StreamRecorder::write(const void* bytes, size_t length)
{
    // Held only around single system calls (this write, or a close), so the
    // producer waits at most for one of them.
    LockGuard lock(m_mutex);
    if (m_fd < 0) return -1;
    return ::write(m_fd, bytes, length);
}

void StreamRecorder::close()
{
    std::string lockedName;
    {
        LockGuard lock(m_mutex);
        if (m_fd < 0) return;
        ::close(m_fd);
        m_fd = -1;
        lockedName.swap(m_lockedName);
    }
    if (!lockedName.empty()) DiskCacheManager::Get()->unlock(lockedName);
}

bool StreamRecorder::recording() const
{
    LockGuard lock(m_mutex);
    return m_fd >= 0;
}

std::string StreamRecorder::path() const
{
    LockGuard lock(m_mutex);
    return m_path;
}

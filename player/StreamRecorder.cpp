#include "StreamRecorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "Logger.h"

std::atomic<bool> StreamRecorder::g_recordStreams{false};

StreamRecorder::StreamRecorder(const std::string& name)
{
    if (g_recordStreams.load()) start(name);
}

StreamRecorder::~StreamRecorder()
{
    if (m_fd >= 0) ::close(m_fd);
    if (!m_lockedName.empty()) DiskCacheManager::Get()->unlock(m_lockedName);
}

void StreamRecorder::SetEnabled(bool enabled)
{
    g_recordStreams.store(enabled);
}

void StreamRecorder::start(const std::string& name)
{
    static std::atomic<int> RecordingCounter{0};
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
    if (m_fd < 0) return -1;
    return ::write(m_fd, bytes, length);
}

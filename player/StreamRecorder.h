#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>

// While stream recording is switched on, each recorder created afterwards
// writes what its producer hands it into a raw file in the disk cache
// directory: "Sendaro<name>StreamRecording-<8-digit number>.raw", the
// interleaved 32-bit float samples in machine byte order, no header. The
// file is created with mode 0600 and its name is locked against the cache
// clean-up while it is open.
class StreamRecorder
{
public:
    explicit StreamRecorder(const std::string& name);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    // Only recorders created afterwards look at it.
    static void SetEnabled(bool enabled);

    void start(const std::string& name);
    // One write call; -1 without writing when not recording. Callers ignore
    // the result: a failed write loses that block and recording goes on.
    ssize_t write(const void* bytes, size_t length);

    bool recording() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_lockedName; // the file name locked in the disk cache while open

    static std::atomic<bool> g_recordStreams;
};

#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>

#include "Mutex.h"

// While stream recording is switched on, each recorder created afterwards
// writes what its producer hands it into a raw file in the disk cache
// directory: "Sendaro<name>StreamRecording-<8-digit number>.raw", the
// interleaved 32-bit float samples in machine byte order, no header. The
// file is created with mode 0600 and its name is locked against the cache
// clean-up while it is open. Switching recording off closes every file still
// open; switching it on opens files only for recorders made afterwards.
//
// Lock order: the process-wide list of live recorders, then a recorder's own
// m_mutex.
class StreamRecorder
{
public:
    // Any thread (a decoder's or a gapless channel's creator).
    explicit StreamRecorder(const std::string& name);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    // Host thread. On: recorders created afterwards record. Off: every
    // recorder's file is closed now, and later ones record nothing.
    static void SetEnabled(bool enabled);

    void start(const std::string& name) EXCLUDES(m_mutex);
    // The producer's thread (the mixing thread for a gapless channel): one
    // write call; -1 without writing when not recording. Callers ignore the result: a failed write loses that
    // block and recording goes on.
    ssize_t write(const void* bytes, size_t length) EXCLUDES(m_mutex);

    bool recording() const EXCLUDES(m_mutex);
    std::string path() const EXCLUDES(m_mutex);

private:
    void close() EXCLUDES(m_mutex);

    mutable Mutex m_mutex;
    int m_fd GUARDED_BY(m_mutex) = -1;
    std::string m_path GUARDED_BY(m_mutex);
    std::string m_lockedName GUARDED_BY(m_mutex); // the file name locked in the disk cache while open

    static std::atomic<bool> g_recordStreams;
};

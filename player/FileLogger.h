#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FileUtils.h"
#include "LogLevel.h"

// One record waiting to be written, made on the thread that logs.
class LogItem
{
public:
    LogItem(LogLevel level, const char* tag);

    const char* getTime() const;
    size_t getTimeSize() const;

    LogLevel m_level;
    unsigned long m_threadId;
    std::string m_tag;
    std::string m_message;
    size_t m_droppedBefore = 0; // records dropped, queue full, just before this one

private:
    mutable char m_timeText[32] = {};
    mutable size_t m_timeTextSize = 0;
    int64_t m_seconds = 0;
    int m_milliseconds = 0;
};

// Writes log lines on the "Logger Thread" into base.log, rotating through
// base.1.log (newest) to base.5.log (oldest) when a file reaches 5 MiB.
// The queue is bounded: when the writer cannot keep up, new records are
// dropped and counted, and the count is written where they would have been.
class FileLogger
{
public:
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    explicit FileLogger(const std::string& basePath, size_t maxQueuedBytes = kMaxQueuedBytes);
    // The process-wide logger never destroys its file logger; an owned one
    // (tests) writes what is queued and stops its thread.
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void log(LogLevel level, const char* tag, const std::string& message);

    std::string getLogPath(size_t number) const;

    // Records the writer has finished with, written or dropped.
    uint64_t handledCount() const { return m_handled.load(); }

private:
    void submitItem(const std::shared_ptr<LogItem>& item);
    void enqueue(const std::shared_ptr<LogItem>& item);
    bool dequeueAndLog();
    void outputWorker();
    void logItem(const LogItem& item);
    void logDropped(size_t count);
    void rotateLogs();
    void rotate();
    static size_t queuedSize(const LogItem& item);

    const std::string m_basePath;
    FilePtr m_file;              // Logger Thread only
    size_t m_bytesWritten = 0;   // Logger Thread only
    const size_t m_maxFileSize = 5242880;
    const size_t m_maxQueuedBytes;

    std::mutex m_mutex;          // guards m_queue, m_queuedBytes, m_dropped and m_stopping
    std::condition_variable m_condition;
    std::deque<std::shared_ptr<LogItem>> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_dropped = 0;        // dropped since the last queued record
    bool m_stopping = false;
    std::atomic<uint64_t> m_handled{0};

    std::thread m_thread;
};

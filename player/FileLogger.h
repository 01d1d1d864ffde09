#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

private:
    mutable char m_timeText[32] = {};
    mutable size_t m_timeTextSize = 0;
    int64_t m_seconds = 0;
    int m_milliseconds = 0;
};

// Writes log lines on the "Logger Thread" into base.log, rotating through
// base.1.log (newest) to base.5.log (oldest) when a file reaches 5 MiB.
class FileLogger
{
public:
    explicit FileLogger(const std::string& basePath);
    // The process-wide logger never destroys its file logger; an owned one
    // (tests) writes what is queued and stops its thread.
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void log(LogLevel level, const char* tag, const std::string& message);

    std::string getLogPath(size_t number) const;

private:
    void submitItem(const std::shared_ptr<LogItem>& item);
    void enqueue(const std::shared_ptr<LogItem>& item);
    bool dequeueAndLog();
    void outputWorker();
    void logItem(const LogItem& item);
    void rotateLogs();
    void rotate();

    const std::string m_basePath;
    FILE* m_file = nullptr;      // Logger Thread only
    size_t m_bytesWritten = 0;   // Logger Thread only
    const size_t m_maxFileSize = 5242880;

    std::mutex m_mutex;          // guards m_queue and m_stopping
    std::condition_variable m_condition;
    std::deque<std::shared_ptr<LogItem>> m_queue;
    bool m_stopping = false;

    std::thread m_thread;
};

/*
 * Turns log calls from any thread into lines of a rotating file that a single worker thread
 * writes. A call to log stamps a record on the caller's thread and puts it in a queue bounded by
 * bytes; the worker takes records out in order, formats them and rotates when the file has grown
 * enough. The mutex covers the queue and its counts, while the file and its byte count belong to
 * the worker and need no lock. Destruction lets the worker empty the queue before it is joined.
 */
#include "FileLogger.h"

#include <ctime>
#include <utility>

#include <fmt/printf.h>

#include "FileUtils.h"
#include "Utils.h"

namespace
{
constexpr size_t kOlderLogFiles = 5;
}

LogItem::LogItem(LogLevel level, const char* tag)
    : m_level(level), m_threadId(Utils::GetThreadID()), m_tag(tag ? tag : "")
{
    // Time and thread id are taken here, so the line shows when and where it was logged, not when
    // the worker wrote it.
    Utils::GetMilliTime(m_seconds, m_milliseconds);
}

const char* LogItem::getTime() const
{
    // Formatted once, at the first request, and kept. In the C locale the text is 21 characters
    // plus 4 for the milliseconds, 25 in all, which fits the 32 byte buffer.
    if (m_timeText[0] == 0)
    {
        const time_t seconds = static_cast<time_t>(m_seconds);
        struct tm local{};
        localtime_r(&seconds, &local);
        size_t n = strftime(m_timeText, sizeof(m_timeText), "%b %d, %Y %H:%M:%S", &local);
        const int extra = snprintf(m_timeText + n, sizeof(m_timeText) - n, ".%03d", m_milliseconds);
        if (extra > 0) n += static_cast<size_t>(extra);
        m_timeTextSize = std::min(n, sizeof(m_timeText) - 1);
    }
    return m_timeText;
}

size_t LogItem::getTimeSize() const
{
    getTime();
    return m_timeTextSize;
}

FileLogger::FileLogger(const std::string& basePath, size_t maxQueuedBytes)
    : m_basePath(basePath), m_maxQueuedBytes(maxQueuedBytes)
{
    m_thread = std::thread(&FileLogger::outputWorker, this);
}

FileLogger::~FileLogger()
{
    {
        // Set under the mutex, so the worker cannot miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void FileLogger::log(LogLevel level, const char* tag, const std::string& message)
{
    auto item = std::make_shared<LogItem>(level, tag);
    item->m_message = message;
    submitItem(item);
}

std::string FileLogger::getLogPath(size_t number) const
{
    if (number == 0) return m_basePath + ".log";
    return m_basePath + fmt::sprintf(".%zu.log", number);
}

void FileLogger::submitItem(const std::shared_ptr<LogItem>& item)
{
    // A record logged by the worker itself is written at once and skips the queue, its size limit
    // and the drop count.
    if (std::this_thread::get_id() == m_thread.get_id())
        logItem(*item);
    else
        enqueue(item);
}

// Must give the same number when a record enters and when it leaves the queue, so tag and message
// may not change while it is queued.
size_t FileLogger::queuedSize(const LogItem& item)
{
    return sizeof(LogItem) + item.m_tag.size() + item.m_message.size();
}

void FileLogger::enqueue(const std::shared_ptr<LogItem>& item)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t size = queuedSize(*item);
        if (m_queuedBytes + size > m_maxQueuedBytes)
        {
            ++m_dropped;
            return;
        }
        // The record takes over the count of those lost before it. If A is queued, B and C are
        // dropped and D is queued, D carries 2 and the notice lands between A and D.
        item->m_droppedBefore = std::exchange(m_dropped, 0);
        m_queuedBytes += size;
        m_queue.push_back(item);
    }
    m_condition.notify_one();
}

bool FileLogger::dequeueAndLog()
{
    std::shared_ptr<LogItem> item;
    size_t droppedAtEnd = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Stopping ends the worker only once the queue is empty, so records still queued are
        // written first.
        m_condition.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
        {
            // Records dropped after the last one queued.
            droppedAtEnd = std::exchange(m_dropped, 0);
        }
        else
        {
            item = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= queuedSize(*item);
        }
    }
    if (!item)
    {
        if (droppedAtEnd) logDropped(droppedAtEnd);
        return false;
    }
    if (item->m_droppedBefore) logDropped(item->m_droppedBefore);
    logItem(*item);
    // Counted once the line, and a rotation it called for, are done.
    if (m_bytesWritten >= m_maxFileSize) rotate();
    m_handled.fetch_add(1);
    return true;
}

void FileLogger::outputWorker()
{
    Utils::SetThreadName("Logger Thread");
    // Each start moves the previous run's base.log to base.1.log and begins an empty file.
    rotate();
    while (dequeueAndLog())
    {
    }
}

void FileLogger::logDropped(size_t count)
{
    LogItem notice(LogLevel::Warning, "");
    notice.m_message = fmt::sprintf("Logger: Dropped %zu line(s), the log queue was full.", count);
    logItem(notice);
}

void FileLogger::logItem(const LogItem& item)
{
    std::string column;
    if (!item.m_tag.empty())
        column = fmt::sprintf("%8s", item.m_tag);
    else
        column = fmt::sprintf("0x%08lx", item.m_threadId & 0xFFFFFFFFUL);
    const std::string header = fmt::sprintf(" [%s] %s - ", column, ToString(item.m_level));
    // A file that could not be opened is tried again for every later line,
    // so one failed open does not end file logging.
    if (!m_file)
    {
        m_file.reset(FileUtils::SafeOpen(getLogPath(0), "wb"));
        m_bytesWritten = 0;
    }
    if (!m_file) return;
    FILE* file = m_file.get();
    const size_t timeSize = item.getTimeSize();
    fwrite(item.getTime(), 1, timeSize, file);
    fwrite(header.data(), 1, header.size(), file);
    fwrite(item.m_message.data(), 1, item.m_message.size(), file);
    fputc('\n', file);
    fflush(file);
    // Checked against the limit after the line is written, so lines are never split: at 5,242,800
    // bytes a 100 byte line still goes in, and the file is rotated at 5,242,900.
    m_bytesWritten += timeSize + header.size() + item.m_message.size() + 1;
}

void FileLogger::rotateLogs()
{
    FileUtils::Remove(getLogPath(kOlderLogFiles));
    // Runs from the oldest down, so each name is free before the next file moves into it: 4 to 5,
    // then 3 to 4, and at last base.log to 1. Numbers that do not exist yet merely fail to move.
    for (size_t n = kOlderLogFiles; n >= 1; --n)
        FileUtils::Move(getLogPath(n - 1), getLogPath(n));
}

void FileLogger::rotate()
{
    m_file.reset();
    rotateLogs();
    m_file.reset(FileUtils::SafeOpen(getLogPath(0), "wb"));
    m_bytesWritten = 0;
}

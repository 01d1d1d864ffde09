#include "FileLogger.h"

#include <ctime>

#include <fmt/printf.h>

#include "FileUtils.h"
#include "Logger.h"
#include "Utils.h"

namespace
{
constexpr size_t kOlderLogFiles = 5;
}

LogItem::LogItem(LogLevel level, const char* tag)
    : m_level(level), m_threadId(Utils::GetThreadID()), m_tag(tag ? tag : "")
{
    Utils::GetMilliTime(m_seconds, m_milliseconds);
}

const char* LogItem::getTime() const
{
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

FileLogger::FileLogger(const std::string& basePath)
    : m_basePath(basePath)
{
    m_thread = std::thread(&FileLogger::outputWorker, this);
}

FileLogger::~FileLogger()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_file) fclose(m_file);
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
    if (std::this_thread::get_id() == m_thread.get_id())
        logItem(*item);
    else
        enqueue(item);
}

void FileLogger::enqueue(const std::shared_ptr<LogItem>& item)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(item);
    }
    m_condition.notify_one();
}

bool FileLogger::dequeueAndLog()
{
    std::shared_ptr<LogItem> item;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty()) return false;
        item = std::move(m_queue.front());
        m_queue.pop_front();
    }
    logItem(*item);
    return true;
}

void FileLogger::outputWorker()
{
    Utils::SetThreadName("Logger Thread");
    for (;;)
    {
        rotate();
        while (m_bytesWritten < m_maxFileSize)
        {
            if (!dequeueAndLog()) return;
        }
    }
}

void FileLogger::logItem(const LogItem& item)
{
    std::string column;
    if (!item.m_tag.empty())
        column = fmt::sprintf("%8s", item.m_tag);
    else
        column = fmt::sprintf("0x%08lx", item.m_threadId & 0xFFFFFFFFUL);
    const std::string header = fmt::sprintf(" [%s] %s - ", column, Logger::ToString(item.m_level));
    if (!m_file) return;
    const size_t timeSize = item.getTimeSize();
    fwrite(item.getTime(), 1, timeSize, m_file);
    fwrite(header.data(), 1, header.size(), m_file);
    fwrite(item.m_message.data(), 1, item.m_message.size(), m_file);
    fputc('\n', m_file);
    fflush(m_file);
    m_bytesWritten += timeSize + header.size() + item.m_message.size() + 1;
}

void FileLogger::rotateLogs()
{
    FileUtils::Remove(getLogPath(kOlderLogFiles));
    for (size_t n = kOlderLogFiles; n >= 1; --n)
        FileUtils::Move(getLogPath(n - 1), getLogPath(n));
}

void FileLogger::rotate()
{
    if (m_file)
    {
        fclose(m_file);
        m_file = nullptr;
    }
    rotateLogs();
    m_file = FileUtils::SafeOpen(getLogPath(0), "wb");
    m_bytesWritten = 0;
}

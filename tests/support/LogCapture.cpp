/*
 * Collects log messages in a process-wide list that sink() fills from whichever thread logs, so
 * readers and the sink share one mutex.
 */
#include "LogCapture.h"

#include <mutex>

#include "Logger.h"
#include "Utils.h"

namespace test_support
{
namespace
{
std::mutex g_mutex; // guards g_lines
std::vector<CapturedLine> g_lines;

void sink(LogLevel, const std::string& message)
{
    // The name is taken here because the sink runs on the logging thread.
    CapturedLine line{message, Utils::GetThreadName()};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(line));
}
} // namespace

LogCapture::LogCapture()
{
    // Emptied before the sink is set, so lines of an earlier capture don't show up.
    clear();
    Logger::GetShared()->setCallback(sink);
}

LogCapture::~LogCapture()
{
    Logger::GetShared()->setCallback(nullptr);
}

std::vector<CapturedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<CapturedLine> LogCapture::matching(const std::string& text) const
{
    std::vector<CapturedLine> out;
    // Iterates over the copy lines() returns, with the mutex already released.
    for (auto& line : lines())
        if (line.message.find(text) != std::string::npos) out.push_back(line);
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
} // namespace test_support

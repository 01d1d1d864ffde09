#include "Logger.h"

#include <csignal>

#include <re2/re2.h>

#include "FileLogger.h"
#include "Lasting.h"

Logger* Logger::Get()
{
    static std::once_flag once;
    static Logger* instance = nullptr;
    std::call_once(once, [] { instance = new Logger(); });
    return instance;
}

Logger::Logger()
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void Logger::setCallback(Callback callback)
{
    m_callback.store(callback);
}

void Logger::initializeFileLogging(const std::string& basePath)
{
    if (basePath.empty()) return;
    std::lock_guard<std::mutex> lock(m_fileLoggerMutex);
    if (m_fileLogger) return;
    m_fileLogger = std::make_shared<FileLogger>(basePath);
    m_fileLoggerPtr.store(m_fileLogger.get());
}

void Logger::outputMessage(LogLevel level, const char* tag, const std::string& message)
{
    // Most lines need no mask and go out as they are, without a copy.
    const std::string masked = NeedsMask(message) ? FilterMessage(message) : std::string();
    const std::string& text = masked.empty() ? message : masked;
    if (Callback callback = m_callback.load()) callback(level, text);
    if (FileLogger* fileLogger = m_fileLoggerPtr.load()) fileLogger->log(level, tag, text);
}

bool Logger::NeedsMask(const std::string& message)
{
    // Every match needs "oken" or "password"; most lines hold neither.
    return message.find("oken") != std::string::npos || message.find("password") != std::string::npos;
}

std::string Logger::ToString(LogLevel level)
{
    return ::ToString(level);
}

std::string Logger::FilterMessage(const std::string& message)
{
    if (!NeedsMask(message)) return message;
    // A linear-time engine: a backtracking one overflows its stack on long
    // values. Latin-1 mode runs the pattern over bytes, so a value holding
    // bytes that are not UTF-8 is masked whole.
    // Engine threads log until the process ends: never destroyed.
    static const Lasting<RE2> tokenRx("((X-Orvo-)?[tT]oken|password)(=|%3D)[^)&]+", [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        return options;
    }());
    std::string masked = message;
    RE2::GlobalReplace(&masked, *tokenRx, "\\1=<token>");
    return masked;
}

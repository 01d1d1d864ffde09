#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <fmt/printf.h>

#include "LogLevel.h"

class FileLogger;

namespace logger_detail
{
// Turns an argument into something printf-style formatting accepts:
// enumerations become their integers, non-character pointers void pointers.
template <typename T>
decltype(auto) adapt(const T& value)
{
    using Bare = std::remove_cv_t<T>;
    if constexpr (std::is_enum_v<Bare>)
        return static_cast<std::underlying_type_t<Bare>>(value);
    else if constexpr (std::is_array_v<Bare>)
        return static_cast<const std::remove_extent_t<Bare>*>(value);
    else if constexpr (std::is_pointer_v<Bare> &&
                       !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Bare>>, char>)
        return static_cast<const void*>(value);
    else
        return (value);
}
} // namespace logger_detail

// The process-wide logger. Every message goes, masked, to the host's sink on
// the logging thread and, once file logging has started, to the log files.
class Logger
{
public:
    using Callback = void (*)(LogLevel level, const std::string& message);

    static Logger* Get();
    static Logger* GetShared() { return Get(); }

    void setCallback(Callback callback);
    void initializeFileLogging(const std::string& basePath);

    // printf-style formatting, checked against the argument types; a message
    // whose formatting fails is dropped. Never throws.
    template <typename... Args>
    void output(LogLevel level, const char* tag, const char* format, const Args&... args)
    {
        try
        {
            outputMessage(level, tag, fmt::sprintf(format ? format : "", logger_detail::adapt(args)...));
        }
        catch (const std::exception&)
        {
        }
    }

    void outputMessage(LogLevel level, const char* tag, const std::string& message);

    static std::string ToString(LogLevel level);
    // A copy with access tokens and passwords replaced by "<token>".
    static std::string FilterMessage(const std::string& message);

private:
    Logger();
    // Whether the message may hold something FilterMessage masks.
    static bool NeedsMask(const std::string& message);

    std::atomic<Callback> m_callback{nullptr};
    std::mutex m_fileLoggerMutex;               // guards m_fileLogger (creation once)
    std::shared_ptr<FileLogger> m_fileLogger;   // set once, never replaced
    std::atomic<FileLogger*> m_fileLoggerPtr{nullptr}; // published after creation
};

// Shorthand used throughout the engine.
#define VLOG(level, ...) Logger::GetShared()->output(level, "", __VA_ARGS__)

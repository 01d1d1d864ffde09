#pragma once

// Integer levels, passed to the host's log callback unchanged.
enum class LogLevel : int
{
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
};

// The level's text in the log file; "?" for a value outside the four levels.
inline const char* ToString(LogLevel level)
{
    switch (level)
    {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    }
    return "?";
}

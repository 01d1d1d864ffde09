#pragma once

// Integer levels, passed to the host's log callback unchanged.
enum class LogLevel : int
{
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
};

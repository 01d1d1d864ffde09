#include "DeviceLog.h"

#include <cstdio>
#include <mutex>

namespace bassimpl {

void deviceLogError(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static std::mutex mutex; // guards: lines written to stderr whole
    std::lock_guard lock(mutex);
    fprintf(stderr, "bass: %s\n", line);
}

} // namespace bassimpl

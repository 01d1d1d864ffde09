/*
 * Writes optional diagnostics to stderr and names threads.
 */
#include "core/Log.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bassimpl {

void logLine(const char* fmt, ...)
{
    // Looked up once, on the first call; setting the variable later changes nothing.
    static const bool enabled = std::getenv("VANTIC_BASS_LOG") != nullptr;
    if (!enabled)
        return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    std::fprintf(stderr, "bass: %s\n", line);
}

void setThreadName(const char* name)
{
    char cut[16];
    // strncpy leaves a longer name unterminated, hence the explicit zero after it.
    std::strncpy(cut, name, 15);
    cut[15] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

} // namespace bassimpl

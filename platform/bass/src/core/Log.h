#pragma once

#include <cstdarg>

namespace bassimpl {

// Diagnostics of the layer go to stderr when VANTIC_BASS_LOG is set (any
// value); the callers log the failures they see through their own logger.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Names the calling thread; Linux keeps 15 bytes, longer names are cut.
void setThreadName(const char* name);

} // namespace bassimpl

#pragma once

#include <cstdarg>

namespace bassimpl {

// Error lines of the device layer go to standard error, one line each, so a
// host without a log of its own still sees why its output failed.
void deviceLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace bassimpl

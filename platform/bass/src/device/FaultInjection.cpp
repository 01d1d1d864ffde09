#include "device/FaultInjection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace bassimpl {

namespace {
std::atomic<int> g_failAfterMs{-1};
}

void FaultInjection::arm(int afterMs) { g_failAfterMs.store(afterMs < 0 ? 0 : afterMs); }

void FaultInjection::disarm() { g_failAfterMs.store(-1); }

void FaultInjection::loadFromEnvironment()
{
    const char* value = getenv("VANTIC_BASS_FAULT");
    if (value && strcmp(value, "none") == 0) {
        disarm();
        return;
    }
    if (!value || strncmp(value, "device", 6) != 0)
        return;
    if (value[6] == ':')
        arm(atoi(value + 7));
    else if (value[6] == '\0')
        arm(0);
}

int FaultInjection::failAfterMs() { return g_failAfterMs.load(); }

} // namespace bassimpl

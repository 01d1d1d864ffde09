#include "device/FaultInjection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace bassimpl {

namespace {
std::atomic<int> g_failAfterMs{-1};
std::atomic<bool> g_fromEnvironment{false}; // the switch was last set by the environment
}

void FaultInjection::arm(int afterMs)
{
    g_fromEnvironment.store(false);
    g_failAfterMs.store(afterMs < 0 ? 0 : afterMs);
}

void FaultInjection::disarm()
{
    g_fromEnvironment.store(false);
    g_failAfterMs.store(-1);
}

void FaultInjection::loadFromEnvironment()
{
    const char* value = getenv("VANTIC_BASS_FAULT");
    int afterMs = -1;
    if (value && strncmp(value, "device", 6) == 0) {
        if (value[6] == ':')
            afterMs = atoi(value + 7);
        else if (value[6] == '\0')
            afterMs = 0;
    }
    if (afterMs >= 0) {
        arm(afterMs);
        g_fromEnvironment.store(true);
    } else if (g_fromEnvironment.exchange(false)) {
        // The environment no longer asks for faults: an opening after it was
        // cleared works again.
        g_failAfterMs.store(-1);
    }
}

int FaultInjection::failAfterMs() { return g_failAfterMs.load(); }

} // namespace bassimpl

#include "device/FaultInjection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bassimpl {

namespace {
std::atomic<int> g_failAfterMs{-1};
std::atomic<bool> g_fromEnvironment{false}; // the switch was last set by the environment

// The device an aimed switch is for, and whether it failed.
std::mutex g_targetMutex; // guards g_target, g_targetFailed
std::string& g_target = *new std::string; // read by device threads until exit: never destroyed
bool g_targetFailed = false;

void setTarget(const std::string& driver)
{
    std::lock_guard lock(g_targetMutex);
    g_target = driver;
    g_targetFailed = false;
}

bool aimedAt(const std::string& driver)
{
    std::lock_guard lock(g_targetMutex);
    return g_target.empty() || g_target == driver;
}
} // namespace

void FaultInjection::arm(int afterMs, const std::string& driver)
{
    setTarget(driver);
    g_fromEnvironment.store(false);
    g_failAfterMs.store(afterMs < 0 ? 0 : afterMs);
}

void FaultInjection::disarm()
{
    g_fromEnvironment.store(false);
    g_failAfterMs.store(-1);
    setTarget(std::string());
}

void FaultInjection::loadFromEnvironment()
{
    const char* value = getenv("VANTIC_BASS_FAULT");
    int afterMs = -1;
    std::string driver;
    if (value && strncmp(value, "device", 6) == 0) {
        const char* rest = value + 6;
        if (*rest == ':') {
            afterMs = atoi(rest + 1);
            rest = strchr(rest, '@');
        } else if (*rest == '\0' || *rest == '@') {
            afterMs = 0;
        }
        if (afterMs >= 0 && rest && *rest == '@')
            driver = rest + 1;
    }
    if (afterMs >= 0) {
        // The same setting read again at the next opening keeps what it did
        // (an aimed device that failed stays failed).
        bool same = false;
        {
            std::lock_guard lock(g_targetMutex);
            same = g_fromEnvironment.load() && g_failAfterMs.load() == afterMs && g_target == driver;
        }
        if (!same)
            arm(afterMs, driver);
        g_fromEnvironment.store(true);
    } else if (g_fromEnvironment.exchange(false)) {
        // The environment no longer asks for faults: an opening after it was
        // cleared works again.
        g_failAfterMs.store(-1);
        setTarget(std::string());
    }
}

int FaultInjection::failAfterMs(const std::string& driver)
{
    const int afterMs = g_failAfterMs.load();
    if (afterMs < 0 || !aimedAt(driver))
        return -1;
    return afterMs;
}

void FaultInjection::markFailed(const std::string& driver)
{
    std::lock_guard lock(g_targetMutex);
    if (!g_target.empty() && g_target == driver)
        g_targetFailed = true;
}

bool FaultInjection::refusesOpening(const std::string& driver)
{
    if (g_failAfterMs.load() < 0)
        return false;
    std::lock_guard lock(g_targetMutex);
    return !g_target.empty() && g_target == driver && g_targetFailed;
}

} // namespace bassimpl

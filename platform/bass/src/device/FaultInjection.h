#pragma once

#include <string>

namespace bassimpl {

// A switch for tests that makes output devices fail as a broken sound card
// would. Armed from the environment ("VANTIC_BASS_FAULT=device" fails at the
// first write, "VANTIC_BASS_FAULT=device:<ms>" after that much played audio),
// read at every device opening, or from a test through `arm`. While armed,
// every running device is lost once it has played the given time and no
// device can be started. A switch armed by the environment is disarmed by
// the first opening after the variable is cleared; one armed through `arm`
// stays until `disarm`.
//
// Aimed at one device ("VANTIC_BASS_FAULT=device:<ms>@<driver>", or `arm`
// with the device's driver identifier), only that device fails, and once it
// has failed it can neither be opened again nor started: the others go on.
class FaultInjection
{
public:
    static void arm(int afterMs, const std::string& driver = std::string());
    static void disarm();
    static void loadFromEnvironment();

    // Milliseconds of played audio after which the device of that driver
    // fails; -1 when the switch is disarmed or aimed at another device.
    static int failAfterMs(const std::string& driver = std::string());
    static bool armed(const std::string& driver = std::string()) { return failAfterMs(driver) >= 0; }
    // The switch made the device of that driver fail (an aimed switch only).
    static void markFailed(const std::string& driver);
    // An aimed switch whose device failed refuses to open it again.
    static bool refusesOpening(const std::string& driver);
};

} // namespace bassimpl

#pragma once

namespace bassimpl {

// A switch for tests that makes output devices fail as a broken sound card
// would. Armed from the environment ("VANTIC_BASS_FAULT=device" fails at the
// first write, "VANTIC_BASS_FAULT=device:<ms>" after that much played audio),
// read at every device opening, or from a test through `arm`. While armed,
// every running device is lost once it has played the given time and no
// device can be started. A switch armed by the environment is disarmed by
// the first opening after the variable is cleared; one armed through `arm`
// stays until `disarm`.
class FaultInjection
{
public:
    static void arm(int afterMs);
    static void disarm();
    static void loadFromEnvironment();

    // Milliseconds of played audio after which devices fail; -1 when disarmed.
    static int failAfterMs();
    static bool armed() { return failAfterMs() >= 0; }
};

} // namespace bassimpl

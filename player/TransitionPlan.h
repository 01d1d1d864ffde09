#pragma once

#include <cstdint>

// How and when the player joins two neighbouring streams, where a seek goes
// and when a crossfade hands the report over to the incoming stream. Pure:
// given positions, durations, ramps, rate and flags, it decides; it touches
// no stream, mixer or clock, so every rule is tested on tables.
namespace TransitionPlan
{
// What the player knows of the earlier stream (outgoing) and the later one
// (incoming) when it joins them.
struct JoinInput
{
    bool outgoingLooping = false;
    bool outgoingBuffering = false;
    bool playingSilence = false;
    // Both have a mixer channel (are open).
    bool bothOpen = false;
    // The two may overlap (their formats allow it).
    bool compatible = true;
    // The incoming item's overlap with the outgoing one (ms, from the ramps).
    int overlapMs = 0;
    // Where the mix stands in the outgoing stream, and its length (s).
    double position = 0;
    double duration = 0;
    // The playback rate of the settings.
    double rate = 1;
    // The incoming stream's own audio has already reached the mix (a
    // crossfade that has begun), and whether the outgoing one was moved by a
    // seek since (so the incoming one starts over).
    bool incomingBegun = false;
    bool outgoingMoved = false;
};

enum class Join
{
    None,      // a stream is not open yet: joined again once it is
    Hold,      // the incoming one waits paused in the mix
    Crossfade, // the incoming one starts after `delay` seconds of mix time
    Gapless,   // the incoming one carries on in the outgoing one's channel
};

struct JoinPlan
{
    Join join = Join::None;
    double delay = 0; // seconds of mix time from now (Crossfade)
    // The incoming input is plugged in afresh (with the delay, or paused for
    // Hold); otherwise a begun one keeps playing (Crossfade) or is paused
    // where it is (Hold).
    bool replug = false;
    // The incoming stream goes back to its start before it is plugged in.
    bool rewind = false;
};

JoinPlan PlanJoin(const JoinInput& input);

// Seconds of mix time until the incoming stream of a crossfade starts: the
// rest of the outgoing stream before its overlap, at the rate; never below
// 0, and 0 when that cannot be computed (not a number, a rate not above 0).
double CrossfadeDelay(double position, double duration, int overlapMs, double rate);

// Whether the report goes to the incoming stream of a crossfade: once the
// outgoing one, heard at `heardPosition`, has (overlap - ramp-in) ms left
// (the length of its end ramp when the overlap is not capped).
bool TakesOver(double heardPosition, double duration, int overlapMs, int rampInMs, bool outgoingLooping,
               bool compatible);

// A seek target in milliseconds, computed in 64 bits: within [0, the
// duration] when the duration is known (above 0), else not below 0.
int64_t ClampSeekMs(int64_t targetMs, double durationSeconds);
// The target of a relative seek from the heard position (seconds),
// truncated toward zero; a position that is not a number counts as 0.
int64_t RelativeSeekMs(int64_t deltaMs, double heardPositionSeconds);
} // namespace TransitionPlan

#include "TransitionPlan.h"

#include <algorithm>
#include <cmath>

namespace TransitionPlan
{
double CrossfadeDelay(double position, double duration, int overlapMs, double rate)
{
    const double end = duration - overlapMs / 1000.0;
    double delay = end - position;
    if (std::isnan(delay) || delay < 0) delay = 0;
    if (!(rate > 0) || !std::isfinite(rate)) return std::isfinite(delay) ? delay : 0;
    delay /= rate;
    return std::isfinite(delay) ? delay : 0;
}

JoinPlan PlanJoin(const JoinInput& input)
{
    JoinPlan plan;
    if (((input.outgoingLooping || input.outgoingBuffering) && input.overlapMs > 0) || input.playingSilence)
    {
        plan.join = Join::Hold;
        plan.replug = !input.incomingBegun;
        return plan;
    }
    if (!input.bothOpen) return plan;
    if (input.overlapMs >= 1 && input.compatible)
    {
        plan.join = Join::Crossfade;
        plan.delay = CrossfadeDelay(input.position, input.duration, input.overlapMs, input.rate);
        // A crossfade that has begun goes on as it sounds (a rate change,
        // a resume, a device reset or a buffering change re-times nothing
        // that is already heard); only a seek of the outgoing stream starts
        // the incoming one over.
        plan.rewind = input.incomingBegun && input.outgoingMoved;
        plan.replug = !input.incomingBegun || plan.rewind;
        return plan;
    }
    plan.join = Join::Gapless;
    return plan;
}

bool TakesOver(double heardPosition, double duration, int overlapMs, int rampInMs, bool outgoingLooping,
               bool compatible)
{
    if (!compatible || outgoingLooping || overlapMs <= 0 || !(duration > 0)) return false;
    const int rampOutMs = overlapMs - rampInMs;
    return heardPosition > duration - rampOutMs / 1000.0;
}

int64_t ClampSeekMs(int64_t targetMs, double durationSeconds)
{
    int64_t target = std::max<int64_t>(targetMs, 0);
    if (durationSeconds > 0 && std::isfinite(durationSeconds))
        target = std::min(target, static_cast<int64_t>(std::llround(durationSeconds * 1000.0)));
    return target;
}

int64_t RelativeSeekMs(int64_t deltaMs, double heardPositionSeconds)
{
    double position = heardPositionSeconds;
    if (!std::isfinite(position)) position = 0;
    // Positions beyond any track a host could give stay within 64 bits.
    position = std::clamp(position, -1.0e12, 1.0e12);
    return deltaMs + static_cast<int64_t>(position * 1000.0);
}
} // namespace TransitionPlan

/*
 * Stands in for a sound card: takes any positive rate and leaves all waiting to the pacer.
 */
#include "device/NullOutput.h"

namespace bassimpl {

bool NullOutput::open(OutputFormat& format)
{
    if (format.rate <= 0 || format.channels <= 0 || format.channels > OutputFormat::kAnyChannels)
        return false;
    format.maxChannels = OutputFormat::kAnyChannels;
    // Replaces the buffer size the caller asked for, so the reported latency matches the pacer's
    // lead.
    m_leadFrames = format.periodFrames * RealTimePacer::kLeadPeriods;
    format.bufferFrames = m_leadFrames;
    format.periodsPerWake = RealTimePacer::kPeriodsPerWake;
    m_pacer.configure(format.rate, m_leadFrames);
    return true;
}

bool NullOutput::write(const float*, int frames)
{
    m_pacer.consume(frames);
    return true;
}

} // namespace bassimpl

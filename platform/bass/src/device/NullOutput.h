#pragma once

#include "device/Output.h"
#include "device/RealTimePacer.h"

namespace bassimpl {

// Discards the audio at the pace of the real clock, like a sound card that
// nobody listens to.
class NullOutput : public Output
{
public:
    bool open(OutputFormat& format) override;
    bool write(const float* samples, int frames) override;
    void drop() override { m_pacer.reset(); }
    void interrupt() override { m_pacer.interrupt(); }
    void keepPace() override { m_pacer.keepPace(); }
    void close() override { m_pacer.reset(); }
    int latencyFrames() const override { return m_leadFrames; }
    std::chrono::steady_clock::time_point handOverTime() const override { return m_pacer.handOverTime(); }

private:
    RealTimePacer m_pacer;
    int m_leadFrames = 0;
};

} // namespace bassimpl

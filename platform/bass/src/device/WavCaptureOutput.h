#pragma once

#include "device/Output.h"
#include "device/RealTimePacer.h"

#include <cstdio>
#include <memory>
#include <string>

namespace bassimpl {

// Plays into a WAV file (32-bit float, the device's rate and channels) at the
// pace of the real clock: the file holds exactly what the device played. The
// header carries the final sizes once the output is closed.
class WavCaptureOutput : public Output
{
public:
    explicit WavCaptureOutput(std::string path);
    ~WavCaptureOutput() override;

    bool open(OutputFormat& format) override;
    bool write(const float* samples, int frames) override;
    void drop() override { m_pacer.reset(); }
    void interrupt() override { m_pacer.interrupt(); }
    void keepPace() override { m_pacer.keepPace(); }
    void close() override;
    int latencyFrames() const override { return m_leadFrames; }
    std::chrono::steady_clock::time_point handOverTime() const override { return m_pacer.handOverTime(); }

private:
    struct FileCloser
    {
        void operator()(FILE* f) const { fclose(f); }
    };
    bool writeHeader();

    std::string m_path;
    std::unique_ptr<FILE, FileCloser> m_file;
    RealTimePacer m_pacer;
    int m_rate = 0;
    int m_channels = 0;
    int m_leadFrames = 0;
    uint64_t m_dataBytes = 0;
};

} // namespace bassimpl

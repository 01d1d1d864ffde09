#pragma once

#include "device/AlsaPcm.h"
#include "device/Output.h"

#include <string>
#include <vector>

namespace bassimpl {

// Plays through one ALSA PCM by name ("default", "plughw:CARD=x,DEV=0",
// "null"...): float samples when the PCM takes them, else converted to
// 32-bit or 16-bit integers; under-runs and suspends are recovered, anything
// else is a lost device.
class AlsaOutput : public Output
{
public:
    explicit AlsaOutput(std::string pcmName);
    ~AlsaOutput() override;

    bool open(OutputFormat& format) override;
    bool write(const float* samples, int frames) override;
    void drop() override;
    void close() override;
    int latencyFrames() const override { return m_bufferFrames; }

    snd_pcm_format_t sampleFormat() const { return m_format; }

private:
    bool configure(OutputFormat& format);
    const void* convert(const float* samples, int frames);

    std::string m_name;
    AlsaPcm m_pcm;
    snd_pcm_format_t m_format = SND_PCM_FORMAT_UNKNOWN;
    int m_channels = 2;
    int m_bufferFrames = 0;
    std::vector<char> m_converted;
};

} // namespace bassimpl

/*
 * Plays interleaved float audio through an ALSA PCM opened in blocking mode, so writing paces the
 * calling thread. open negotiates a format with the device and reports what was granted through
 * its argument; the sample format and channel count it settles on then drive convert and the byte
 * arithmetic in write. A write recovers from interruptions where ALSA can and otherwise returns
 * false. Closing discards queued audio and may be repeated.
 */
#include "device/AlsaOutput.h"

#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace bassimpl {

AlsaOutput::AlsaOutput(std::string pcmName) : m_name(std::move(pcmName)) {}

AlsaOutput::~AlsaOutput() { close(); }

bool AlsaOutput::open(OutputFormat& format)
{
    close();
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, m_name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        logLine("ALSA: cannot open '%s': %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    // Owned before it is configured, so that a refused configuration closes the handle too.
    m_pcm.reset(raw);
    if (!configure(format)) {
        m_pcm.reset();
        return false;
    }
    return true;
}

// Each setter narrows the set of configurations left in hw, so the order matters: access, sample
// format, channels and rate are fixed before the period and buffer sizes are fitted to them.
// Nothing reaches the device until snd_pcm_hw_params installs the result.
bool AlsaOutput::configure(OutputFormat& format)
{
    snd_pcm_t* pcm = m_pcm.get();
    AlsaHwParams hw;
    int err = snd_pcm_hw_params_any(pcm, hw.get());
    if (err < 0) {
        logLine("ALSA: '%s' has no playback configuration: %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) {
        logLine("ALSA: '%s' does not take interleaved writes: %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    m_format = SND_PCM_FORMAT_UNKNOWN;
    // The first format accepted wins: float needs no conversion, and S32 keeps more precision than
    // S16.
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE}) {
        if (snd_pcm_hw_params_set_format(pcm, hw.get(), f) == 0) {
            m_format = f;
            break;
        }
    }
    if (m_format == SND_PCM_FORMAT_UNKNOWN) {
        logLine("ALSA: '%s' takes none of float, S32 and S16 samples", m_name.c_str());
        return false;
    }
    // Read before the channel count is set, because setting it would narrow the maximum to that
    // count. The caller gets it even when a later step fails.
    unsigned maxChannels = 0;
    if (snd_pcm_hw_params_get_channels_max(hw.get(), &maxChannels) == 0)
        format.maxChannels = static_cast<int>(std::min<unsigned>(maxChannels, OutputFormat::kAnyChannels));
    err = snd_pcm_hw_params_set_channels(pcm, hw.get(), static_cast<unsigned>(format.channels));
    if (err < 0) {
        logLine("ALSA: '%s' cannot play %d channels: %s", m_name.c_str(), format.channels, snd_strerror(err));
        return false;
    }
    unsigned rate = static_cast<unsigned>(format.rate);
    if (format.exactRate) {
        err = snd_pcm_hw_params_set_rate(pcm, hw.get(), rate, 0);
        if (err < 0) {
            logLine("ALSA: '%s' cannot run at exactly %u Hz: %s", m_name.c_str(), rate, snd_strerror(err));
            return false;
        }
    } else {
        // The nearest rate replaces the wanted one in rate and is reported back below, so the
        // caller must mix at the rate it gets.
        int dir = 0;
        err = snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &rate, &dir);
        if (err < 0) {
            logLine("ALSA: '%s' has no rate near %d Hz: %s", m_name.c_str(), format.rate, snd_strerror(err));
            return false;
        }
    }
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(std::max(format.periodFrames, 16));
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, &dir);
    // At least two periods, so one can be refilled while the other plays: with a period of 480 a
    // request for 512 frames becomes 960.
    snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(format.bufferFrames), period * 2);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
    err = snd_pcm_hw_params(pcm, hw.get());
    if (err < 0) {
        logLine("ALSA: cannot configure '%s': %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    // The near setters may have settled on other sizes, so the installed ones are read back for
    // the thresholds and the caller.
    snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);

    AlsaSwParams sw;
    snd_pcm_sw_params_current(pcm, sw.get());
    // Start as soon as one period is in, so a short first write is heard.
    snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), period);
    snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period);
    err = snd_pcm_sw_params(pcm, sw.get());
    if (err < 0) {
        logLine("ALSA: cannot set start threshold of '%s': %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    err = snd_pcm_prepare(pcm);
    if (err < 0) {
        logLine("ALSA: cannot prepare '%s': %s", m_name.c_str(), snd_strerror(err));
        return false;
    }
    format.rate = static_cast<int>(rate);
    format.periodFrames = static_cast<int>(period);
    format.bufferFrames = static_cast<int>(buffer);
    m_channels = format.channels;
    m_bufferFrames = static_cast<int>(buffer);
    return true;
}

// The result is either the caller's own buffer or m_converted, which the next conversion
// overwrites, so it must be used before then.
const void* AlsaOutput::convert(const float* samples, int frames)
{
    size_t count = static_cast<size_t>(frames) * static_cast<size_t>(m_channels);
    if (m_format == SND_PCM_FORMAT_FLOAT_LE)
        return samples;
    if (m_format == SND_PCM_FORMAT_S32_LE) {
        m_converted.resize(count * sizeof(int32_t));
        auto* out = reinterpret_cast<int32_t*>(m_converted.data());
        for (size_t i = 0; i < count; ++i) {
            // Done in double because float cannot hold 2147483647 and would round it to
            // 2147483648, which overflows int32_t. An input of 1.5 is clamped first and gives
            // 2147483647.
            double v = std::clamp(static_cast<double>(samples[i]), -1.0, 1.0) * 2147483647.0;
            out[i] = static_cast<int32_t>(std::lrint(v));
        }
    } else {
        m_converted.resize(count * sizeof(int16_t));
        auto* out = reinterpret_cast<int16_t*>(m_converted.data());
        for (size_t i = 0; i < count; ++i) {
            float v = std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f;
            out[i] = static_cast<int16_t>(std::lrintf(v));
        }
    }
    return m_converted.data();
}

bool AlsaOutput::write(const float* samples, int frames)
{
    if (!m_pcm)
        return false;
    const char* data = static_cast<const char*>(convert(samples, frames));
    // The size of a frame as stored: S16 stereo is 16 / 8 * 2 = 4 bytes.
    const size_t frameBytes = static_cast<size_t>(snd_pcm_format_physical_width(m_format) / 8) * static_cast<size_t>(m_channels);
    snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(frames);
    // ALSA may take only part of the frames, so data and left move on by what it took until none
    // are left.
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(m_pcm.get(), data, left);
        if (n == -EAGAIN)
            continue;
        if (n < 0) {
            // Recovery covers an interrupted call, an under-run and a suspend. The same frames are
            // then written again, as the failed call took none of them.
            int err = snd_pcm_recover(m_pcm.get(), static_cast<int>(n), 1);
            if (err < 0) {
                logLine("ALSA: '%s' failed: %s", m_name.c_str(), snd_strerror(err));
                return false;
            }
            continue;
        }
        data += static_cast<size_t>(n) * frameBytes;
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return true;
}

void AlsaOutput::drop()
{
    if (!m_pcm)
        return;
    // Dropping leaves the PCM stopped, so it is prepared again to accept the next write.
    snd_pcm_drop(m_pcm.get());
    snd_pcm_prepare(m_pcm.get());
}

void AlsaOutput::close()
{
    if (m_pcm) {
        snd_pcm_drop(m_pcm.get());
        m_pcm.reset();
    }
}

} // namespace bassimpl

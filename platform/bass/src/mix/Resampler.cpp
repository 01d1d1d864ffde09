/*
 * Converts interleaved float audio from one rate to another through soxr, taking source frames
 * only as output is asked for. read() refills m_input through pullInput() once soxr has taken what
 * was there, and feeds soxr from m_inputOffset on. When the source reports its end, read()
 * switches to flushing the filter, and m_drained then makes later reads return kPullEnded until
 * reset().
 */
#include "mix/Resampler.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

SoxrHandle& SoxrHandle::operator=(SoxrHandle&& other) noexcept
{
    // Without this check, a self-move would delete the handle and then keep it.
    if (this != &other) {
        reset(other.m_handle);
        other.m_handle = nullptr;
    }
    return *this;
}

void SoxrHandle::reset(soxr_t handle)
{
    if (m_handle)
        soxr_delete(m_handle);
    m_handle = handle;
}

// Settings out of range are clamped: -1 gives SOXR_QQ and 9 gives SOXR_VHQ.
unsigned long Resampler::soxrRecipe(int quality)
{
    switch (std::clamp(quality, 0, 4)) {
    case 0: return SOXR_QQ;
    case 1: return SOXR_LQ;
    case 2: return SOXR_MQ;
    case 3: return SOXR_HQ;
    default: return SOXR_VHQ;
    }
}

Resampler::Resampler(double inputRate, double outputRate, int channels, int quality)
    : m_inputRate(inputRate), m_outputRate(outputRate), m_channels(channels)
{
    // Leaves m_soxr empty: valid() is false and read() returns kPullEnded at once.
    if (inputRate <= 0 || outputRate <= 0 || channels <= 0)
        return;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(soxrRecipe(quality), 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t handle = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &error, &io, &q, &runtime);
    if (!error)
        m_soxr.reset(handle);
    else if (handle)
        soxr_delete(handle);
}

double Resampler::heldInputFrames() const
{
    if (!m_soxr)
        return 0.0;
    // soxr counts its delay in output frames: 480 held at 44100 to 48000 stand for 441 source
    // frames.
    const double delay = std::max(soxr_delay(m_soxr.get()), 0.0);
    return static_cast<double>(m_inputFrames) + delay * m_inputRate / m_outputRate;
}

void Resampler::reset()
{
    if (m_soxr)
        soxr_clear(m_soxr.get());
    m_inputOffset = 0;
    m_inputFrames = 0;
    m_sourceEnded = false;
    m_drained = false;
}

int Resampler::pullInput(const PullFunction& source, int wanted)
{
    size_t need = static_cast<size_t>(wanted) * static_cast<size_t>(m_channels);
    if (m_input.size() < need)
        m_input.resize(need);
    // read() comes here only with no untaken frames left, so overwriting m_input from its start
    // loses nothing.
    m_inputOffset = 0;
    m_inputFrames = 0;
    int got = source(m_input.data(), wanted);
    if (got == kPullEnded) {
        m_sourceEnded = true;
        return 0;
    }
    got = std::clamp(got, 0, wanted);
    m_inputFrames = static_cast<size_t>(got);
    return got;
}

int Resampler::read(const PullFunction& source, float* out, int frames)
{
    if (!m_soxr || m_drained)
        return kPullEnded;
    const size_t channels = static_cast<size_t>(m_channels);
    size_t produced = 0;
    const size_t wanted = static_cast<size_t>(std::max(frames, 0));
    // Input asked for at a time: a little more than one output block needs.
    const int chunk = std::max(64, static_cast<int>(std::ceil(frames * m_inputRate / m_outputRate)) + 16);

    while (produced < wanted) {
        size_t odone = 0;
        if (m_sourceEnded) {
            // Flush: soxr delivers what its filter still holds.
            soxr_process(m_soxr.get(), nullptr, 0, nullptr, out + produced * channels, wanted - produced, &odone);
            produced += odone;
            // There was room for output, so nothing delivered means the filter is empty.
            if (odone == 0) {
                m_drained = true;
                break;
            }
            continue;
        }
        bool stalled = false;
        if (m_inputFrames == 0) {
            int got = pullInput(source, chunk);
            if (m_sourceEnded)
                continue;
            stalled = got == 0;
        }
        size_t idone = 0;
        // Never null, even on a stall, since pullInput() has sized m_input; a null input would
        // tell soxr that the signal has ended.
        const float* in = m_input.data() + m_inputOffset * channels;
        soxr_process(m_soxr.get(), in, m_inputFrames, &idone, out + produced * channels, wanted - produced, &odone);
        m_inputOffset += idone;
        m_inputFrames -= idone;
        produced += odone;
        // On a stall soxr may still have output ready, so the loop goes on until it gives none.
        if (stalled && odone == 0)
            break;
    }
    if (produced == 0 && m_drained)
        return kPullEnded;
    return static_cast<int>(produced);
}

} // namespace bassimpl

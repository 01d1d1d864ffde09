/*
 * Filters audio in place through a list of bands that act in index order. Setting a band stores
 * its record and marks its coefficients stale; the next process call, which knows the sample rate,
 * computes them. One mutex covers both sides, so a parameter change takes effect between blocks
 * and never inside one.
 */
#include "dsp/PeakEq.h"
#include "dsp/Effects.h"

#include <cmath>

namespace bassimpl {

namespace {

bool valid(const BASS_BFX_PEAKEQ& p)
{
    if (p.lBand < 0 || p.lBand >= PeakEq::kMaxBands)
        return false;
    // NaN fails every comparison and would slip through the range checks below, so finiteness is
    // tested first.
    if (!std::isfinite(p.fBandwidth) || !std::isfinite(p.fQ) || !std::isfinite(p.fCenter) ||
        !std::isfinite(p.fGain))
        return false;
    if (p.fBandwidth < 0 || p.fBandwidth > 10)
        return false;
    // Q is range-checked only when the bandwidth is 0: bandwidth 1 with Q 0 passes, bandwidth 0
    // with Q 0 is refused.
    if (p.fBandwidth == 0 && (p.fQ <= 0 || p.fQ > 100))
        return false;
    if (p.fCenter <= 0 || p.fCenter > 100000)
        return false;
    if (p.fGain < -60 || p.fGain > 60)
        return false;
    return validChannelSelection(p.lChannel);
}

} // namespace

bool PeakEq::setParameters(const void* params)
{
    if (!params)
        return false;
    const auto& p = *static_cast<const BASS_BFX_PEAKEQ*>(params);
    if (!valid(p))
        return false;
    std::lock_guard lock(m_mutex);
    // Setting band 3 in an empty list makes four entries, with 0 to 2 left unused and skipped by
    // process.
    if (static_cast<size_t>(p.lBand) >= m_bands.size())
        m_bands.resize(p.lBand + 1);
    Band& band = m_bands[p.lBand];
    band.used = true;
    band.params = p;
    band.coefficientRate = 0;
    return true;
}

bool PeakEq::getParameters(void* params) const
{
    if (!params)
        return false;
    // The record is input as well as output: the caller fills in lBand to say which band to read.
    auto& p = *static_cast<BASS_BFX_PEAKEQ*>(params);
    std::lock_guard lock(m_mutex);
    if (p.lBand < 0 || static_cast<size_t>(p.lBand) >= m_bands.size() || !m_bands[p.lBand].used)
        return false;
    p = m_bands[p.lBand].params;
    return true;
}

void PeakEq::process(float* interleaved, int frames, int channels, int rate)
{
    if (frames <= 0 || channels <= 0 || rate <= 0)
        return;
    std::lock_guard lock(m_mutex);
    // A band on both channels of a stereo block runs both channels at once,
    // paired with the next such band; the bands still act one after the
    // other, in order, with the same results as channel by channel.
    Band* waiting = nullptr;
    auto runWaiting = [&] {
        if (waiting) {
            runStereo(waiting->coefficients, waiting->state[0], waiting->state[1], interleaved, frames);
            waiting = nullptr;
        }
    };
    for (Band& band : m_bands) {
        if (!band.used)
            continue;
        if (band.coefficientRate != rate) {
            band.coefficients = BiquadCoefficients::peaking(
                rate, band.params.fCenter, band.params.fGain, band.params.fBandwidth, band.params.fQ);
            band.coefficientRate = rate;
        }
        // Grows only when the channel count first rises, never per block.
        if (band.state.size() < static_cast<size_t>(channels))
            band.state.resize(channels);
        if (channels == 2 && channelSelected(band.params.lChannel, 0) && channelSelected(band.params.lChannel, 1)) {
            if (!waiting) {
                waiting = &band;
                continue;
            }
            runStereo(waiting->coefficients, waiting->state[0], waiting->state[1], band.coefficients, band.state[0],
                      band.state[1], interleaved, frames);
            waiting = nullptr;
            continue;
        }
        // This band does not cover a stereo pair, so an earlier waiting band must run first or the
        // bands would act out of order.
        runWaiting();
        const BiquadCoefficients c = band.coefficients;
        for (int ch = 0; ch < channels; ++ch) {
            if (!channelSelected(band.params.lChannel, ch))
                continue;
            BiquadState s = band.state[ch];
            float* sample = interleaved + ch;
            for (int i = 0; i < frames; ++i, sample += channels)
                *sample = s.run(c, *sample);
            // The loop worked on a copy; without this store the next block would continue from old
            // history.
            band.state[ch] = s;
        }
    }
    runWaiting();
    for (Band& band : m_bands)
        for (BiquadState& s : band.state)
            s.flushTiny();
}

void PeakEq::reset()
{
    std::lock_guard lock(m_mutex);
    for (Band& band : m_bands) {
        for (BiquadState& s : band.state)
            s = BiquadState{};
    }
}

} // namespace bassimpl

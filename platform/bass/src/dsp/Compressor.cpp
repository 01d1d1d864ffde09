/*
 * Validates and stores compressor settings and applies them to interleaved blocks in place. Each
 * frame goes from the peak of the selected channels to a target reduction in dB, through release
 * and attack smoothing, to one factor for those channels. The smoothing state carries over from
 * block to block until reset, and one mutex is held for a whole block, so new settings take effect
 * between blocks.
 */
#include "dsp/Compressor.h"
#include "dsp/Effects.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

namespace {

// Finiteness comes first because a NaN compares false with every bound and would pass the range
// checks.
bool valid(const BASS_BFX_COMPRESSOR2& p)
{
    if (!std::isfinite(p.fGain) || !std::isfinite(p.fThreshold) || !std::isfinite(p.fRatio) ||
        !std::isfinite(p.fAttack) || !std::isfinite(p.fRelease))
        return false;
    if (p.fGain < -60 || p.fGain > 60)
        return false;
    if (p.fThreshold < -100 || p.fThreshold > 0)
        return false;
    if (p.fRatio < 1 || p.fRatio > 1000)
        return false;
    if (p.fAttack < 0 || p.fAttack > 1000 || p.fRelease < 0 || p.fRelease > 5000)
        return false;
    return validChannelSelection(p.lChannel);
}

// One-pole smoothing coefficient for a time constant in milliseconds.
double smoothing(double ms, int rate)
{
    // Zero makes the smoothed value follow its input at once. Otherwise 10 ms at 48000 Hz gives
    // exp(-1/480), about 0.9979, which leaves 1/e of a difference after 480 frames.
    if (ms <= 0)
        return 0;
    return std::exp(-1000.0 / (ms * rate));
}

} // namespace

// Ratio 1 and gain 0 leave the samples untouched until parameters are set.
Compressor::Compressor()
    : m_params{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, BASS_BFX_CHANALL}
{
}

bool Compressor::setParameters(const void* params)
{
    if (!params)
        return false;
    const auto& p = *static_cast<const BASS_BFX_COMPRESSOR2*>(params);
    if (!valid(p))
        return false;
    std::lock_guard lock(m_mutex);
    m_params = p;
    // No block is processed at rate 0, so the next one must recompute the coefficients. The
    // detector state stays, which avoids a jump in the reduction.
    m_coefficientRate = 0;
    return true;
}

bool Compressor::getParameters(void* params) const
{
    if (!params)
        return false;
    std::lock_guard lock(m_mutex);
    *static_cast<BASS_BFX_COMPRESSOR2*>(params) = m_params;
    return true;
}

void Compressor::updateCoefficients(int rate)
{
    m_attackCoefficient = smoothing(m_params.fAttack, rate);
    m_releaseCoefficient = smoothing(m_params.fRelease, rate);
    m_thresholdLinear = std::pow(10.0, m_params.fThreshold / 20.0);
    // The share of the excess to take away: at ratio 4 it is 0.75, so a level of -8 dB over a
    // threshold of -20 is reduced by 9 dB to -17.
    m_slope = 1.0 - 1.0 / m_params.fRatio;
    m_coefficientRate = rate;
}

void Compressor::process(float* interleaved, int frames, int channels, int rate)
{
    if (frames <= 0 || channels <= 0 || rate <= 0)
        return;
    std::lock_guard lock(m_mutex);
    if (m_coefficientRate != rate)
        updateCoefficients(rate);

    const int selection = m_params.lChannel;
    const double gain = m_params.fGain;
    const double attack = m_attackCoefficient;
    const double release = m_releaseCoefficient;
    double peakReduction = m_peakReduction;
    double reduction = m_reduction;
    // NaN differs from everything, so the first frame computes its factor.
    double lastDb = std::nan("");
    float factor = 1.0f;

    for (int i = 0; i < frames; ++i) {
        float* frame = interleaved + static_cast<size_t>(i) * channels;
        float level = 0.0f;
        for (int ch = 0; ch < channels; ++ch) {
            if (channelSelected(selection, ch))
                level = std::max(level, std::fabs(frame[ch]));
        }
        double target = 0;
        // Comparing linear values first spares quiet frames the logarithm and keeps a level of 0
        // out of it.
        if (level > m_thresholdLinear)
            target = (20.0 * std::log10(static_cast<double>(level)) - m_params.fThreshold) * m_slope;
        // Peak hold with release, then attack smoothing of the held value.
        peakReduction = std::max(target, release * peakReduction + (1.0 - release) * target);
        reduction = attack * reduction + (1.0 - attack) * peakReduction;
        // Ends the endless decay at exactly 0, so that db settles and the power below is not
        // recomputed for each frame.
        if (reduction < 1e-9)
            reduction = 0;

        double db = gain - reduction;
        if (db != lastDb) {
            factor = static_cast<float>(std::pow(10.0, db / 20.0));
            lastDb = db;
        }
        if (factor != 1.0f) {
            for (int ch = 0; ch < channels; ++ch) {
                if (channelSelected(selection, ch))
                    frame[ch] *= factor;
            }
        }
    }
    m_peakReduction = peakReduction;
    m_reduction = reduction;
}

// Clears only the detector; parameters and coefficients stay valid.
void Compressor::reset()
{
    std::lock_guard lock(m_mutex);
    m_peakReduction = 0;
    m_reduction = 0;
}

} // namespace bassimpl

/*
 * Multiplies audio by a level that moves frame by frame towards a target. Setting parameters
 * starts a slide, process advances its clock by the audio handled, and once the time is up the
 * rest is scaled by a constant. The level persists between slides, so a new one can begin where
 * the last stopped.
 */
#include "dsp/VolumeEffect.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

namespace {

constexpr double kFloorDb = -100.0;

double toDb(double level)
{
    // Zero has no logarithm, so silence is mapped to the floor.
    return level > 0 ? std::max(kFloorDb, 20.0 * std::log10(level)) : kFloorDb;
}

// A current level of -1 keeps the level the effect has reached.
constexpr float kKeepCurrent = -1.0f;

bool valid(const BASS_FX_VOLUME_PARAM& p)
{
    if (!std::isfinite(p.fTarget) || !std::isfinite(p.fCurrent) || !std::isfinite(p.fTime))
        return false;
    if (p.fTarget < 0 || p.fTarget > 1000 || p.fCurrent > 1000)
        return false;
    if (p.fCurrent < 0 && p.fCurrent != kKeepCurrent)
        return false;
    if (p.fTime < 0 || p.fTime > 3600)
        return false;
    return p.lCurve == 0 || p.lCurve == 1;
}

} // namespace

bool VolumeEffect::setParameters(const void* params)
{
    if (!params)
        return false;
    const auto& p = *static_cast<const BASS_FX_VOLUME_PARAM*>(params);
    if (!valid(p))
        return false;
    std::lock_guard lock(m_mutex);
    // Must read m_level before it is overwritten below, or a slide from the current level would
    // lose its starting point.
    m_start = p.fCurrent == kKeepCurrent ? m_level : p.fCurrent;
    m_target = p.fTarget;
    m_curve = p.lCurve;
    m_duration = p.fTime;
    m_elapsed = 0;
    // With a time of 0 process has no slide to run, so the target has to be put in place here.
    m_level = p.fTime > 0 ? m_start : m_target;
    m_startDb = toDb(m_start);
    m_targetDb = toDb(m_target);
    return true;
}

bool VolumeEffect::getParameters(void* params) const
{
    if (!params)
        return false;
    auto& p = *static_cast<BASS_FX_VOLUME_PARAM*>(params);
    std::lock_guard lock(m_mutex);
    p.fTarget = m_target;
    p.fCurrent = m_level;
    p.fTime = static_cast<float>(std::max(0.0, m_duration - m_elapsed));
    p.lCurve = m_curve;
    return true;
}

double VolumeEffect::levelAt(double progress) const
{
    // Returns the target itself, so the end is free of rounding from the curve.
    if (progress >= 1.0)
        return m_target;
    if (m_curve == 0)
        return m_start + (m_target - m_start) * progress;
    // From 1 to 0.01 is 0 to -40 dB, so halfway is -20 dB, a level of 0.1; the linear curve would
    // give 0.505.
    double db = m_startDb + (m_targetDb - m_startDb) * progress;
    return db <= kFloorDb ? 0.0 : std::pow(10.0, db / 20.0);
}

void VolumeEffect::process(float* interleaved, int frames, int channels, int rate)
{
    if (frames <= 0 || channels <= 0 || rate <= 0)
        return;
    std::lock_guard lock(m_mutex);
    int i = 0;
    if (m_elapsed < m_duration) {
        const double step = 1.0 / rate;
        for (; i < frames && m_elapsed < m_duration; ++i) {
            // The clock advances before the level is taken, so the first frame is already one step
            // into the slide.
            m_elapsed += step;
            m_level = static_cast<float>(levelAt(m_elapsed / m_duration));
            float* frame = interleaved + static_cast<size_t>(i) * channels;
            for (int ch = 0; ch < channels; ++ch)
                frame[ch] *= m_level;
        }
        if (m_elapsed >= m_duration)
            m_level = m_target;
    }
    // Handles the frames left after a slide ends mid-block, or the whole block when none is
    // running; a level of exactly 1 leaves the samples untouched.
    if (i < frames && m_level != 1.0f) {
        const float level = m_level;
        float* sample = interleaved + static_cast<size_t>(i) * channels;
        float* end = interleaved + static_cast<size_t>(frames) * channels;
        for (; sample < end; ++sample)
            *sample *= level;
    }
}

void VolumeEffect::reset()
{
    // A level is not audio history: a running slide goes on from where it is.
}

} // namespace bassimpl

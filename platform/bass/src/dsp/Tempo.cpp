/*
 * Wraps a SoundTouch processor behind one lock and adds a fade-in on the way out. Audio passes
 * through put, waits in the processor and leaves by receive; flush forces out the tail at the end
 * of the input. The fade's position is kept across receive calls and restarts only on clear.
 */
#include "dsp/Tempo.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace bassimpl {

Tempo::Tempo(int rate, int channels)
    : m_rate(std::max(1, rate)),
      m_channels(std::max(1, channels)),
      m_rampFrames(std::max(1, m_rate / 200)), // 5 ms
      m_processor(std::make_unique<soundtouch::SoundTouch>())
{
    m_processor->setSampleRate(m_rate);
    m_processor->setChannels(m_channels);
    m_processor->setTempo(1.0);
    m_processor->setSetting(SETTING_USE_QUICKSEEK, 0);
}

// Defined here because the header only forward-declares SoundTouch, and unique_ptr needs the full
// type to delete it.
Tempo::~Tempo() = default;

bool Tempo::setTempo(float percent)
{
    if (!std::isfinite(percent) || percent < kMinPercent || percent > kMaxPercent)
        return false;
    std::lock_guard lock(m_mutex);
    m_percent = percent;
    // The percentage becomes a speed ratio: 50 gives 1.5, and the lowest value, -95, gives 0.05,
    // so the ratio stays above zero.
    m_processor->setTempo(1.0 + percent / 100.0);
    return true;
}

float Tempo::tempo() const
{
    std::lock_guard lock(m_mutex);
    return m_percent;
}

void Tempo::setQuickAlgo(bool on)
{
    std::lock_guard lock(m_mutex);
    m_quickAlgo = on;
    m_processor->setSetting(SETTING_USE_QUICKSEEK, on ? 1 : 0);
}

bool Tempo::quickAlgo() const
{
    std::lock_guard lock(m_mutex);
    return m_quickAlgo;
}

void Tempo::setPreventClick(bool on)
{
    std::lock_guard lock(m_mutex);
    m_preventClick = on;
}

bool Tempo::preventClick() const
{
    std::lock_guard lock(m_mutex);
    return m_preventClick;
}

void Tempo::put(const float* interleaved, int frames)
{
    if (!interleaved || frames <= 0)
        return;
    std::lock_guard lock(m_mutex);
    m_processor->putSamples(interleaved, static_cast<unsigned>(frames));
}

int Tempo::receive(float* interleaved, int maxFrames)
{
    if (!interleaved || maxFrames <= 0)
        return 0;
    std::lock_guard lock(m_mutex);
    int got = static_cast<int>(m_processor->receiveSamples(interleaved, static_cast<unsigned>(maxFrames)));
    if (m_preventClick && m_rampDone < m_rampFrames) {
        // The fade may span calls: after 100 of 220 frames, the next call starts at gain 100/220.
        for (int i = 0; i < got && m_rampDone < m_rampFrames; ++i, ++m_rampDone) {
            float g = static_cast<float>(m_rampDone) / m_rampFrames;
            for (int ch = 0; ch < m_channels; ++ch)
                interleaved[static_cast<size_t>(i) * m_channels + ch] *= g;
        }
    } else if (got > 0) {
        // Audio already went out without a fade, so switching the option on later must not dip the
        // sound mid-stream.
        m_rampDone = m_rampFrames;
    }
    return got;
}

int Tempo::available() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_processor->numSamples());
}

void Tempo::flush()
{
    std::lock_guard lock(m_mutex);
    m_processor->flush();
}

void Tempo::clear()
{
    std::lock_guard lock(m_mutex);
    m_processor->clear();
    m_rampDone = 0;
}

} // namespace bassimpl

/*
 * Keeps a channel's gain and moves it along a linear or decibel slide. Two drivers share one
 * elapsed time under the mutex: apply adds the length of the audio it scales, and tick adds clock
 * time once apply has been quiet for half a second. Both go through advance, so whichever reaches
 * the end reports the finish, once.
 */
#include "core/VolumeSlide.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

namespace {

// A slide whose channel has processed no audio for this long (paused, ended,
// stopped output) goes on by the clock, this far behind it. A channel that
// is processed late (a busy machine) or ahead in bursts (a device topping up
// what it buffers) is thus never advanced twice for the same time.
constexpr double kSlideIdleSeconds = 0.5;
constexpr double kSlideFloorDb = -100.0;

} // namespace

float VolumeSlide::volume() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_volume;
}

void VolumeSlide::set(float value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slide.active = false;
    m_volume = std::max(0.0f, value);
}

void VolumeSlide::slideTo(float value, double seconds, bool log)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slide.active = true;
    m_slide.log = log;
    // Starting from the volume reached so far lets a new slide replace a running one without a
    // jump.
    m_slide.from = m_volume;
    m_slide.to = std::max(0.0f, value);
    m_slide.duration = seconds;
    m_slide.elapsed = 0;
    m_slide.started = std::chrono::steady_clock::now();
    m_slide.lastProcessed = m_slide.started;
}

bool VolumeSlide::sliding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slide.active;
}

float VolumeSlide::valueAt(const Slide& slide)
{
    double t = slide.duration > 0 ? std::min(1.0, slide.elapsed / slide.duration) : 1.0;
    // The target is returned as it is, since a log slide to 0 would otherwise stop at the floor, a
    // gain of 0.00001.
    if (t >= 1.0)
        return slide.to;
    if (!slide.log)
        return static_cast<float>(slide.from + (slide.to - slide.from) * t);
    // From 1 to 0 the ends are 0 and -100 dB, so halfway is -50 dB, a gain of about 0.0032.
    auto toDb = [](double v) { return v > 0 ? std::max(kSlideFloorDb, 20.0 * std::log10(v)) : kSlideFloorDb; };
    double db = toDb(slide.from) + (toDb(slide.to) - toDb(slide.from)) * t;
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

bool VolumeSlide::advance(double seconds)
{
    m_slide.elapsed += seconds;
    if (m_slide.elapsed >= m_slide.duration) {
        m_slide.active = false;
        m_volume = m_slide.to;
        return true;
    }
    m_volume = valueAt(m_slide);
    return false;
}

bool VolumeSlide::apply(float* interleaved, int frames, int channels, int rate)
{
    float from, to;
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        from = m_volume;
        to = from;
        if (m_slide.active) {
            // A copy moved on by this block gives the gain at its end without touching the real
            // slide, which advance then moves.
            Slide ahead = m_slide;
            ahead.elapsed += static_cast<double>(frames) / rate;
            to = valueAt(ahead);
            finished = advance(static_cast<double>(frames) / rate);
            m_slide.lastProcessed = std::chrono::steady_clock::now();
        }
    }
    if (frames <= 0 || (from == 1.0f && to == 1.0f))
        return finished;
    const int n = frames * channels;
    if (from == to) {
        for (int i = 0; i < n; ++i)
            interleaved[i] *= from;
        return finished;
    }
    // Going from 1.0 to 0.5 over 4 frames gives 1.0, 0.875, 0.75 and 0.625; the next block begins
    // at 0.5.
    const float step = (to - from) / frames;
    for (int f = 0; f < frames; ++f) {
        const float gain = from + step * f;
        for (int c = 0; c < channels; ++c)
            interleaved[f * channels + c] *= gain;
    }
    return finished;
}

bool VolumeSlide::tick(bool& active)
{
    std::lock_guard lock(m_mutex);
    bool finished = false;
    if (m_slide.active) {
        auto now = std::chrono::steady_clock::now();
        double idle = std::chrono::duration<double>(now - m_slide.lastProcessed).count();
        if (idle >= kSlideIdleSeconds) {
            const double byClock = std::chrono::duration<double>(now - m_slide.started).count() - kSlideIdleSeconds;
            // Started 3 s ago with 1 s elapsed and idle for 2 s, the slide moves on by 1.5 s to
            // 2.5 s. Audio that ran ahead of the clock leaves nothing to add, so the slide never
            // goes back.
            if (byClock > m_slide.elapsed)
                finished = advance(byClock - m_slide.elapsed);
        }
    }
    active = m_slide.active;
    return finished;
}

} // namespace bassimpl

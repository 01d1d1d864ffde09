#pragma once

#include <chrono>
#include <mutex>

namespace bassimpl {

// The volume attribute of one channel and its slide. A slide advances with
// the audio it scales and, while no audio is scaled for a while, by the
// clock (tick). Guards itself; any thread may set or slide while another
// scales.
class VolumeSlide
{
public:
    float volume() const;
    // Sets the volume at once; a running slide stops without finishing.
    void set(float value);
    // Slides from the current volume to value over seconds (> 0), in dB
    // down to a floor of -100 dB when log; replaces a running slide.
    void slideTo(float value, double seconds, bool log);
    bool sliding() const;

    // Scales frames of interleaved audio, ramping along the slide, and
    // advances the slide by them (frames may be 0: the slide only notes
    // that the channel is being processed). True when the slide finished.
    bool apply(float* interleaved, int frames, int channels, int rate);
    // Advances the slide by the clock while no audio is scaled for a while,
    // following the clock that far behind: a channel processed late or in
    // bursts ahead of the clock is not advanced twice for the same time.
    // True when the slide finished; active tells whether one is left.
    bool tick(bool& active);

private:
    struct Slide
    {
        bool active = false;
        bool log = false;
        float from = 0;
        float to = 0;
        double duration = 0; // seconds
        double elapsed = 0;  // seconds
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point lastProcessed; // audio last scaled
    };

    static float valueAt(const Slide& slide);
    // Advances m_slide; true when it finished. Called with m_mutex held.
    bool advance(double seconds);

    mutable std::mutex m_mutex; // guards m_volume, m_slide
    float m_volume = 1.0f;
    Slide m_slide;
};

} // namespace bassimpl

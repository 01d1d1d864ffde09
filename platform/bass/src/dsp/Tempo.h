#pragma once

#include <memory>
#include <mutex>

namespace soundtouch {
class SoundTouch;
}

namespace bassimpl {

// Changes the speed of interleaved float audio without changing its pitch.
// Frames go in with put and come out with receive; the output keeps the
// input's rate and channel count. The tempo is a percentage change: 0 plays
// at the original speed, 50 half as fast again, -20 at 0.8 times.
//
// Options: quick-algo uses the quicker (coarser) search for the overlap
// point; prevent-click fades the first few milliseconds in after a start or
// a clear, so output that resumes mid-signal does not begin with a step.
//
// Every call may come from any thread; one lock guards the processor.
class Tempo
{
public:
    static constexpr float kMinPercent = -95.0f;
    static constexpr float kMaxPercent = 5000.0f;

    Tempo(int rate, int channels);
    ~Tempo();
    Tempo(const Tempo&) = delete;
    Tempo& operator=(const Tempo&) = delete;

    int rate() const { return m_rate; }
    int channels() const { return m_channels; }

    // Refused (false, nothing changes) when not finite or out of range.
    bool setTempo(float percent);
    float tempo() const;
    void setQuickAlgo(bool on);
    bool quickAlgo() const;
    void setPreventClick(bool on);
    bool preventClick() const;

    void put(const float* interleaved, int frames);
    // Up to maxFrames processed frames; returns how many were written.
    int receive(float* interleaved, int maxFrames);
    // Processed frames ready to receive.
    int available() const;
    // The source has ended: pushes the remaining audio out to be received.
    void flush();
    // Drops every buffered frame (the source was repositioned).
    void clear();

private:
    const int m_rate;
    const int m_channels;
    const int m_rampFrames;

    mutable std::mutex m_mutex; // guards every member below
    std::unique_ptr<soundtouch::SoundTouch> m_processor;
    float m_percent = 0.0f;
    bool m_quickAlgo = false;
    bool m_preventClick = false;
    int m_rampDone = 0; // frames of the fade-in already given out
};

} // namespace bassimpl

#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <vector>

#include "Mutex.h"

// The visualiser's spectrum feed: the "Player FFT Thread" computes a fresh
// set of spectrum values of the mix, and the playback progress, each time the
// visualiser collects the previous set. The computing happens outside the
// lock, which guards only the copy in and the copy out.
class SpectrumFeed
{
public:
    static constexpr size_t kValueCount = 256;

    // Fills the 256 values (left as they are while the mix does not play) and
    // returns the mix sample rate (the FFT thread).
    using ComputeValues = std::function<int(float* values)>;
    // Percent played of the current stream, 0 without one (the FFT thread).
    using ComputeProgress = std::function<double()>;

    SpectrumFeed() = default;
    SpectrumFeed(const SpectrumFeed&) = delete;
    SpectrumFeed& operator=(const SpectrumFeed&) = delete;

    // Starts the detached thread; it runs until the process ends. Only the
    // first call starts one.
    void start(ComputeValues values, ComputeProgress progress);

    // The visualiser's thread: copies the latest set into `values` (empty
    // before the first cycle ran), keeps `wanted` for the next cycle (when
    // false, that cycle leaves the 256 values zero and the rate as it was)
    // and wakes the thread for it.
    void latestFrequencyValues(std::vector<float>& values, bool wanted) EXCLUDES(m_fftMutex);
    int latestProgress() const { return m_latestProgress.load(); }
    int latestSampleRate() const { return m_latestSampleRate.load(); }

private:
    void frequencyValueThread(const ComputeValues& values, const ComputeProgress& progress) EXCLUDES(m_fftMutex);

    Mutex m_fftMutex; // a leaf lock
    std::condition_variable m_fftCondition; // any wake-up starts a cycle
    std::vector<float> m_latestFrequencyValues GUARDED_BY(m_fftMutex);
    std::atomic<int> m_latestProgress{0};   // percent, rounded
    std::atomic<int> m_latestSampleRate{0}; // Hz, of the last computed set
    std::atomic<bool> m_fftWanted{true};
    std::atomic<bool> m_fftThreadRunning{true}; // nothing clears it
    std::atomic<bool> m_started{false};
};

/*
 * Passes spectrum values from a detached thread to a collector, one cycle per wake-up. The
 * collector copies the stored set and then notifies; the thread computes the next set unlocked and
 * stores it under the lock. A collected set therefore stems from an earlier wake-up.
 */
#include "SpectrumFeed.h"

#include <cmath>
#include <thread>

#include "Utils.h"

void SpectrumFeed::start(ComputeValues values, ComputeProgress progress)
{
    if (m_started.exchange(true)) return;
    std::thread([this, values = std::move(values), progress = std::move(progress)] {
        frequencyValueThread(values, progress);
    }).detach();
}

void SpectrumFeed::latestFrequencyValues(std::vector<float>& values, bool wanted)
{
    LockGuard lock(m_fftMutex);
    values = m_latestFrequencyValues;
    m_fftWanted = wanted;
    m_fftCondition.notify_all();
}

void SpectrumFeed::frequencyValueThread(const ComputeValues& compute, const ComputeProgress& progress)
{
    Utils::SetThreadName("Player FFT Thread");
    while (m_fftThreadRunning.load())
    {
        {
            UniqueLock lock(m_fftMutex);
            lock.wait(m_fftCondition);
        }
        std::vector<float> values(kValueCount, 0.0f);
        if (m_fftWanted.load()) m_latestSampleRate = compute(values.data());
        const double percent = progress();
        // std::lround gives no defined result for NaN or infinity, so those count as 0; 49.6
        // becomes 50.
        const int rounded = std::isfinite(percent) ? static_cast<int>(std::lround(percent)) : 0;

        LockGuard lock(m_fftMutex);
        m_latestFrequencyValues = std::move(values);
        m_latestProgress = rounded;
    }
}

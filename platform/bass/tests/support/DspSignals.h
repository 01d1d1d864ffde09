#pragma once

// Generated test signals and simple measurements for the effect tests.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace dsptest {

// Interleaved sine, the same on every channel.
inline std::vector<float> sine(double frequency, int rate, int frames, int channels,
                               double amplitude = 1.0)
{
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
        for (int ch = 0; ch < channels; ++ch)
            out[static_cast<size_t>(i) * channels + ch] = v;
    }
    return out;
}

// RMS of one channel over frames [from, to).
inline double rms(const std::vector<float>& data, int channels, int channel, int from, int to)
{
    double sum = 0;
    for (int i = from; i < to; ++i) {
        double v = data[static_cast<size_t>(i) * channels + channel];
        sum += v * v;
    }
    return std::sqrt(sum / std::max(1, to - from));
}

inline double peak(const std::vector<float>& data, int channels, int channel, int from, int to)
{
    double p = 0;
    for (int i = from; i < to; ++i)
        p = std::max(p, std::fabs(static_cast<double>(data[static_cast<size_t>(i) * channels + channel])));
    return p;
}

inline double toDb(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Frequency of a steady tone from its rising zero crossings (interpolated)
// over frames [from, to) of one channel.
inline double zeroCrossingFrequency(const std::vector<float>& data, int channels, int channel,
                                    int rate, int from, int to)
{
    double first = -1, last = -1;
    int count = 0;
    for (int i = from + 1; i < to; ++i) {
        double a = data[static_cast<size_t>(i - 1) * channels + channel];
        double b = data[static_cast<size_t>(i) * channels + channel];
        if (a < 0 && b >= 0) {
            double at = (i - 1) + a / (a - b);
            if (first < 0)
                first = at;
            else
                ++count;
            last = at;
        }
    }
    if (count == 0)
        return 0;
    return count * rate / (last - first);
}

} // namespace dsptest

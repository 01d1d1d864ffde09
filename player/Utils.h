#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Stateless helpers for URLs, text, threads and time; safe on any thread.
class Utils
{
public:
    // Percent-encodes a query value byte by byte.
    static std::string UrlEncode(const std::string& value);

    // Appends the arguments as a query: keys in map order, those beginning
    // with "X-Orvo-" after all others; only the values are encoded.
    static std::string AddArgsToUrl(const std::string& url, const std::map<std::string, std::string>& args);

    // Replaces, in place and keeping the length, every byte that is not part of
    // well-formed UTF-8 (and every zero byte) with '?'.
    static void CleanUtf8String(std::string& text);
    // The cleaned copy of a text.
    static std::string CleanedUtf8(std::string text);

    static unsigned long GetThreadID();
    static void GetMilliTime(int64_t& seconds, int& milliseconds);

    // Names the calling thread; Linux keeps at most 15 bytes, so longer names
    // are cut to their first 15 bytes.
    static void SetThreadName(const std::string& name);
    static std::string GetThreadName();

    // ---- Spectrum bands and resampling -------------------------------------

    // Linear resampling of values to n points, both ends kept; fewer than two
    // values give n zeros. n of 0 or less gives an empty list.
    static std::vector<float> Interpolate(const std::vector<float>& values, int n);

    // Folds the spectrum (value k at k * sampleRate / (2 * size) Hz, bin 0 is
    // DC) into bands.size() logarithmically spaced, M-weighted levels from 0
    // (61 dB or more below full scale) to 61 / 129 (full scale).
    static void ProcessFrequencyData(const std::vector<float>& spectrum, std::vector<float>& bands, int sampleRate);

    // Noise weighting as a linear gain, about 1.0 at 1 kHz.
    static float ComputeMWeighting(int frequency);
};

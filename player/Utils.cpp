/*
 * Escapes text for query strings, repairs broken UTF-8, wraps thread and clock calls, and reduces
 * a spectrum to a few display levels. Nothing is kept between calls, so they need no order. UTF-8
 * cleaning feeds one byte at a time to a small state machine that tells whether a character is
 * complete, still open or broken. The spectrum path splits the bins into widening bands, takes the
 * peak of each, weights it by frequency and maps its decibels to a level.
 */
#include "Utils.h"

#include <algorithm>
#include <cmath>

#include <pthread.h>
#include <sys/time.h>

namespace
{
// Linux gives a thread name 16 bytes including the closing zero.
constexpr size_t kMaxThreadNameBytes = 15;

// Returns nullptr for a character that may go out as it is. '%' must be escaped, or a literal
// "%20" in a value would be read back as a space.
const char* fixedEscape(unsigned char c)
{
    switch (c)
    {
    case '%': return "%25";
    case '/': return "%2F";
    case '\\': return "%5C";
    case ' ': return "%20";
    case ',': return "%2C";
    case '.': return "%2E";
    case '?': return "%3F";
    case '+': return "%2B";
    case '&': return "%26";
    case '=': return "%3D";
    case '#': return "%23";
    case ':': return "%3A";
    case '>': return "%3E";
    case '<': return "%3C";
    default: return nullptr;
    }
}

// Incremental check of well-formed UTF-8 (RFC 3629): after the lead byte, the
// allowed range of the next continuation byte and how many remain.
struct Utf8State
{
    int remaining = 0;    // continuation bytes still expected
    unsigned char lo = 0; // allowed range of the next continuation byte
    unsigned char hi = 0;
};

enum class Step { Accept, Continue, Reject };

// For E2 82 AC, the lead E2 leaves two bytes expected and gives Continue, 82 leaves one and gives
// Continue, and AC leaves none and gives Accept.
Step feed(Utf8State& s, unsigned char c)
{
    if (s.remaining == 0)
    {
        if (c < 0x80) return Step::Accept;
        // The narrowed ranges shut out bad encodings: E0 and F0 overlong forms, ED surrogates, F4
        // anything above U+10FFFF. C0, C1 and F5 upward can lead nothing valid.
        if (c >= 0xC2 && c <= 0xDF) s = {1, 0x80, 0xBF};
        else if (c == 0xE0) s = {2, 0xA0, 0xBF};
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) s = {2, 0x80, 0xBF};
        else if (c == 0xED) s = {2, 0x80, 0x9F};
        else if (c == 0xF0) s = {3, 0x90, 0xBF};
        else if (c >= 0xF1 && c <= 0xF3) s = {3, 0x80, 0xBF};
        else if (c == 0xF4) s = {3, 0x80, 0x8F};
        else return Step::Reject;
        return Step::Continue;
    }
    if (c < s.lo || c > s.hi)
    {
        // With no sequence open, the next byte is judged as a lead byte again.
        s = {};
        return Step::Reject;
    }
    if (--s.remaining == 0) return Step::Accept;
    // Only the first continuation byte can have a narrowed range.
    s.lo = 0x80;
    s.hi = 0xBF;
    return Step::Continue;
}
} // namespace

// "a/b c" becomes "a%2Fb%20c"; a multi-byte character is escaped byte by byte, so C3 A9 becomes
// "%C3%A9".
std::string Utils::UrlEncode(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    // The bytes must be unsigned: from 0x80 up, a signed char would be negative and index kHex
    // before its start.
    for (unsigned char c : value)
    {
        if (c < 0x20 || c >= 0x7F)
        {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        else if (const char* esc = fixedEscape(c))
            out += esc;
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Two lists are needed because map order alone would put "X-Orvo-A" before "b". With "u?a=1" and
// those two keys the result is "u?a=1&b=...&X-Orvo-A=...".
std::string Utils::AddArgsToUrl(const std::string& url, const std::map<std::string, std::string>& args)
{
    constexpr std::string_view kIdentityPrefix = "X-Orvo-";
    std::string plain;
    std::string identity;
    for (const auto& [key, value] : args)
    {
        std::string& list = key.compare(0, kIdentityPrefix.size(), kIdentityPrefix) == 0 ? identity : plain;
        if (!list.empty()) list += '&';
        list += key;
        list += '=';
        list += UrlEncode(value);
    }
    std::string result = url;
    result += url.find('?') == std::string::npos ? '?' : '&';
    result += plain;
    if (!plain.empty() && !identity.empty()) result += '&';
    result += identity;
    return result;
}

std::string Utils::CleanedUtf8(std::string text)
{
    CleanUtf8String(text);
    return text;
}

void Utils::CleanUtf8String(std::string& text)
{
    Utf8State state;
    size_t openStart = 0; // index of the lead byte of the open sequence
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Done before feed, which would accept a zero byte as plain ASCII; inside an open sequence
        // the '?' breaks it.
        if (text[i] == '\0') text[i] = '?';
        const bool wasOpen = state.remaining > 0;
        if (!wasOpen) openStart = i;
        switch (feed(state, static_cast<unsigned char>(text[i])))
        {
        case Step::Accept:
            break;
        case Step::Continue:
            break;
        case Step::Reject:
            // The open sequence and the byte that broke it all become '?'.
            for (size_t j = wasOpen ? openStart : i; j <= i; ++j) text[j] = '?';
            break;
        }
    }
    if (state.remaining > 0)
        for (size_t j = openStart; j < text.size(); ++j) text[j] = '?';
}

unsigned long Utils::GetThreadID()
{
    // This is the pthread handle, not the kernel's thread id, and it may be reused once a thread
    // is gone.
    return static_cast<unsigned long>(pthread_self());
}

void Utils::GetMilliTime(int64_t& seconds, int& milliseconds)
{
    // Wall-clock time since the epoch, which can jump when the system clock is set; the
    // milliseconds are cut, not rounded.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    milliseconds = static_cast<int>(tv.tv_usec / 1000);
}

void Utils::SetThreadName(const std::string& name)
{
    // A longer name would make the call fail and leave the old name in place.
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
}

std::string Utils::GetThreadName()
{
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

// ---------------------------------------------------------------------------
// Spectrum bands and resampling
// ---------------------------------------------------------------------------

namespace
{
float LinearInterpolate(float a, float b, float t)
{
    return (b - a) * t + a;
}

// Bands cover the spectrum from bin 1 up to this frequency.
constexpr double kTopBandFrequency = 8000.0;
} // namespace

std::vector<float> Utils::Interpolate(const std::vector<float>& values, int n)
{
    if (n <= 0) return {};
    std::vector<float> result(static_cast<size_t>(n), 0.0f);
    const size_t count = values.size();
    if (count < 2) return result;

    // With a single output point there is no step: it is the last value.
    if (n >= 2)
    {
        // Three values resampled to five points give a step of 2 / 4 = 0.5, so point 1 lies
        // halfway between values 0 and 1.
        const float step = static_cast<float>(count - 1) / static_cast<float>(n - 1);
        result[0] = values[0];
        for (int i = 1; i <= n - 2; ++i)
        {
            const float x = static_cast<float>(i) * step;
            const size_t lo = std::min(static_cast<size_t>(std::floor(x)), count - 1);
            // Rounding in x could carry the index past the last value, hence the limit.
            const size_t hi = std::min(static_cast<size_t>(std::ceil(x)), count - 1);
            const float t = x - static_cast<float>(lo);
            result[static_cast<size_t>(i)] = LinearInterpolate(values[lo], values[hi], t);
        }
    }
    result[static_cast<size_t>(n) - 1] = values[count - 1];
    return result;
}

void Utils::ProcessFrequencyData(const std::vector<float>& spectrum, std::vector<float>& bands, int sampleRate)
{
    const size_t bandCount = bands.size();
    std::fill(bands.begin(), bands.end(), 0.0f);
    const size_t size = spectrum.size();
    // Nothing but DC, or no frequency scale: every band stays silent.
    if (bandCount == 0 || size < 2 || sampleRate <= 0) return;

    // Bins from 0 Hz up to the top band frequency, at most the whole spectrum.
    const double binsToTop = std::trunc(static_cast<double>(size) / (sampleRate / 2.0 / kTopBandFrequency));
    // At 48000 Hz with 1024 bins, 1024 / 3 gives 341 bins up to 8 kHz. The lower limit of 1 keeps
    // the logarithm from going negative.
    const size_t maxBin = static_cast<size_t>(std::clamp(binsToTop, 1.0, static_cast<double>(size)));
    const double logMaxBin = std::log2(static_cast<double>(maxBin));
    const size_t lastBin = size - 1;

    size_t i = 0;
    for (size_t j = 0; j < bandCount; ++j)
    {
        // A single band spans the whole range, like the top band of many.
        const double exponent = bandCount > 1
                                    ? static_cast<double>(j) * logMaxBin / static_cast<double>(bandCount - 1)
                                    : logMaxBin;
        size_t edge = static_cast<size_t>(std::trunc(std::pow(2.0, exponent)));
        if (edge >= maxBin) edge = maxBin - 1;
        // Low edges often truncate to the same bin; each band then takes at least one new bin
        // until the spectrum runs out, after which bands stay 0.
        if (i >= edge) edge = i + 1;
        if (edge > lastBin) edge = lastBin;

        float peak = 0.0f;
        while (i < edge)
        {
            peak = std::max(peak, spectrum[i + 1]); // bin 0 (DC) is never read
            ++i;
        }

        // The weight is taken at the last bin of the band, where i now stands.
        const float frequency = static_cast<float>(sampleRate) * (static_cast<float>(i) / static_cast<float>(size)) / 2.0f;
        const float weight = ComputeMWeighting(static_cast<int>(frequency));
        const float x = 2.5f * (peak * weight);
        // A silent band gives minus infinity here, which the next line lifts to 0. An x of 0.01 is
        // -40 dB and gives 21 / 129, about 0.16.
        const float db = 20.0f * std::log10(std::min(1.0f, x));
        bands[j] = std::max(0.0f, (96.0f + db) - 35.0f) / 86.0f / 1.5f;
    }
}

float Utils::ComputeMWeighting(int frequency)
{
    // The noise weighting curve, raised by 18.2 dB so that 1 kHz sits at 0 dB.
    const double f = static_cast<float>(frequency);
    // h1 holds the even powers and h2 the odd ones, so at 0 Hz the gain is 0.
    const double f2 = f * f;
    const float h1 = static_cast<float>(-4.737338981378384e-24 * f2 * f2 * f2 + 2.043828333606125e-15 * f2 * f2 -
                                        1.363894795463638e-7 * f2 + 1.0);
    const float h2 = static_cast<float>(1.306612257412824e-19 * f2 * f2 * f - 2.118150887518656e-11 * f2 * f +
                                        5.559488023498642e-4 * f);
    return static_cast<float>(0.0010130572010774149 * f / std::sqrt(h1 * h1 + h2 * h2));
}

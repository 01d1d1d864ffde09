#include "Utils.h"

#include <pthread.h>
#include <sys/time.h>

namespace
{
constexpr size_t kMaxThreadNameBytes = 15;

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

Step feed(Utf8State& s, unsigned char c)
{
    if (s.remaining == 0)
    {
        if (c < 0x80) return Step::Accept;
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
        s = {};
        return Step::Reject;
    }
    if (--s.remaining == 0) return Step::Accept;
    s.lo = 0x80;
    s.hi = 0xBF;
    return Step::Continue;
}
} // namespace

std::string Utils::UrlEncode(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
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

std::string Utils::AddArgsToUrl(const std::string& url, const std::map<std::string, std::string>& args)
{
    static const std::string kIdentityPrefix = "X-Orvo-";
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

void Utils::CleanUtf8String(std::string& text)
{
    Utf8State state;
    size_t openStart = 0; // index of the lead byte of the open sequence
    for (size_t i = 0; i < text.size(); ++i)
    {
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
    return static_cast<unsigned long>(pthread_self());
}

void Utils::GetMilliTime(int64_t& seconds, int& milliseconds)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    milliseconds = static_cast<int>(tv.tv_usec / 1000);
}

void Utils::SetThreadName(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
}

std::string Utils::GetThreadName()
{
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

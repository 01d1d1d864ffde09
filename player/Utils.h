#pragma once

#include <cstdint>
#include <map>
#include <string>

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

    static unsigned long GetThreadID();
    static void GetMilliTime(int64_t& seconds, int& milliseconds);

    // Names the calling thread; Linux keeps at most 15 bytes, so longer names
    // are cut to their first 15 bytes.
    static void SetThreadName(const std::string& name);
    static std::string GetThreadName();
};

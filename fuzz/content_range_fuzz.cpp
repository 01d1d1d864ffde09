// A response header line as the streaming request reads it for the start of
// a partial answer ("Content-Range: bytes a-b/n"), for the resource's
// length ("bytes a-b/n", or "bytes */n" of a 416) and for the whole range a
// partial answer proves; and a Content-Type as the media check reads it.
// Only the parsing runs.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "NetworkRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    uint64_t first = 0;
    if (NetworkRequest::ParseContentRangeFirst(line.data(), line.size(), first))
    {
        // A parsed start is the number written after the unit.
        const size_t digits = line.find_first_of("0123456789");
        if (digits == std::string::npos || std::strtoull(line.c_str() + digits, nullptr, 10) != first) abort();
    }
    uint64_t complete = 0;
    if (NetworkRequest::ParseContentRangeComplete(line.data(), line.size(), complete))
    {
        // A parsed length is the number written after the one slash.
        const size_t slash = line.find('/');
        if (slash == std::string::npos || line.find('/', slash + 1) != std::string::npos ||
            std::strtoull(line.c_str() + slash + 1, nullptr, 10) != complete)
            abort();
    }
    NetworkRequest::ContentRange range;
    if (NetworkRequest::ParseContentRange(line.data(), line.size(), range))
    {
        // A parsed range is well ordered, and agrees with the other two readings.
        uint64_t start = 0;
        uint64_t length = 0;
        if (range.last < range.first || !NetworkRequest::ParseContentRangeFirst(line.data(), line.size(), start) ||
            start != range.first)
            abort();
        const bool named = NetworkRequest::ParseContentRangeComplete(line.data(), line.size(), length);
        if (named != (range.complete >= 0) || (named && length != static_cast<uint64_t>(range.complete))) abort();
    }
    // A page type is text or XHTML, whatever surrounds it.
    if (NetworkRequest::IsPageType(line))
    {
        std::string lower;
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("text/") == std::string::npos && lower.find("application/xhtml+xml") == std::string::npos)
            abort();
    }
    return 0;
}

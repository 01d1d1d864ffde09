// A response header line as the streaming request reads it for the start of
// a partial answer ("Content-Range: bytes a-b/n") and for the resource's
// length ("bytes a-b/n", or "bytes */n" of a 416). Only the parsing runs.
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
    return 0;
}

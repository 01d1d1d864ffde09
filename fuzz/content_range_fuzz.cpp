// A response header line as the streaming request reads it for the start of
// a partial answer ("Content-Range: bytes a-b/n"). Only the parsing runs.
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
    return 0;
}

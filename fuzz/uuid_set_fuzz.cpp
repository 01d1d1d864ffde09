// The host's uuid sets (the analysis and the cache-completion set).
#include <string_view>
#include <vector>

#include "AnalysisJson.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text(data, size);
    std::vector<std::string> uuids = {"untouched"};
    if (!AnalysisJson::ReadUuidSet(text, uuids))
    {
        if (uuids.size() != 1 || uuids[0] != "untouched") abort(); // a refused text changes nothing
        return 0;
    }
    size_t bytes = 0;
    for (const std::string& uuid : uuids) bytes += uuid.size();
    // Each uuid comes from a string of the text: never more than the text holds.
    if (bytes > size || uuids.size() > size) abort();
    return 0;
}

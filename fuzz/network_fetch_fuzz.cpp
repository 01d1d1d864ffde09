// The request JSON of vantic_network_fetch, read into the request record.
// Only the reading runs: no request is made and no file is touched.
#include "ApiJson.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    api_json::FetchRequest request;
    if (api_json::read_fetch_request(json.c_str(), request))
    {
        // What the record carries is plain text, whatever the JSON held.
        for (const auto& [name, value] : request.headers)
            if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) abort();
    }
    return 0;
}

// The response headers JSON of vantic_http_complete_request and
// vantic_http_send_file.
#include "FuzzSupport.h"
#include "HttpBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    const HttpHeaders headers = http_bridge::headersFromJson(json.c_str());
    for (const auto& [name, value] : headers)
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) abort();
    return 0;
}

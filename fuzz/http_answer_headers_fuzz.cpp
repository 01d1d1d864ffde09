// The response headers JSON of vantic_http_complete_request and
// vantic_http_send_file: the headers read must be those of a full JSON parse
// (every string member, a later name replacing an earlier one), whichever way
// the text is read.
#include <rapidjson/document.h>

#include "FuzzSupport.h"
#include "HttpBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    const HttpHeaders headers = http_bridge::headersFromJson(json.c_str());
    for (const auto& [name, value] : headers)
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) abort();

    // The full parse takes no stack per level (the inputs nest deep); a text
    // nested past the reader's limit may be refused, its headers then empty.
    HttpHeaders expected;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str());
    if (!doc.HasParseError() && doc.IsObject())
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
            if (it->value.IsString()) expected[it->name.GetString()] = it->value.GetString();
    const bool deep = !doc.HasParseError() && fuzz::nestingDepth(doc) > 250;
    if (headers != expected && !(deep && headers.empty()))
    {
        fprintf(stderr, "headers of %s differ from a full parse\n", json.c_str());
        abort();
    }
    return 0;
}

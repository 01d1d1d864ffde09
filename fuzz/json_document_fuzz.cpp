// JSON from the media server and from the cache's own metadata files, read
// with JsonDocument and GetVal.
#include "FuzzSupport.h"
#include "JsonDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto doc = JsonDocument::Parse(fuzz::text(data, size));
    if (!doc) return 0;
    const auto& root = doc->document();
    if (root.IsObject())
    {
        for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it)
        {
            const std::string key(it->name.GetString(), it->name.GetStringLength());
            GetVal<int>(root, key, 0);
            GetVal<std::string>(root, key, std::string());
        }
    }
    else if (root.IsArray())
    {
        for (const auto& item : root.GetArray()) GetVal<int>(item, "size", 0);
    }
    return 0;
}

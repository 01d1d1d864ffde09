// The client identity JSON of vantic_set_player_info, applied to a player
// info record whose identity headers are then read back.
#include <map>

#include "FuzzSupport.h"
#include "PlaybackJson.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    PlayerInfo info;
    api_json::apply_player_info(json.c_str(), info);
    std::map<std::string, std::string> headers;
    info.setHeaders(headers);
    if (headers.size() != 7) abort();
    for (const auto& [name, value] : headers)
        if (value.find('\0') != std::string::npos) abort();
    return 0;
}

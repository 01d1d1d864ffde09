#include "ApiConnections.h"

#include "JsonDocument.h"
#include "NetworkConnection.h"
#include "PlaybackJson.h"

namespace api_json
{
std::vector<std::shared_ptr<NetworkConnection>> read_connection_list(const char* text)
{
    // Parsed as a server answer is, so a host text nested without end
    // costs no stack.
    const std::shared_ptr<JsonDocument> doc = JsonDocument::Parse(text ? text : "");
    if (!doc) return {};
    return read_connections(doc->document());
}
} // namespace api_json

#include "ApiConnections.h"

#include "ApiJson.h"
#include "JsonDocument.h"
#include "NetworkConnection.h"

namespace api_json
{
std::vector<std::shared_ptr<NetworkConnection>> read_connections(const rapidjson::Value& array)
{
    std::vector<std::shared_ptr<NetworkConnection>> connections;
    if (!array.IsArray()) return connections;
    connections.reserve(array.Size());
    for (const rapidjson::Value& element : array.GetArray())
    {
        connections.push_back(std::make_shared<NetworkConnection>(
            get_string(element, "uri", ""), get_bool(element, "local", false), get_bool(element, "relay", false)));
    }
    return connections;
}

std::vector<std::shared_ptr<NetworkConnection>> read_connection_list(const char* text)
{
    // Parsed as a server answer is, so a host text nested without end
    // costs no stack.
    const std::shared_ptr<JsonDocument> doc = JsonDocument::Parse(text ? text : "");
    if (!doc) return {};
    return read_connections(doc->document());
}
} // namespace api_json

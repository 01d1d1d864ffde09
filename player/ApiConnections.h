#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

class NetworkConnection;

// The host's connection objects ("uri" string, "local" and "relay"
// booleans; a member missing or of another type takes its default: "",
// false, false), shared by the queue item and the play queue. Pure: nothing
// is opened while they are read.
namespace api_json
{
// One connection per element of the array, in its order; none when the
// value is not an array.
std::vector<std::shared_ptr<NetworkConnection>> read_connections(const rapidjson::Value& array);
// The connection list argument of vantic_set_play_queue: none when the text
// does not parse or is not an array.
std::vector<std::shared_ptr<NetworkConnection>> read_connection_list(const char* text);
} // namespace api_json

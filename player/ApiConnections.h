#pragma once

#include <memory>
#include <vector>

class NetworkConnection;

// The connection list argument of vantic_set_play_queue, read with the
// playback exports' connection reader ("uri" string, "local" and "relay"
// booleans, each member at its default when missing or of another type).
// Pure: nothing is opened while it is read.
namespace api_json
{
// None when the text does not parse or is not an array.
std::vector<std::shared_ptr<NetworkConnection>> read_connection_list(const char* text);
} // namespace api_json

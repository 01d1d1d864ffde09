#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

class MediaItem;
class NetworkConnection;
class PlayerInfo;

// The JSON of the playback exports, read and written apart from the player:
// the queue item of vantic_enqueue, the client identity, the state document
// and the queue list. Reading builds plain media records and nothing else
// (no file, stream or request is touched).
namespace api_json
{
// A queue item as the host describes it.
struct QueueItem
{
    std::shared_ptr<MediaItem> item;
    bool paused = false; // whether a first item of an empty list starts paused
};

// Empty when the text does not parse or is not an object. Every member is
// optional and takes its default when missing or of another type; integer
// members must be integers that fit 32 bits.
std::optional<QueueItem> read_queue_item(const char* text);

// One connection per element of the array, in order; an element that is not
// an object is a connection with every member at its default. Nothing when
// the value is not an array.
std::vector<std::shared_ptr<NetworkConnection>> read_connections(const rapidjson::Value& array);

// Applies the members present, in the fixed order, each through its setter;
// a present member that is not a string sets the empty text. False (and
// nothing changed) when the text does not parse or is not an object.
bool apply_player_info(const char* text, PlayerInfo& info);

// The fourteen values of a state report.
struct StateDocument
{
    std::string state;
    double time = 0;
    double duration = 0;
    double volume = 0;
    std::string identifier;
    double buffered = 0; // percent; written rounded, halves away from zero
    double rate = 0;
    bool dynamicBoost = false;
    bool silenceCompression = false;
    std::string container;
    std::string codec;
    int bitrate = 0;
    bool transcoding = false;
    bool looping = false;
};

// One compact object, the keys always in the same order.
std::string write_state(const StateDocument& state);

// A JSON array of the identifiers.
std::string write_queue(const std::vector<std::string>& identifiers);
} // namespace api_json

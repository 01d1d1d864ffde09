/*
 * Converts between the playback exports' JSON and plain C++ records. On the reading side, text is
 * parsed into a local rapidjson document, whose members are copied into media objects or handed to
 * the setters of the player info. On the writing side, a state record or a list of identifiers is
 * streamed through a JsonWriter and returned as text. The functions share no mutable state, so
 * they can be called in any order.
 */
#include "PlaybackJson.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "ApiJson.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "Settings.h"

namespace api_json
{
namespace
{
const rapidjson::Value* member(const rapidjson::Value& value, const char* name)
{
    // FindMember may only be called on an object, so this test has to come first.
    if (!value.IsObject()) return nullptr;
    const auto it = value.FindMember(name);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

// The array member, or nothing when it is missing or not an array.
const rapidjson::Value* arrayMember(const rapidjson::Value& value, const char* name)
{
    const rapidjson::Value* m = member(value, name);
    return m && m->IsArray() ? m : nullptr;
}

// A gain in dB as the item keeps it: a 32-bit float, NaN (no gain) below
// -1000 dB. Doubles beyond the float range become the infinity a float
// conversion rounds them to, without the undefined conversion itself.
float itemGain(double db)
{
    // The limits are tested before the cast because converting a double outside the float range is
    // undefined. For example, -1e300 becomes minus infinity and then NaN, 1e300 stays plus
    // infinity, and exactly -1000 is kept. A NaN input fails each comparison and comes out as NaN.
    float gain;
    if (db > FLT_MAX)
        gain = std::numeric_limits<float>::infinity();
    else if (db < -FLT_MAX)
        gain = -std::numeric_limits<float>::infinity();
    else
        gain = static_cast<float>(db);
    return gain < -1000.0f ? std::numeric_limits<float>::quiet_NaN() : gain;
}

std::vector<std::shared_ptr<MediaPart>> readParts(const rapidjson::Value& item)
{
    std::vector<std::shared_ptr<MediaPart>> parts;
    const rapidjson::Value* array = arrayMember(item, "parts");
    // Without a "parts" array the item is still built, with an empty part list.
    if (!array) return parts;
    parts.reserve(array->Size());
    for (const auto& part : array->GetArray())
        parts.push_back(std::make_shared<MediaPart>(get_string(part, "endpoint", ""), get_int(part, "bitrate", 0),
                                                    get_string(part, "container", ""), get_string(part, "codec", ""),
                                                    get_int(part, "sampleRate", 0), get_int(part, "channels", 0)));
    return parts;
}
} // namespace

std::vector<std::shared_ptr<NetworkConnection>> read_connections(const rapidjson::Value& array)
{
    std::vector<std::shared_ptr<NetworkConnection>> connections;
    // Callers may pass a value of any type; Size and GetArray below assert on anything but an
    // array.
    if (!array.IsArray()) return connections;
    connections.reserve(array.Size());
    for (const auto& c : array.GetArray())
        connections.push_back(std::make_shared<NetworkConnection>(get_string(c, "uri", ""), get_bool(c, "local", false),
                                                                  get_bool(c, "relay", false)));
    return connections;
}

std::optional<QueueItem> read_queue_item(const char* text)
{
    rapidjson::Document doc;
    // Only text that fails here gives no item; from here on, missing members fall back to the
    // defaults given below.
    if (!parse_object(doc, text)) return std::nullopt;

    std::vector<std::shared_ptr<NetworkConnection>> connections;
    if (const rapidjson::Value* array = arrayMember(doc, "connections")) connections = read_connections(*array);
    auto parts = readParts(doc);
    // The source is made before the item because the item takes it in its constructor. It carries
    // the token and connections that reach the player with this item.
    auto source = std::make_shared<MediaSource>(get_string(doc, "source", ""), get_string(doc, "token", ""),
                                                get_string(doc, "sourceVersion", ""), connections);
    auto item = std::make_shared<MediaItem>(source, std::move(parts), get_string(doc, "identifier", ""),
                                            get_string(doc, "key", ""), get_string(doc, "ratingKey", ""),
                                            get_int(doc, "startOffset", 0), get_int(doc, "endOffset", -1),
                                            get_int(doc, "displayOffset", 0));
    // The values from here on are not constructor arguments, so they are set on the finished item
    // before it is handed out.
    item->gain = itemGain(get_double(doc, "gain", 0.0));
    item->duration = get_int(doc, "duration", 0);
    item->startRamp = get_string(doc, "startRamp", "");
    item->endRamp = get_string(doc, "endRamp", "");
    item->longFormAudio = get_bool(doc, "longFormAudio", false);
    return QueueItem{std::move(item), get_bool(doc, "paused", false)};
}

bool apply_player_info(const char* text, PlayerInfo& info)
{
    rapidjson::Document doc;
    // Leaving before the first setter runs is what keeps a failed call from changing part of the
    // info.
    if (!parse_object(doc, text)) return false;
    using Setter = void (PlayerInfo::*)(const std::string&);
    // The row order is the order in which the setters are called, whatever the order in the text.
    static const std::pair<const char*, Setter> fields[] = {
        {"clientIdentifier", &PlayerInfo::clientIdentifier},
        {"platform", &PlayerInfo::platform},
        {"platformVersion", &PlayerInfo::platformVersion},
        {"product", &PlayerInfo::product},
        {"version", &PlayerInfo::version},
        {"device", &PlayerInfo::device},
        {"deviceName", &PlayerInfo::deviceName},
        {"username", &PlayerInfo::username},
    };
    // The presence test separates a missing member, whose setter isn't called and whose old value
    // stays, from a present one, which overwrites it.
    for (const auto& [name, setter] : fields)
        if (member(doc, name)) (info.*setter)(get_string(doc, name, ""));
    return true;
}

// Each Key call names the value written right after it, so a new field needs both calls together,
// and a matching member in StateDocument.
std::string write_state(const StateDocument& s)
{
    JsonWriter w;
    w.StartObject();
    w.Key("state");
    w.String(s.state);
    w.Key("time");
    w.Double(s.time);
    w.Key("duration");
    w.Double(s.duration);
    w.Key("volume");
    w.Double(s.volume);
    w.Key("identifier");
    w.String(s.identifier);
    w.Key("buffered");
    // Rounded to a whole percent but still written as a double; 99.5 is reported as 100.
    w.Double(std::round(s.buffered));
    w.Key("rate");
    w.Double(s.rate);
    w.Key("dynamicBoost");
    w.Bool(s.dynamicBoost);
    w.Key("silenceCompression");
    w.Bool(s.silenceCompression);
    w.Key("container");
    w.String(s.container);
    w.Key("codec");
    w.String(s.codec);
    w.Key("bitrate");
    w.Int(s.bitrate);
    w.Key("transcoding");
    w.Bool(s.transcoding);
    w.Key("looping");
    w.Bool(s.looping);
    w.EndObject();
    return w.text();
}

std::string write_queue(const std::vector<std::string>& identifiers)
{
    JsonWriter w;
    w.StartArray();
    // Order and duplicates are kept, so positions match the input; an empty list gives an empty
    // array.
    for (const auto& identifier : identifiers) w.String(identifier);
    w.EndArray();
    return w.text();
}
} // namespace api_json

/*
 * Turns the text of a play-queue answer into media items. Parse walks down from the container to
 * its metadata elements, partOf makes one part of each media entry, and the small lookups find
 * members by name and check their type. Those lookups return pointers into the parsed document, so
 * they hold only while Parse keeps that document alive.
 */
#include "PlayQueueParser.h"

#include <cstring>

#include "JsonDocument.h"
#include "MediaItem.h"

namespace
{
constexpr int kAudioStream = 2;

// The first member of that name, when the name repeats; null when the value
// is not an object or has no such member.
const rapidjson::Value* member(const rapidjson::Value& value, const char* name)
{
    // A non-object gives null here because rapidjson's member iteration asserts on any other type.
    if (!value.IsObject()) return nullptr;
    const size_t length = strlen(name);
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
    {
        if (it->name.GetStringLength() == length && memcmp(it->name.GetString(), name, length) == 0)
            return &it->value;
    }
    return nullptr;
}

const rapidjson::Value* arrayMember(const rapidjson::Value& value, const char* name)
{
    const rapidjson::Value* found = member(value, name);
    return found && found->IsArray() ? found : nullptr;
}

// Any 64-bit integer, signed or not, in decimal; a string as it is.
std::string identifierOf(const rapidjson::Value& element)
{
    const rapidjson::Value* id = member(element, "playQueueItemID");
    if (!id) return {};
    if (id->IsString()) return std::string(id->GetString(), id->GetStringLength());
    // The signed test comes first and takes negatives and values up to 9223372036854775807; only
    // larger ones reach the unsigned test. A fractional number matches neither and gives an empty
    // identifier.
    if (id->IsInt64()) return std::to_string(id->GetInt64());
    if (id->IsUint64()) return std::to_string(id->GetUint64());
    return {};
}

bool selected(const rapidjson::Value& stream)
{
    const rapidjson::Value* value = member(stream, "selected");
    if (!value) return false;
    if (value->IsBool()) return value->GetBool();
    return value->IsInt() && value->GetInt() == 1;
}

std::shared_ptr<MediaPart> partOf(const rapidjson::Value& media)
{
    const std::string container = GetVal<std::string>(media, "container", "");
    std::string codec = GetVal<std::string>(media, "audioCodec", "");
    int bitrate = GetVal<int>(media, "bitrate", 0);
    std::string endpoint;

    const rapidjson::Value* parts = arrayMember(media, "Part");
    if (parts && !parts->Empty())
    {
        const rapidjson::Value& first = (*parts)[0];
        endpoint = GetVal<std::string>(first, "key", "");
        const rapidjson::Value* streams = arrayMember(first, "Stream");
        // Tested once, before the loop: with a bitrate of 320 and no codec, a selected audio
        // stream of 900 also replaces the 320. Among several selected audio streams the last
        // bitrate wins, but the first non-empty codec.
        if (streams && (bitrate == 0 || codec.empty()))
        {
            for (const rapidjson::Value& stream : streams->GetArray())
            {
                // The fallback of -1 can't equal kAudioStream, so a stream without a type is
                // passed over.
                if (!selected(stream) || GetVal<int>(stream, "streamType", -1) != kAudioStream) continue;
                if (member(stream, "bitrate")) bitrate = GetVal<int>(stream, "bitrate", -1);
                if (codec.empty()) codec = GetVal<std::string>(stream, "codec", "");
            }
        }
    }
    return std::make_shared<MediaPart>(endpoint, bitrate, container, codec);
}
} // namespace

PlayQueueParser::Result PlayQueueParser::Parse(const std::string& body, const std::string& queueSourceUri)
{
    Result result;
    const std::shared_ptr<JsonDocument> doc = JsonDocument::Parse(body);
    if (!doc) return result;
    const rapidjson::Value* container = member(doc->document(), "MediaContainer");
    if (!container || !container->IsObject())
    {
        result.outcome = Outcome::NoContainer;
        return result;
    }
    result.outcome = Outcome::Parsed;

    const rapidjson::Value* metadata = arrayMember(*container, "Metadata");
    // The outcome is already Parsed here, so a container without metadata is an empty queue, not a
    // failure.
    if (!metadata) return result;
    for (const rapidjson::Value& element : metadata->GetArray())
    {
        const rapidjson::Value* media = arrayMember(element, "Media");
        // Skipped elements leave no gap, so an item's index can be lower than its element's. An
        // empty "Media" array still gives an item, one without parts.
        if (!media) continue;
        std::vector<std::shared_ptr<MediaPart>> parts;
        parts.reserve(media->Size());
        for (const rapidjson::Value& entry : media->GetArray()) parts.push_back(partOf(entry));

        const std::string sourceUri = GetVal<std::string>(element, "source", queueSourceUri);
        auto source = std::make_shared<MediaSource>(sourceUri, "", "", std::vector<std::shared_ptr<NetworkConnection>>{});
        result.items.push_back(std::make_shared<MediaItem>(std::move(source), std::move(parts), identifierOf(element),
                                                           GetVal<std::string>(element, "key", ""),
                                                           GetVal<std::string>(element, "ratingKey", ""), 0, -1, 0));
    }
    return result;
}

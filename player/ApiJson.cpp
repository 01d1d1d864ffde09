/*
 * Helpers for the JSON that crosses the C interface: parsing host texts, reading members with a
 * default, and copying results into C strings. The getters share one lookup and return the default
 * when a member is missing or has another type, so a bad member does not fail a whole request.
 * read_fetch_request builds on them and fails only when the text is not a JSON object.
 */
#include "ApiJson.h"

#include <cstdlib>
#include <cstring>

#include "JsonDocument.h"

namespace api_json
{
namespace
{
// The pointer refers into the document of value and is valid only while that document lives
// unchanged. A member that is JSON null is still found.
const rapidjson::Value* member(const rapidjson::Value& value, const char* name)
{
    if (!value.IsObject() || !name) return nullptr;
    auto it = value.FindMember(name);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

// Host texts may nest without bound: read with the engine's depth-limited
// reader, which keeps its own stack.
bool parse(rapidjson::Document& doc, const char* text)
{
    return ParseJsonText(doc, text ? std::string_view(text) : std::string_view());
}
} // namespace

// The copy comes from malloc, so it must be released with free. It ends at the first NUL in text,
// and is null when memory runs out.
char* strdup_json(const std::string& text)
{
    const size_t length = strlen(text.c_str());
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text.c_str(), length + 1);
    return copy;
}

bool parse_object(rapidjson::Document& doc, const char* text)
{
    return parse(doc, text) && doc.IsObject();
}

bool parse_array(rapidjson::Document& doc, const char* text)
{
    return parse(doc, text) && doc.IsArray();
}

std::string get_string(const rapidjson::Value& value, const char* name, const std::string& def)
{
    const rapidjson::Value* m = member(value, name);
    if (!m || !m->IsString()) return def;
    return std::string(m->GetString()); // up to the first NUL character
}

// IsInt holds only for integers that fit an int, so 3000000000 or 1.5 gives the default rather
// than a cut value.
int get_int(const rapidjson::Value& value, const char* name, int def)
{
    const rapidjson::Value* m = member(value, name);
    return m && m->IsInt() ? m->GetInt() : def;
}

double get_double(const rapidjson::Value& value, const char* name, double def)
{
    const rapidjson::Value* m = member(value, name);
    return m && m->IsNumber() ? m->GetDouble() : def;
}

bool get_bool(const rapidjson::Value& value, const char* name, bool def)
{
    const rapidjson::Value* m = member(value, name);
    return m && m->IsBool() ? m->GetBool() : def;
}

bool read_fetch_request(const char* text, FetchRequest& request)
{
    rapidjson::Document doc;
    if (!parse_object(doc, text)) return false;
    // Reset only after the text has parsed, so a failed read leaves the request untouched and a
    // reused one keeps no old headers.
    request = FetchRequest{};
    request.id = get_int(doc, "id", 0);
    request.verb = get_string(doc, "verb", "");
    request.uri = get_string(doc, "uri", "");
    if (const rapidjson::Value* headers = member(doc, "headers"); headers && headers->IsObject())
    {
        for (auto it = headers->MemberBegin(); it != headers->MemberEnd(); ++it)
        {
            // An integer value such as 5 becomes the text "5"; headers of other types are dropped.
            if (it->value.IsString())
                request.headers.emplace_back(it->name.GetString(), it->value.GetString());
            else if (it->value.IsInt())
                request.headers.emplace_back(it->name.GetString(), std::to_string(it->value.GetInt()));
        }
    }
    // Widened with its sign, as the transfer's start offset.
    request.offset = static_cast<uint64_t>(static_cast<int64_t>(get_int(doc, "offset", 0)));
    request.data = get_string(doc, "data", "");
    request.timeoutMs = get_int(doc, "timeout", 30000);
    request.dataFile = get_string(doc, "dataFile", "");
    if (const rapidjson::Value* file = member(doc, "file"); file && file->IsString())
        request.file = std::string(file->GetString());
    // These members are assigned only when present, so an absent one keeps the initial value from
    // FetchRequest. One that is present with the wrong type becomes false or empty.
    if (member(doc, "progress")) request.progress = get_bool(doc, "progress", false);
    if (member(doc, "eventSource")) request.eventSource = get_bool(doc, "eventSource", false);
    if (member(doc, "responseType")) request.responseType = get_string(doc, "responseType", "");
    return true;
}
} // namespace api_json

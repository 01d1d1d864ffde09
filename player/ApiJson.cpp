#include "ApiJson.h"

#include <cstdlib>
#include <cstring>

namespace api_json
{
namespace
{
const rapidjson::Value* member(const rapidjson::Value& value, const char* name)
{
    if (!value.IsObject() || !name) return nullptr;
    auto it = value.FindMember(name);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

bool parse(rapidjson::Document& doc, const char* text)
{
    doc.Parse(text ? text : "");
    return !doc.HasParseError();
}
} // namespace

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
} // namespace api_json

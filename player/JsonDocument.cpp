#include "JsonDocument.h"

#include <cstring>

namespace
{
constexpr size_t kParseStackCapacity = 1024;

const rapidjson::Value* findMember(const rapidjson::Value& value, const std::string& key)
{
    if (!value.IsObject()) return nullptr;
    // The first member of that name, when the name repeats.
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
    {
        if (it->name.GetStringLength() == key.size() && memcmp(it->name.GetString(), key.data(), key.size()) == 0)
            return &it->value;
    }
    return nullptr;
}
} // namespace

JsonDocument::JsonDocument(const std::string& text)
    : m_document(nullptr, kParseStackCapacity)
{
    const size_t length = strnlen(text.c_str(), text.size());
    m_buffer.assign(text.c_str(), text.c_str() + length);
    m_buffer.push_back('\0');
    m_document.ParseInsitu(m_buffer.data());
    m_success = !m_document.HasParseError();
}

std::shared_ptr<JsonDocument> JsonDocument::Parse(const std::string& text)
{
    auto doc = std::make_shared<JsonDocument>(text);
    if (!doc->success()) return nullptr;
    return doc;
}

template <>
int GetVal<int>(const rapidjson::Value& value, const std::string& key, const int& defaultValue)
{
    const rapidjson::Value* member = findMember(value, key);
    if (!member || !member->IsInt()) return defaultValue;
    return member->GetInt();
}

template <>
std::string GetVal<std::string>(const rapidjson::Value& value, const std::string& key,
                                const std::string& defaultValue)
{
    const rapidjson::Value* member = findMember(value, key);
    if (!member || !member->IsString()) return defaultValue;
    return std::string(member->GetString(), member->GetStringLength());
}

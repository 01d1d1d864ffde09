#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

// One parsed JSON text. The document is parsed in place from its own copy of
// the text, so its strings point into that copy, which lives as long as it.
// Parsing takes no stack per level, and a text nested deeper than 256 arrays
// or objects does not parse.
class JsonDocument
{
public:
    explicit JsonDocument(const std::string& text);
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // A document for the text, or an empty pointer when it is not valid JSON.
    static std::shared_ptr<JsonDocument> Parse(const std::string& text);

    rapidjson::Document& document() { return m_document; }
    bool success() const { return m_success; }

private:
    std::vector<char> m_buffer;
    rapidjson::Document m_document;
    bool m_success = false;
};

// The one reader of JSON texts that come from outside the engine (the host's
// arguments, servers' answers, files on disk): the text up to its first NUL
// is parsed into the document, its strings copied into the document's
// allocator. Like JsonDocument, it takes no stack per level and refuses a
// text nested deeper than 256 arrays or objects. False when the text is not
// one valid JSON value within that limit; the document is then null.
bool ParseJsonText(rapidjson::Document& document, std::string_view text);

// The member's value when `value` is an object holding `key` with a value of
// the asked type (for int: an integral JSON number within 32 bits); otherwise
// the default.
template <typename T>
T GetVal(const rapidjson::Value& value, const std::string& key, const T& defaultValue);

template <>
int GetVal<int>(const rapidjson::Value& value, const std::string& key, const int& defaultValue);
template <>
std::string GetVal<std::string>(const rapidjson::Value& value, const std::string& key,
                                const std::string& defaultValue);

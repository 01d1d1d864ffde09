#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// JSON helpers of the exported C interface: member readers that fall back to
// the caller's default, the compact writer of results and the heap copy that
// the host frees with vantic_free.
namespace api_json
{
// A copy made with malloc; NULL when the allocation fails.
char* strdup_json(const std::string& text);

// Parses standard JSON; false when it does not parse or its top level is not
// of the required kind.
bool parse_object(rapidjson::Document& doc, const char* text);
bool parse_array(rapidjson::Document& doc, const char* text);

std::string get_string(const rapidjson::Value& value, const char* name, const std::string& def);
int get_int(const rapidjson::Value& value, const char* name, int def);
double get_double(const rapidjson::Value& value, const char* name, double def);
bool get_bool(const rapidjson::Value& value, const char* name, bool def);

// The host's request JSON of the request service, read into plain values:
// nothing is opened or started while it is read.
struct FetchRequest
{
    int id = 0;
    std::string verb;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers; // in member order
    uint64_t offset = 0;
    std::string data;
    int timeoutMs = 30000;
    std::string dataFile;
    std::optional<std::string> file; // set when "file" is a string
    std::optional<bool> progress;    // set when the key is present
    std::optional<bool> eventSource; // set when the key is present
    std::optional<std::string> responseType;
};

// False when the text does not parse or is not an object.
bool read_fetch_request(const char* text, FetchRequest& request);

// Compact writer; a double that is not finite is written as null so the
// document stays valid JSON.
class JsonWriter : public rapidjson::Writer<rapidjson::StringBuffer>
{
public:
    using Base = rapidjson::Writer<rapidjson::StringBuffer>;
    JsonWriter() : Base(m_buffer) {}

    bool Double(double d) { return std::isfinite(d) ? Base::Double(d) : Base::Null(); }
    bool String(const std::string& s) { return Base::String(s.c_str()); } // up to its first NUL
    bool String(const char* s) { return Base::String(s ? s : ""); }
    bool Key(const char* k) { return Base::Key(k); }
    // The whole text, NUL bytes included (escaped).
    bool Text(std::string_view s) { return Base::String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    bool KeyText(std::string_view k) { return Base::Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }

    const char* text() const { return m_buffer.GetString(); }

private:
    rapidjson::StringBuffer m_buffer;
};
} // namespace api_json

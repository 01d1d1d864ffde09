#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

namespace fuzz
{
// The input as a text; a C string argument ends at its first NUL anyway.
inline std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Stops the run when JSON the library hands out is not valid UTF-8 JSON.
inline void requireValidJson(const std::string& json, const char* what)
{
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    if (doc.HasParseError())
    {
        fprintf(stderr, "%s is not valid JSON: %s\n", what, json.c_str());
        abort();
    }
}

// Reads the input front to back: small numbers and texts cut from it.
class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    // A text of up to maxLength bytes, its length taken from the input.
    std::string text(size_t maxLength)
    {
        const size_t n = std::min<size_t>(word() % (maxLength + 1), remaining());
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return out;
    }
    std::string rest()
    {
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), remaining());
        m_pos = m_size;
        return out;
    }
    size_t remaining() const { return m_size - m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};
// How deep arrays and objects nest in a parsed value (1 for a flat one),
// walked with a stack of its own.
inline size_t nestingDepth(const rapidjson::Value& root)
{
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 1}};
    size_t deepest = 0;
    while (!pending.empty())
    {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (value->IsArray())
        {
            deepest = std::max(deepest, depth);
            for (const auto& item : value->GetArray()) pending.emplace_back(&item, depth + 1);
        }
        else if (value->IsObject())
        {
            deepest = std::max(deepest, depth);
            for (const auto& member : value->GetObject()) pending.emplace_back(&member.value, depth + 1);
        }
    }
    return deepest;
}

} // namespace fuzz

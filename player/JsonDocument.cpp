#include "JsonDocument.h"

#include <cstdint>
#include <cstring>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace
{
constexpr size_t kParseStackCapacity = 1024;
// Deeper texts are refused: no document of this engine nests nearly so
// deep, and each level of a refused text would cost memory for nothing.
constexpr int kMaxDepth = 256;

// Hands the reader's events on to the document while counting the depth;
// the reader (iterative, so its own stack is on the heap) stops at the first
// event past the limit.
template <typename Handler>
class DepthLimitedHandler
{
public:
    explicit DepthLimitedHandler(Handler& inner) : m_inner(inner) {}

    bool Null() { return m_inner.Null(); }
    bool Bool(bool b) { return m_inner.Bool(b); }
    bool Int(int i) { return m_inner.Int(i); }
    bool Uint(unsigned u) { return m_inner.Uint(u); }
    bool Int64(int64_t i) { return m_inner.Int64(i); }
    bool Uint64(uint64_t u) { return m_inner.Uint64(u); }
    bool Double(double d) { return m_inner.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return m_inner.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_inner.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_inner.Key(s, n, copy); }
    bool StartObject() { return ++m_depth <= kMaxDepth && m_inner.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { --m_depth; return m_inner.EndObject(n); }
    bool StartArray() { return ++m_depth <= kMaxDepth && m_inner.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { --m_depth; return m_inner.EndArray(n); }

private:
    Handler& m_inner;
    int m_depth = 0;
};

// Parses a text of the caller's into the document it is given (through
// GenericDocument::Populate), copying its strings.
struct CopyingParse
{
    std::string_view text;
    bool ok = false;

    template <typename Handler>
    bool operator()(Handler& document)
    {
        DepthLimitedHandler<Handler> limited(document);
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        rapidjson::Reader reader;
        ok = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, limited).IsError();
        return ok;
    }
};

// Parses the text in place into the document it is given (through
// GenericDocument::Populate); `ok` tells whether the whole text was one
// valid JSON value within the depth limit.
struct InsituParse
{
    char* text;
    bool ok = false;

    template <typename Handler>
    bool operator()(Handler& document)
    {
        DepthLimitedHandler<Handler> limited(document);
        rapidjson::InsituStringStream stream(text);
        rapidjson::Reader reader;
        ok = !reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, limited).IsError();
        return ok;
    }
};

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
    InsituParse parse{m_buffer.data()};
    m_document.Populate(parse);
    m_success = parse.ok;
}

bool ParseJsonText(rapidjson::Document& document, std::string_view text)
{
    CopyingParse parse{text.substr(0, text.find('\0'))};
    document.SetNull();
    document.Populate(parse);
    if (!parse.ok) document.SetNull();
    return parse.ok;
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

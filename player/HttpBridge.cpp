#include "HttpBridge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "ApiJson.h"
#include "HttpRequestParser.h"
#include "Utils.h"

namespace http_bridge
{
namespace
{
// g_httpLock serialises start and stop and guards g_httpServer.
// The server and the waiting requests are reached from the "HTTP Server"
// thread until the process ends, also while exit handlers run: made once and
// never destroyed (the mutexes are trivially destructible).
std::mutex g_httpLock;
std::shared_ptr<HttpServer>& g_httpServer = *new std::shared_ptr<HttpServer>;
// g_requestLock is held only for lookups and changes of g_requestMap, never
// while a request is answered or the host is called; taken after g_httpLock
// when both are held.
std::mutex g_requestLock;
std::map<int64_t, std::shared_ptr<AsyncHttpRequest>>& g_requestMap =
    *new std::map<int64_t, std::shared_ptr<AsyncHttpRequest>>;

// Empties the waiting set; the requests are released after the lock is let go.
void dropWaitingRequests()
{
    std::map<int64_t, std::shared_ptr<AsyncHttpRequest>> dropped;
    std::lock_guard<std::mutex> lock(g_requestLock);
    dropped.swap(g_requestMap);
}

// Under g_httpLock.
void stopLocked()
{
    if (g_httpServer)
    {
        g_httpServer->stop();
        g_httpServer.reset();
    }
    dropWaitingRequests();
}
} // namespace

int start(int port, HttpServer::HttpRequestCallback onRequest)
{
    std::lock_guard<std::mutex> lock(g_httpLock);
    stopLocked();
    g_httpServer = std::make_shared<HttpServer>();
    g_httpServer->setCallback(std::move(onRequest), nullptr);
    return g_httpServer->start(port);
}

void stop()
{
    std::lock_guard<std::mutex> lock(g_httpLock);
    stopLocked();
}

void remember(const std::shared_ptr<AsyncHttpRequest>& request)
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    g_requestMap[request->id()] = request;
}

std::shared_ptr<AsyncHttpRequest> find(int64_t id, bool remove)
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    auto it = g_requestMap.find(id);
    if (it == g_requestMap.end()) return nullptr;
    auto request = it->second;
    if (remove) g_requestMap.erase(it);
    return request;
}

void forget(int64_t id)
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    g_requestMap.erase(id);
}

namespace
{
// The usual headers text read at once: a flat object whose members are all
// plain strings (printable ASCII without escapes). True with the headers when
// the text is of that kind; false for anything else, which the full parser
// then reads.
bool readPlainObject(const char* json, HttpHeaders& headers)
{
    const char* p = json;
    auto skipSpace = [&] {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    };
    auto plainString = [&](std::string_view& text) {
        if (*p != '"') return false;
        const char* begin = ++p;
        for (auto c = static_cast<unsigned char>(*p); c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
             c = static_cast<unsigned char>(*++p))
        {
        }
        if (*p != '"') return false;
        text = std::string_view(begin, static_cast<size_t>(p - begin));
        ++p;
        return true;
    };
    skipSpace();
    if (*p++ != '{') return false;
    skipSpace();
    HttpHeaders read;
    if (*p != '}')
    {
        for (;;)
        {
            std::string_view name, value;
            if (!plainString(name)) return false;
            skipSpace();
            if (*p++ != ':') return false;
            skipSpace();
            if (!plainString(value)) return false;
            read.insert_or_assign(std::string(name), std::string(value)); // a later one replaces
            skipSpace();
            if (*p == '}') break;
            if (*p++ != ',') return false;
            skipSpace();
        }
    }
    ++p;
    skipSpace();
    if (*p != '\0') return false;
    headers = std::move(read);
    return true;
}
} // namespace

HttpHeaders headersFromJson(const char* json)
{
    HttpHeaders headers;
    if (!json || readPlainObject(json, headers)) return headers;
    // The few headers of an answer fit in this; a larger text takes more
    // from the heap.
    char valueBuffer[1024];
    rapidjson::MemoryPoolAllocator<> valueAllocator(valueBuffer, sizeof(valueBuffer));
    rapidjson::Document doc(&valueAllocator, 256);
    if (!api_json::parse_object(doc, json)) return headers;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
        if (it->value.IsString()) headers[it->name.GetString()] = it->value.GetString();
    return headers;
}

namespace
{
// Bytes that a text is cleaned of (NUL, and every byte of a multi-byte
// sequence, which may not be valid UTF-8), and bytes that JSON escapes.
constexpr std::array<bool, 256> kCleaned = [] {
    std::array<bool, 256> table{};
    table[0] = true;
    for (int c = 0x80; c < 256; ++c) table[c] = true;
    return table;
}();
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

// A text as it goes into the JSON: the client's bytes when they are plain
// ASCII (what nearly every request holds), else a cleaned copy.
class JsonText
{
public:
    explicit JsonText(std::string_view text) : m_view(text)
    {
        for (const char c : text)
            if (kCleaned[static_cast<unsigned char>(c)])
            {
                m_cleaned = std::make_unique<std::string>(Utils::CleanedUtf8(std::string(text)));
                m_view = *m_cleaned;
                break;
            }
    }
    std::string_view view() const { return m_view; }

private:
    std::unique_ptr<std::string> m_cleaned; // where the view points once cleaned; stays put when moved
    std::string_view m_view;
};

// A request's headers are few: these hold them without the heap.
constexpr size_t kUsualHeaders = 16;
using HeaderViews = boost::container::small_vector<std::pair<std::string_view, std::string_view>, kUsualHeaders>;

// Appends the text as a JSON string, escaped as a strict writer does it:
// quote, backslash and the control characters (\b \t \n \f \r, the others
// as \u00XX); every other byte as it is, the text being valid UTF-8. Runs of
// plain bytes are copied whole.
void appendJsonString(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    size_t plainFrom = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kEscaped[c]) continue;
        out.append(text.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
        {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(escaped, sizeof(escaped));
        }
        }
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
    out += '"';
}

void appendMember(std::string& out, std::string_view key, std::string_view text)
{
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, JsonText(text).view());
}

std::string writeRequestJson(int64_t id, std::string_view method, std::string_view path, std::string_view query,
                             std::string_view remoteAddress, const HeaderViews& headerViews)
{
    size_t size = 96 + method.size() + path.size() + query.size() + remoteAddress.size();
    for (const auto& [name, value] : headerViews) size += name.size() + value.size() + 8;
    std::string out;
    out.reserve(size); // plain ASCII without escapes fits in one piece
    out += "{\"id\":";
    char number[24];
    out.append(number, static_cast<size_t>(std::to_chars(number, number + sizeof(number), id).ptr - number));
    out += ',';
    appendMember(out, "method", method);
    out += ',';
    appendMember(out, "path", path);
    out += ',';
    appendMember(out, "query", query);
    out += ',';
    appendMember(out, "remoteAddress", remoteAddress);
    out += ",\"headers\":{";
    // Names are cleaned before they are ordered, so two names that clean to
    // the same text keep the later value.
    boost::container::small_vector<std::pair<JsonText, JsonText>, kUsualHeaders> headers;
    headers.reserve(headerViews.size());
    for (const auto& [name, value] : headerViews) headers.emplace_back(JsonText(name), JsonText(value));
    boost::container::small_vector<size_t, kUsualHeaders> order(headers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable insertion sort: a few names, and no buffer to allocate.
    for (size_t i = 1; i < order.size(); ++i)
    {
        const size_t moving = order[i];
        size_t at = i;
        for (; at > 0 && headers[moving].first.view() < headers[order[at - 1]].first.view(); --at)
            order[at] = order[at - 1];
        order[at] = moving;
    }
    bool first = true;
    for (size_t i = 0; i < order.size(); ++i)
    {
        const auto& [name, value] = headers[order[i]];
        if (i + 1 < order.size() && headers[order[i + 1]].first.view() == name.view()) continue; // a later one follows
        if (!first) out += ',';
        first = false;
        appendJsonString(out, name.view());
        out += ':';
        appendJsonString(out, value.view());
    }
    out += "}}";
    return out;
}
} // namespace

std::string requestJson(const RequestInfo& info)
{
    HeaderViews headers;
    headers.reserve(info.headers.size());
    for (const auto& [name, value] : info.headers) headers.emplace_back(name, value);
    return writeRequestJson(info.id, info.method, info.path, info.query, info.remoteAddress, headers);
}

std::string requestJson(const AsyncHttpRequest& request)
{
    const std::string remoteAddress = AsyncHttpRequest::AddressAsText(request.getRemoteAddress());
    const HttpRequestHead* head = request.request();
    if (!head) return writeRequestJson(request.id(), {}, {}, {}, remoteAddress, {});
    // Names go to the host in lower case: lowered into one piece of text,
    // which the views then point into (its room is taken first, so it never
    // moves).
    size_t namesSize = 0;
    head->forEachHeader([&](std::string_view name, std::string_view) { namesSize += name.size(); });
    boost::container::small_vector<char, 512> names;
    names.reserve(namesSize);
    HeaderViews headers;
    head->forEachHeader([&](std::string_view name, std::string_view value) {
        const size_t at = names.size();
        for (const char c : name) names.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        headers.emplace_back(std::string_view(names.data() + at, name.size()), value);
    });
    return writeRequestJson(request.id(), head->methodText(), head->urlText(), head->queryText(), remoteAddress,
                            headers);
}
} // namespace http_bridge

#include "HttpBridge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "ApiJson.h"
#include "HttpRequestParser.h"
#include "Utils.h"

namespace http_bridge
{
namespace
{
// g_httpLock serialises start and stop and guards g_httpServer.
std::mutex g_httpLock;
std::shared_ptr<HttpServer> g_httpServer;
// g_requestLock is held only for lookups and changes of g_requestMap, never
// while a request is answered or the host is called; taken after g_httpLock
// when both are held.
std::mutex g_requestLock;
std::map<int64_t, std::shared_ptr<AsyncHttpRequest>> g_requestMap;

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

HttpHeaders headersFromJson(const char* json)
{
    HttpHeaders headers;
    if (!json || std::strcmp(json, "{}") == 0) return headers; // what most answers carry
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
// A text as it goes into the JSON: the client's bytes when they are plain
// ASCII (what nearly every request holds), else a cleaned copy.
class JsonText
{
public:
    explicit JsonText(std::string_view text) : m_view(text)
    {
        for (const unsigned char c : text)
            if (c == 0 || c >= 0x80)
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

using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

std::string writeRequestJson(int64_t id, std::string_view method, std::string_view path, std::string_view query,
                             std::string_view remoteAddress, const HeaderViews& headerViews)
{
    api_json::JsonWriter writer;
    writer.StartObject();
    writer.Key("id");
    writer.Int64(id);
    writer.Key("method");
    writer.Text(JsonText(method).view());
    writer.Key("path");
    writer.Text(JsonText(path).view());
    writer.Key("query");
    writer.Text(JsonText(query).view());
    writer.Key("remoteAddress");
    writer.Text(JsonText(remoteAddress).view());
    writer.Key("headers");
    writer.StartObject();
    // Names are cleaned before they are ordered, so two names that clean to
    // the same text keep the later value.
    std::vector<std::pair<JsonText, JsonText>> headers;
    headers.reserve(headerViews.size());
    for (const auto& [name, value] : headerViews) headers.emplace_back(JsonText(name), JsonText(value));
    std::vector<size_t> order(headers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return headers[a].first.view() < headers[b].first.view(); });
    for (size_t i = 0; i < order.size(); ++i)
    {
        const auto& [name, value] = headers[order[i]];
        if (i + 1 < order.size() && headers[order[i + 1]].first.view() == name.view()) continue; // a later one follows
        writer.KeyText(name.view());
        writer.Text(value.view());
    }
    writer.EndObject();
    writer.EndObject();
    return writer.text();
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
    // which the views then point into.
    size_t namesSize = 0;
    head->forEachHeader([&](std::string_view name, std::string_view) { namesSize += name.size(); });
    std::string names;
    names.reserve(namesSize);
    HeaderViews headers;
    head->forEachHeader([&](std::string_view name, std::string_view value) {
        const size_t at = names.size();
        for (const char c : name) names += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        headers.emplace_back(std::string_view(names).substr(at, name.size()), value);
    });
    return writeRequestJson(request.id(), head->methodText(), head->urlText(), head->queryText(), remoteAddress,
                            headers);
}
} // namespace http_bridge

#include "HttpBridge.h"

#include <algorithm>
#include <cstring>
#include <map>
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

RequestInfo describe(const AsyncHttpRequest& request)
{
    RequestInfo info;
    info.id = request.id();
    if (const HttpRequestHead* head = request.request())
    {
        info.method = head->method();
        info.path = head->url();
        info.query = head->query();
        info.headers = head->headers();
    }
    info.remoteAddress = AsyncHttpRequest::AddressAsText(request.remoteAddress());
    return info;
}

namespace
{
// A text as it goes into the JSON: the client's bytes when they are plain
// ASCII (what nearly every request holds), else a cleaned copy.
class JsonText
{
public:
    explicit JsonText(const std::string& text) : m_source(&text)
    {
        for (const unsigned char c : text)
            if (c == 0 || c >= 0x80)
            {
                m_cleaned = Utils::CleanedUtf8(text);
                m_isCleaned = true;
                break;
            }
    }
    std::string_view view() const { return m_isCleaned ? std::string_view(m_cleaned) : std::string_view(*m_source); }

private:
    const std::string* m_source; // outlives this
    std::string m_cleaned;
    bool m_isCleaned = false;
};

void writeText(api_json::JsonWriter& writer, const std::string& text)
{
    writer.Text(JsonText(text).view());
}

} // namespace

std::string requestJson(const RequestInfo& info)
{
    api_json::JsonWriter writer;
    writer.StartObject();
    writer.Key("id");
    writer.Int64(info.id);
    writer.Key("method");
    writeText(writer, info.method);
    writer.Key("path");
    writeText(writer, info.path);
    writer.Key("query");
    writeText(writer, info.query);
    writer.Key("remoteAddress");
    writeText(writer, info.remoteAddress);
    writer.Key("headers");
    writer.StartObject();
    // Names are cleaned before they are ordered, so two names that clean to
    // the same text keep the later value.
    std::vector<std::pair<JsonText, JsonText>> headers;
    headers.reserve(info.headers.size());
    for (const auto& [name, value] : info.headers) headers.emplace_back(JsonText(name), JsonText(value));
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
} // namespace http_bridge

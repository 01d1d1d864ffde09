#include "HttpBridge.h"

#include <map>
#include <mutex>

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
    rapidjson::Document doc;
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
    info.remoteAddress = AsyncHttpRequest::AddressAsText(request.getRemoteAddress());
    return info;
}

std::string requestJson(const RequestInfo& info)
{
    // Names are cleaned before they are ordered, so two names that clean to
    // the same text keep the later value.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : info.headers) headers[Utils::CleanedUtf8(name)] = Utils::CleanedUtf8(value);

    api_json::JsonWriter writer;
    writer.StartObject();
    writer.Key("id");
    writer.Int64(info.id);
    writer.Key("method");
    writer.String(Utils::CleanedUtf8(info.method));
    writer.Key("path");
    writer.String(Utils::CleanedUtf8(info.path));
    writer.Key("query");
    writer.String(Utils::CleanedUtf8(info.query));
    writer.Key("remoteAddress");
    writer.String(Utils::CleanedUtf8(info.remoteAddress));
    writer.Key("headers");
    writer.StartObject();
    for (const auto& [name, value] : headers)
    {
        writer.Key(name.c_str());
        writer.String(value);
    }
    writer.EndObject();
    writer.EndObject();
    return writer.text();
}
} // namespace http_bridge

// The exported C interface. Every export is a thin adapter: it converts its C
// arguments, hands the call to one engine object and converts the result.
// No exception leaves an export.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ApiJson.h"
#include "CallbackSlot.h"
#include "ColorCube.h"
#include "ColorProcessor.h"
#include "DiskCacheManager.h"
#include "HttpConnection.h"
#include "HttpServer.h"
#include "Logger.h"
#include "NetworkRequest.h"
#include "NetworkRequestContext.h"
#include "NetworkRequestManager.h"
#include "Utils.h"
#include "vantic.h"

namespace
{
std::string str(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Host callback slots, one per kind; the three request callbacks share one
// user-data pointer.
struct NetCallbacks
{
    vantic_net_progress_cb progress = nullptr;
    vantic_net_complete_cb complete = nullptr;
    vantic_net_eventsource_cb eventsource = nullptr;
};

CallbackSlot<vantic_log_cb> g_log_cb;
[[maybe_unused]] CallbackSlot<vantic_state_cb> g_state_cb;
[[maybe_unused]] CallbackSlot<vantic_device_changed_cb> g_device_changed_cb;
[[maybe_unused]] CallbackSlot<vantic_analysis_cb> g_analysis_cb;
[[maybe_unused]] CallbackSlot<vantic_cache_complete_cb> g_cache_complete_cb;
CallbackSlot<NetCallbacks> g_net_cb;
[[maybe_unused]] CallbackSlot<vantic_net_cost_change_cb> g_net_cost_change_cb;
CallbackSlot<vantic_http_request_cb> g_http_request_cb;

void internal_log_callback(LogLevel level, const std::string& message)
{
    const auto slot = g_log_cb.load();
    if (!slot.functions) return;
    slot.functions(static_cast<int>(level), message.c_str(), slot.userData);
}
} // namespace

// ------------------------------------------------------------------ local HTTP server bridge
namespace
{
// The running local server; g_httpLock serialises start and stop.
std::mutex g_httpLock; // guards g_httpServer
std::shared_ptr<HttpServer> g_httpServer;
// Requests handed to the host and not finished yet. g_requestLock is held
// only for lookups and changes, never while a request is answered or the
// host is called; after g_httpLock when both are taken.
std::mutex g_requestLock; // guards g_requestMap
std::map<int64_t, std::shared_ptr<AsyncHttpRequest>> g_requestMap;

HttpHeaders http_headers_from_json(const char* headersJson)
{
    HttpHeaders headers;
    rapidjson::Document doc;
    if (!api_json::parse_object(doc, headersJson)) return headers;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
        if (it->value.IsString()) headers[it->name.GetString()] = it->value.GetString();
    return headers;
}

std::shared_ptr<AsyncHttpRequest> find_request(int64_t id, bool remove)
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    auto it = g_requestMap.find(id);
    if (it == g_requestMap.end()) return nullptr;
    auto request = it->second;
    if (remove) g_requestMap.erase(it);
    return request;
}

// Empties the map; the requests are released after the lock is let go.
void drop_waiting_requests()
{
    std::map<int64_t, std::shared_ptr<AsyncHttpRequest>> dropped;
    {
        std::lock_guard<std::mutex> lock(g_requestLock);
        dropped.swap(g_requestMap);
    }
}

// Under g_httpLock.
void stop_http_server_locked()
{
    if (g_httpServer)
    {
        g_httpServer->stop();
        g_httpServer.reset();
    }
    drop_waiting_requests();
}

void internal_http_request_received(const std::shared_ptr<AsyncHttpRequest>& request, void*)
{
    const auto slot = g_http_request_cb.load();
    if (!slot.functions)
    {
        request->complete(500, {}, std::string(), false, false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_requestLock);
        g_requestMap[request->id()] = request;
    }
    const HttpRequestHead* head = request->request();
    std::map<std::string, std::string> headers;
    for (auto& [name, value] : head->headers()) headers[name] = value;

    api_json::JsonWriter writer;
    writer.StartObject();
    writer.Key("id");
    writer.Int64(request->id());
    writer.Key("method");
    writer.String(head->method());
    writer.Key("path");
    writer.String(head->url());
    writer.Key("query");
    writer.String(head->query());
    writer.Key("remoteAddress");
    writer.String(AsyncHttpRequest::AddressAsText(request->getRemoteAddress()));
    writer.Key("headers");
    writer.StartObject();
    for (const auto& [name, value] : headers)
    {
        writer.Key(name.c_str());
        writer.String(value);
    }
    writer.EndObject();
    writer.EndObject();
    slot.functions(writer.text(), slot.userData);
}
} // namespace

extern "C" {

VANTIC_EXPORT int vantic_http_start(int port)
{
    try
    {
        std::lock_guard<std::mutex> lock(g_httpLock);
        stop_http_server_locked();
        g_httpServer = std::make_shared<HttpServer>();
        g_httpServer->setCallback(internal_http_request_received, nullptr);
        return g_httpServer->start(port);
    }
    catch (...)
    {
        return -1;
    }
}

VANTIC_EXPORT void vantic_http_stop(void)
{
    try
    {
        std::lock_guard<std::mutex> lock(g_httpLock);
        stop_http_server_locked();
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_http_set_request_callback(vantic_http_request_cb callback, void* userData)
{
    g_http_request_cb.store(callback, userData);
}

VANTIC_EXPORT void vantic_http_complete_request(long id, int status, const char* headersJson, const char* body,
                                                int keepOpen, int reserved)
{
    try
    {
        auto request = find_request(id, keepOpen == 0);
        if (!request) return;
        request->complete(status, http_headers_from_json(headersJson), str(body), keepOpen != 0, reserved != 0);
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT int vantic_http_send_data(long id, const char* data, int length)
{
    try
    {
        // A negative length, or data missing for a positive one, sends nothing.
        if (length < 0 || (!data && length > 0)) return 0;
        auto request = find_request(id, length == 0);
        if (!request) return 0;
        return request->sendData(length ? std::string(data, static_cast<size_t>(length)) : std::string()) ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

VANTIC_EXPORT void vantic_http_send_file(long id, const char* headersJson, const char* path)
{
    try
    {
        auto request = find_request(id, true);
        if (!request) return;
        const int64_t requestId = request->id();
        request->streamFile(str(path), http_headers_from_json(headersJson), [requestId] {
            std::lock_guard<std::mutex> lock(g_requestLock);
            g_requestMap.erase(requestId);
        });
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_free(void* result)
{
    free(result);
}

VANTIC_EXPORT void vantic_set_logger_callback(vantic_log_cb callback, void* userData)
{
    try
    {
        g_log_cb.store(callback, userData);
        Logger::GetShared()->setCallback(internal_log_callback);
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_initialize_file_logging(const char* basePath)
{
    try
    {
        Logger::GetShared()->initializeFileLogging(str(basePath));
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_send_log(int level, const char* message)
{
    try
    {
        Logger::GetShared()->output(static_cast<LogLevel>(level), "Vantic", "%s", str(message));
    }
    catch (...)
    {
    }
}

// ---- Network paths -------------------------------------------------------

VANTIC_EXPORT void vantic_set_cert_path(const char* path)
{
    try
    {
        NetworkRequest::SetCertPath(str(path));
    }
    catch (...)
    {
    }
}

// ---- Network request service ------------------------------------------------

} // extern "C"

namespace
{
void internal_net_progress(void*, int id, uint64_t bytesReceived, uint64_t total)
{
    const auto slot = g_net_cb.load();
    if (slot.functions.progress)
        slot.functions.progress(id, static_cast<unsigned long>(bytesReceived), static_cast<unsigned long>(total),
                                slot.userData);
}

void internal_net_complete(void*, int id, const NetworkResponseHeaders& headers, int status, const std::string&,
                           const std::string& body, uint64_t bytesReceived, const std::string& responseType)
{
    const auto slot = g_net_cb.load();
    if (!slot.functions.complete) return;
    api_json::JsonWriter writer;
    writer.StartObject();
    for (const auto& [name, value] : headers)
    {
        writer.Key(name.c_str());
        writer.String(value);
    }
    writer.EndObject();
    std::string cleaned;
    const std::string* text = &body;
    if (responseType != "arraybuffer")
    {
        cleaned = body;
        Utils::CleanUtf8String(cleaned);
        text = &cleaned;
    }
    slot.functions.complete(id, status, writer.text(), text->data(), text->size(), responseType.c_str(),
                            static_cast<unsigned long>(bytesReceived), slot.userData);
}

void internal_net_eventsource(void*, int id, const std::string& event, const std::string& data)
{
    const auto slot = g_net_cb.load();
    if (slot.functions.eventsource) slot.functions.eventsource(id, event.c_str(), data.c_str(), slot.userData);
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_network_initialize(void)
{
    try
    {
        NetworkRequestManager::Get()->initialize();
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_network_set_request_callbacks(vantic_net_progress_cb progress,
                                                        vantic_net_complete_cb complete,
                                                        vantic_net_eventsource_cb eventsource, void* userData)
{
    try
    {
        g_net_cb.store(NetCallbacks{progress, complete, eventsource}, userData);
        NetworkRequestManager::Get()->setEventCallbacks(internal_net_progress, internal_net_complete,
                                                        internal_net_eventsource, nullptr);
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_network_fetch(const char* requestJson)
{
    try
    {
        rapidjson::Document doc;
        if (!api_json::parse_object(doc, requestJson)) return;
        NetworkRequestContext::Headers headers;
        const auto headersMember = doc.FindMember("headers");
        if (headersMember != doc.MemberEnd() && headersMember->value.IsObject())
        {
            for (auto it = headersMember->value.MemberBegin(); it != headersMember->value.MemberEnd(); ++it)
            {
                if (it->value.IsString())
                    headers.emplace_back(it->name.GetString(), it->value.GetString());
                else if (it->value.IsInt())
                    headers.emplace_back(it->name.GetString(), std::to_string(it->value.GetInt()));
            }
        }
        const int offset = api_json::get_int(doc, "offset", 0);
        auto context = std::make_shared<NetworkRequestContext>(
            api_json::get_int(doc, "id", 0), api_json::get_string(doc, "verb", ""),
            api_json::get_string(doc, "uri", ""), headers, static_cast<uint64_t>(static_cast<int64_t>(offset)),
            api_json::get_string(doc, "data", ""), api_json::get_int(doc, "timeout", 30000),
            api_json::get_string(doc, "dataFile", ""));
        const auto file = doc.FindMember("file");
        if (file != doc.MemberEnd() && file->value.IsString()) context->setOutputFile(file->value.GetString());
        if (doc.HasMember("progress")) context->setProgressCallbacks(api_json::get_bool(doc, "progress", false));
        if (doc.HasMember("eventSource"))
            context->setEventSourceCallbacks(api_json::get_bool(doc, "eventSource", false));
        if (doc.HasMember("responseType")) context->m_responseType = api_json::get_string(doc, "responseType", "");
        NetworkRequestManager::Get()->request(context);
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_network_cancel(int id)
{
    try
    {
        NetworkRequestManager::Get()->cancel(id);
    }
    catch (...)
    {
    }
}

// ---- end of network paths --------------------------------------------------

} // extern "C"

// ---- Artwork colours --------------------------------------------------------

namespace
{
// The host's pixels as an image, or nothing when there are none to read: a
// size below 1, no buffer, or a size whose byte count cannot exist.
std::shared_ptr<ColorCubeImage> wrapImage(const unsigned char* rgba, int width, int height)
{
    if (!rgba || width < 1 || height < 1) return nullptr;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    if (w > std::numeric_limits<size_t>::max() / 4 / h) return nullptr;
    return std::make_shared<ColorCubeImage>(rgba, w, h);
}

const char* stringArray(const std::vector<std::string>& texts)
{
    api_json::JsonWriter writer;
    writer.StartArray();
    for (const auto& text : texts) writer.String(text);
    writer.EndArray();
    return api_json::strdup_json(writer.text());
}

const char* emptyArray()
{
    return api_json::strdup_json("[]");
}

int byteOf(float component)
{
    return static_cast<int>(255.0 * static_cast<double>(component));
}
} // namespace

extern "C" {

VANTIC_EXPORT const char* vantic_analyze_image(const unsigned char* rgba, int width, int height)
{
    try
    {
        const auto image = wrapImage(rgba, width, height);
        if (!image) return emptyArray();
        ColorCube cube;
        const auto colors = cube.extractQuadrantColorsFromImage(
            *image, ColorCubeFlags::AvoidWhite | ColorCubeFlags::AvoidBlack, 5, 0.4f);
        std::vector<std::string> texts;
        texts.reserve(colors.size());
        for (const auto& c : colors)
            texts.push_back(fmt::format("#{:02X}{:02X}{:02X}", byteOf(c.red), byteOf(c.green), byteOf(c.blue)));
        return stringArray(texts);
    }
    catch (...)
    {
        return emptyArray();
    }
}

VANTIC_EXPORT const char* vantic_analyze_image_circular_gradient(const unsigned char* rgba, int width, int height)
{
    try
    {
        const auto image = wrapImage(rgba, width, height);
        if (!image) return emptyArray();
        ColorProcessor processor;
        return stringArray(processor.pickBestCircularGradientColors(
            *image, ColorCubeFlags::AvoidWhite | ColorCubeFlags::AvoidBlack));
    }
    catch (...)
    {
        return emptyArray();
    }
}

// Disk cache and offline files.

VANTIC_EXPORT void vantic_clear_cache(void)
{
    try
    {
        DiskCacheManager::Get()->resetCache();
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_set_cache_max_size(int megabytes)
{
    try
    {
        DiskCacheManager::Get()->setCacheMaxSize(static_cast<uint64_t>(static_cast<int64_t>(megabytes)));
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT void vantic_set_offline_media_paths(const char* directoriesJson)
{
    try
    {
        rapidjson::Document doc;
        if (!api_json::parse_array(doc, directoriesJson)) return;
        std::vector<std::string> paths;
        for (const auto& item : doc.GetArray())
            if (item.IsString()) paths.emplace_back(item.GetString()); // up to the first NUL, as the system calls read it
        DiskCacheManager::Get()->setOfflinePaths(paths);
    }
    catch (...)
    {
    }
}

VANTIC_EXPORT int vantic_assimilate_offline_media_file(const char* key, const char* cachePath)
{
    try
    {
        uint64_t bitrate = 0; // the host does not learn it
        return DiskCacheManager::Get()->assimilateOfflineMediaFile(str(key), str(cachePath), bitrate) ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

VANTIC_EXPORT int vantic_promote_cached_media_file(const char* key, const char* destinationPath)
{
    try
    {
        return static_cast<int>(DiskCacheManager::Get()->promoteCachedMediaFile(str(key), str(destinationPath)));
    }
    catch (...)
    {
        return 3;
    }
}

VANTIC_EXPORT int vantic_hard_link_file(const char* existingPath, const char* newPath)
{
    try
    {
        return DiskCacheManager::Get()->tryHardLink(str(existingPath), str(newPath)) ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

VANTIC_EXPORT int vantic_offline_filesystem_supports_hardlinks(void)
{
    try
    {
        return DiskCacheManager::Get()->offlineFilesystemSupportsHardLinks() ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

} // extern "C"

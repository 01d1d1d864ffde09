// The exported C interface. Every export is a thin adapter: it converts its C
// arguments, hands the call to one engine object and converts the result.
// No exception leaves an export.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ApiGuard.h"
#include "ApiJson.h"
#include "ApiSlots.h"
#include "AudioPlayer.h"
#include "CallbackSlot.h"
#include "ColorCube.h"
#include "ColorProcessor.h"
#include "DiskCacheManager.h"
#include "HostLogRelay.h"
#include "HttpBridge.h"
#include "Logger.h"
#include "NetworkRequest.h"
#include "NetworkRequestContext.h"
#include "NetworkRequestManager.h"
#include "Utils.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
std::string str(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Host callback slots, one per kind; the three request callbacks share one
// user-data pointer. The state callback's slot sits with the playback
// exports (vantic_api_playback.cpp), the device-change slot with the device
// exports (vantic_api_devices.cpp).
struct NetCallbacks
{
    vantic_net_progress_cb progress = nullptr;
    vantic_net_complete_cb complete = nullptr;
    vantic_net_eventsource_cb eventsource = nullptr;
};

CallbackSlot<vantic_log_cb> g_log_cb;
[[maybe_unused]] CallbackSlot<vantic_analysis_cb> g_analysis_cb;
[[maybe_unused]] CallbackSlot<vantic_cache_complete_cb> g_cache_complete_cb;
CallbackSlot<NetCallbacks> g_net_cb;
CallbackSlot<vantic_net_cost_change_cb> g_net_cost_change_cb;
CallbackSlot<vantic_http_request_cb> g_http_request_cb;

// Calls the host's function with one line, where HostLogRelay finds that
// safe: on the "Log Delivery" thread, or on the host's thread as an export
// returns.
void deliverLogLine(LogLevel level, const std::string& message)
{
    const auto slot = g_log_cb.load();
    if (!slot.functions) return;
    slot.functions(static_cast<int>(level), message.c_str(), slot.userData);
}

// The logger's host sink, on the thread that logs: the line goes to the
// relay, never straight to the host, and only while a function is set.
void internal_log_callback(LogLevel level, const std::string& message)
{
    bool wanted = false;
    {
        const auto slot = g_log_cb.load();
        wanted = slot.functions != nullptr;
    } // the thread is no longer inside the slot when the relay asks
    if (wanted) HostLogRelay::Post(level, message);
}
} // namespace

void api_slots::forgetOnDestroy()
{
    g_log_cb.clearFunctions();
    forgetDeviceCallback();
    g_net_cb.clearFunctions();
    g_net_cost_change_cb.clearFunctions();
    g_http_request_cb.clearFunctions();
}

// ------------------------------------------------------------------ local HTTP server bridge
namespace
{
void internal_http_request_received(const std::shared_ptr<AsyncHttpRequest>& request, void*)
{
    const auto slot = g_http_request_cb.load();
    if (!slot.functions)
    {
        request->complete(500, {}, std::string(), false, false);
        return;
    }
    // Kept before the host hears of it, so the host may answer from inside
    // the callback.
    http_bridge::remember(request);
    const std::string json = http_bridge::requestJson(*request);
    slot.functions(json.c_str(), slot.userData);
}
} // namespace

extern "C" {

VANTIC_EXPORT int vantic_http_start(int port)
{
    return guarded(-1, [&] { return http_bridge::start(port, internal_http_request_received); });
}

VANTIC_EXPORT void vantic_http_stop(void)
{
    guarded([] { http_bridge::stop(); });
}

VANTIC_EXPORT void vantic_http_set_request_callback(vantic_http_request_cb callback, void* userData)
{
    g_http_request_cb.store(callback, userData);
}

VANTIC_EXPORT void vantic_http_complete_request(long id, int status, const char* headersJson, const char* body,
                                                int keepOpen, int reserved)
{
    guarded([&] {
        auto request = http_bridge::find(id, keepOpen == 0);
        if (!request) return;
        request->complete(status, http_bridge::headersFromJson(headersJson), body ? body : "", keepOpen != 0,
                          reserved != 0);
    });
}

VANTIC_EXPORT int vantic_http_send_data(long id, const char* data, int length)
{
    return guarded(0, [&] {
        // A negative length, or data missing for a positive one, sends nothing.
        if (length < 0 || (!data && length > 0)) return 0;
        auto request = http_bridge::find(id, length == 0);
        if (!request) return 0;
        return request->sendData(length ? std::string(data, static_cast<size_t>(length)) : std::string()) ? 1 : 0;
    });
}

VANTIC_EXPORT void vantic_http_send_file(long id, const char* headersJson, const char* path)
{
    guarded([&] {
        auto request = http_bridge::find(id, true);
        if (!request) return;
        const int64_t requestId = request->id();
        request->streamFile(str(path), http_bridge::headersFromJson(headersJson),
                            [requestId] { http_bridge::forget(requestId); });
    });
}

VANTIC_EXPORT void vantic_free(void* result)
{
    free(result);
}

VANTIC_EXPORT void vantic_set_logger_callback(vantic_log_cb callback, void* userData)
{
    guarded([&] {
        g_log_cb.store(callback, userData);
        HostLogRelay::Start(deliverLogLine);
        Logger::GetShared()->setCallback(internal_log_callback);
    });
}

VANTIC_EXPORT void vantic_initialize_file_logging(const char* basePath)
{
    guarded([&] {
        Logger::GetShared()->initializeFileLogging(str(basePath));
    });
}

VANTIC_EXPORT void vantic_send_log(int level, const char* message)
{
    guarded([&] {
        Logger::GetShared()->output(static_cast<LogLevel>(level), "Vantic", "%s", str(message));
    });
}

// ---- Network paths -------------------------------------------------------

VANTIC_EXPORT void vantic_set_cert_path(const char* path)
{
    guarded([&] {
        NetworkRequest::SetCertPath(str(path));
    });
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
    // Header bytes come from the server as they are; cleaned, as the body
    // is, so the host's JSON parser can read them.
    std::map<std::string, std::string> cleanedHeaders;
    for (const auto& [name, value] : headers) cleanedHeaders[Utils::CleanedUtf8(name)] = Utils::CleanedUtf8(value);
    for (const auto& [name, value] : cleanedHeaders)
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

// Runs on the thread that registers the callback (the engine reports the
// cost once, at registration).
void internal_net_cost_change(void*, bool constrained, bool expensive)
{
    const auto slot = g_net_cost_change_cb.load();
    if (slot.functions) slot.functions(constrained, expensive, slot.userData);
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_network_initialize(void)
{
    guarded([&] {
        NetworkRequestManager::Get()->initialize();
    });
}

VANTIC_EXPORT void vantic_network_set_request_callbacks(vantic_net_progress_cb progress,
                                                        vantic_net_complete_cb complete,
                                                        vantic_net_eventsource_cb eventsource, void* userData)
{
    guarded([&] {
        g_net_cb.store(NetCallbacks{progress, complete, eventsource}, userData);
        NetworkRequestManager::Get()->setEventCallbacks(internal_net_progress, internal_net_complete,
                                                        internal_net_eventsource, nullptr);
    });
}

VANTIC_EXPORT void vantic_network_fetch(const char* requestJson)
{
    guarded([&] {
        api_json::FetchRequest r;
        if (!api_json::read_fetch_request(requestJson, r)) return;
        auto context = std::make_shared<NetworkRequestContext>(r.id, r.verb, r.uri, r.headers, r.offset, r.data,
                                                               r.timeoutMs, r.dataFile);
        if (r.file) context->setOutputFile(*r.file);
        if (r.progress) context->setProgressCallbacks(*r.progress);
        if (r.eventSource) context->setEventSourceCallbacks(*r.eventSource);
        if (r.responseType) context->m_responseType = *r.responseType;
        NetworkRequestManager::Get()->request(context);
    });
}

VANTIC_EXPORT void vantic_network_cancel(int id)
{
    guarded([&] {
        NetworkRequestManager::Get()->cancel(id);
    });
}

VANTIC_EXPORT void vantic_network_set_cost_change_callback(vantic_net_cost_change_cb callback, void* userData)
{
    guarded([&] {
        g_net_cost_change_cb.store(callback, userData);
        AudioPlayer::Get()->setNetworkCostChangeCallback(internal_net_cost_change, nullptr);
    });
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
    return guarded(emptyArray, [&] {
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
    });
}

VANTIC_EXPORT const char* vantic_analyze_image_circular_gradient(const unsigned char* rgba, int width, int height)
{
    return guarded(emptyArray, [&] {
        const auto image = wrapImage(rgba, width, height);
        if (!image) return emptyArray();
        ColorProcessor processor;
        return stringArray(processor.pickBestCircularGradientColors(
            *image, ColorCubeFlags::AvoidWhite | ColorCubeFlags::AvoidBlack));
    });
}

// Disk cache and offline files.

VANTIC_EXPORT void vantic_clear_cache(void)
{
    guarded([&] {
        DiskCacheManager::Get()->resetCache();
    });
}

VANTIC_EXPORT void vantic_set_cache_max_size(int megabytes)
{
    guarded([&] {
        DiskCacheManager::Get()->setCacheMaxSize(static_cast<uint64_t>(static_cast<int64_t>(megabytes)));
    });
}

VANTIC_EXPORT void vantic_set_offline_media_paths(const char* directoriesJson)
{
    guarded([&] {
        rapidjson::Document doc;
        if (!api_json::parse_array(doc, directoriesJson)) return;
        std::vector<std::string> paths;
        for (const auto& item : doc.GetArray())
            if (item.IsString()) paths.emplace_back(item.GetString()); // up to the first NUL, as the system calls read it
        DiskCacheManager::Get()->setOfflinePaths(paths);
    });
}

VANTIC_EXPORT int vantic_assimilate_offline_media_file(const char* key, const char* cachePath)
{
    return guarded(0, [&] {
        uint64_t bitrate = 0; // the host does not learn it
        return DiskCacheManager::Get()->assimilateOfflineMediaFile(str(key), str(cachePath), bitrate) ? 1 : 0;
    });
}

VANTIC_EXPORT int vantic_promote_cached_media_file(const char* key, const char* destinationPath)
{
    return guarded(3, [&] {
        return static_cast<int>(DiskCacheManager::Get()->promoteCachedMediaFile(str(key), str(destinationPath)));
    });
}

VANTIC_EXPORT int vantic_hard_link_file(const char* existingPath, const char* newPath)
{
    return guarded(0, [&] {
        return DiskCacheManager::Get()->tryHardLink(str(existingPath), str(newPath)) ? 1 : 0;
    });
}

VANTIC_EXPORT int vantic_offline_filesystem_supports_hardlinks(void)
{
    return guarded(0, [&] {
        return DiskCacheManager::Get()->offlineFilesystemSupportsHardLinks() ? 1 : 0;
    });
}

} // extern "C"

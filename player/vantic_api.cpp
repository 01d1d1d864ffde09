// The exported C interface. Every export is a thin adapter: it converts its C
// arguments, hands the call to one engine object and converts the result.
// No exception leaves an export.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ApiJson.h"
#include "CallbackSlot.h"
#include "ColorCube.h"
#include "ColorProcessor.h"
#include "Logger.h"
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
[[maybe_unused]] CallbackSlot<NetCallbacks> g_net_cb;
[[maybe_unused]] CallbackSlot<vantic_net_cost_change_cb> g_net_cost_change_cb;
[[maybe_unused]] CallbackSlot<vantic_http_request_cb> g_http_request_cb;

void internal_log_callback(LogLevel level, const std::string& message)
{
    const auto slot = g_log_cb.load();
    if (!slot.functions) return;
    slot.functions(static_cast<int>(level), message.c_str(), slot.userData);
}
} // namespace

extern "C" {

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

} // extern "C"

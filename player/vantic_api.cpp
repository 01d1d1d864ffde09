// The exported C interface. Every export is a thin adapter: it converts its C
// arguments, hands the call to one engine object and converts the result.
// No exception leaves an export.

#include <cstdlib>
#include <string>

#include "ApiJson.h"
#include "CallbackSlot.h"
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

// The exported C interface of track analysis and caching notices: the two
// host callbacks, the two uuid sets and the injection of known ramps. Each
// export converts its arguments and hands the call to the player; the JSON
// is read by AnalysisJson. No exception leaves an export.

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AnalysisJson.h"
#include "ApiGuard.h"
#include "AudioPlayer.h"
#include "CallbackSlot.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
// Both slots stay registered across vantic_destroy.
CallbackSlot<vantic_analysis_cb> g_analysis_cb;
CallbackSlot<vantic_cache_complete_cb> g_cache_complete_cb;

// On "vantic-analyzer", with no engine lock held.
void internal_analysis_complete_callback(void*, const std::string& analysisJson)
{
    const auto slot = g_analysis_cb.load();
    if (slot.functions) slot.functions(analysisJson.c_str(), slot.userData);
}

// On a pool worker, with no engine lock held.
void internal_cache_complete_callback(void*, const std::string& mediaUuid)
{
    const auto slot = g_cache_complete_cb.load();
    if (slot.functions) slot.functions(mediaUuid.c_str(), slot.userData);
}

std::string_view view(const char* text)
{
    return text ? std::string_view(text, std::strlen(text)) : std::string_view();
}

// The uuids of a set text; false when it is not a JSON array. Malformed
// host JSON is not logged: the set simply stays as it was.
bool readSet(const char* uuidsJson, std::vector<std::string>& uuids)
{
    return AnalysisJson::ReadUuidSet(view(uuidsJson), uuids);
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_set_analysis_callback(vantic_analysis_cb callback, void* userData)
{
    guarded([&] {
        g_analysis_cb.store(callback, userData);
        AudioPlayer::Get()->setAnalysisCompleteCallback(internal_analysis_complete_callback, nullptr);
    });
}

VANTIC_EXPORT void vantic_set_analysis_set(const char* uuidsJson)
{
    guarded([&] {
        std::vector<std::string> uuids;
        if (!readSet(uuidsJson, uuids)) return;
        AudioPlayer::Get()->setAnalysisSet(std::move(uuids));
    });
}

VANTIC_EXPORT void vantic_set_cache_complete_callback(vantic_cache_complete_cb callback, void* userData)
{
    guarded([&] {
        g_cache_complete_cb.store(callback, userData);
        AudioPlayer::Get()->setCacheCompleteCallback(callback ? internal_cache_complete_callback : nullptr, nullptr);
    });
}

VANTIC_EXPORT void vantic_set_cache_completion_set(const char* uuidsJson)
{
    guarded([&] {
        std::vector<std::string> uuids;
        if (!readSet(uuidsJson, uuids)) return;
        AudioPlayer::Get()->setCacheCompletionSet(std::move(uuids));
    });
}

VANTIC_EXPORT void vantic_inject_track_analysis(const char* mediaUuid, const char* analysisJson)
{
    guarded([&] {
        if (!mediaUuid || !analysisJson) return;
        AudioPlayer::Get()->injectTrackAnalysis(mediaUuid, analysisJson);
    });
}

} // extern "C"

// The exported C interface of playback: the engine's life, the client
// identity and the plug-in path, the queue, the transport and the state
// reports. Each export converts its arguments and hands the call to the
// player; the JSON is read and written by PlaybackJson. No exception leaves
// an export.

#include <cmath>
#include <string>

#include "ApiGuard.h"
#include "ApiJson.h"
#include "ApiSlots.h"
#include "AudioPlayer.h"
#include "CallbackSlot.h"
#include "PlaybackJson.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
std::string str(const char* text)
{
    return text ? std::string(text) : std::string();
}

CallbackSlot<vantic_state_cb> g_state_cb;

// Runs on the "Player State Thread" while the player holds its state-callback
// lock.
void internal_state_callback(void*, const std::string& identifier, const std::string& state, double position,
                             double duration, double volume, double buffered, double rate, bool dynamicBoost,
                             bool silenceCompression, bool transcoding, const std::string& container,
                             const std::string& codec, int bitrate, bool looping)
{
    const auto slot = g_state_cb.load();
    if (!slot.functions) return;
    api_json::StateDocument doc;
    doc.state = state;
    doc.time = position;
    doc.duration = duration;
    doc.volume = volume;
    doc.identifier = identifier;
    doc.buffered = buffered;
    doc.rate = rate;
    doc.dynamicBoost = dynamicBoost;
    doc.silenceCompression = silenceCompression;
    doc.container = container;
    doc.codec = codec;
    doc.bitrate = bitrate;
    doc.transcoding = transcoding;
    doc.looping = looping;
    const std::string json = api_json::write_state(doc);
    slot.functions(json.c_str(), slot.userData);
}

const char* emptyObject()
{
    return api_json::strdup_json("{}");
}

const char* emptyArray()
{
    return api_json::strdup_json("[]");
}
} // namespace

extern "C" {

// ---- Life, identity and paths ------------------------------------------------

VANTIC_EXPORT void vantic_init(void)
{
    guarded([] { AudioPlayer::Get(); });
}

VANTIC_EXPORT void vantic_destroy(void)
{
    guarded([] { AudioPlayer::Get()->stop(); });
    // The callbacks are forgotten even when stopping failed.
    guarded([] {
        g_state_cb.clearFunctions();
        api_slots::forgetOnDestroy();
    });
}

VANTIC_EXPORT void vantic_set_player_info(const char* identityJson)
{
    guarded([&] {
        if (const auto info = AudioPlayer::Get()->getPlayerInfo()) api_json::apply_player_info(identityJson, *info);
    });
}

VANTIC_EXPORT void vantic_set_plugin_path(const char* directory)
{
    guarded([&] { AudioPlayer::SetPluginPath(str(directory)); });
}

// ---- Queue and transport ------------------------------------------------------

VANTIC_EXPORT void vantic_enqueue(const char* itemJson)
{
    guarded([&] {
        auto queued = api_json::read_queue_item(itemJson);
        if (!queued) return;
        AudioPlayer::Get()->enqueue(std::move(queued->item), queued->paused);
    });
}

VANTIC_EXPORT void vantic_remove(const char* identifier)
{
    guarded([&] { AudioPlayer::Get()->remove(str(identifier), true, true, nullptr); });
}

VANTIC_EXPORT void vantic_seek_time(int milliseconds)
{
    guarded([&] { AudioPlayer::Get()->seekTime(milliseconds); });
}

VANTIC_EXPORT void vantic_seek_relative(int milliseconds)
{
    guarded([&] { AudioPlayer::Get()->seekRelative(milliseconds); });
}

VANTIC_EXPORT void vantic_pause(int immediate)
{
    guarded([&] { AudioPlayer::Get()->pause(immediate != 0); });
}

VANTIC_EXPORT void vantic_resume(void)
{
    guarded([] { AudioPlayer::Get()->play(); });
}

VANTIC_EXPORT void vantic_play_pause(void)
{
    guarded([] { AudioPlayer::Get()->playPause(); });
}

VANTIC_EXPORT void vantic_stop(void)
{
    guarded([] { AudioPlayer::Get()->stop(); });
}

VANTIC_EXPORT void vantic_set_volume(float volume)
{
    // A volume that is not a number would reach the state document, where the
    // host reads a number, and would differ from itself at every comparison.
    if (!std::isfinite(volume)) return;
    guarded([&] { AudioPlayer::Get()->setVolume(std::fmin(100.0f, std::fmax(0.0f, volume))); });
}

VANTIC_EXPORT void vantic_set_rate(float rate)
{
    // No speed at all, a backwards one or none that is a number cannot play.
    if (!(rate > 0.0f) || !std::isfinite(rate)) return;
    guarded([&] { AudioPlayer::Get()->setRate(rate); });
}

VANTIC_EXPORT void vantic_set_looping(int looping)
{
    guarded([&] { AudioPlayer::Get()->setLooping(looping != 0); });
}

// ---- State ----------------------------------------------------------------------

VANTIC_EXPORT const char* vantic_get_state(void)
{
    return guarded(emptyObject, [] {
        api_json::StateDocument doc;
        AudioPlayer::Get()->state(doc.identifier, doc.state, doc.time, doc.duration, doc.volume, doc.buffered,
                                  doc.rate, doc.dynamicBoost, doc.silenceCompression, doc.transcoding, doc.container,
                                  doc.codec, doc.bitrate, doc.looping);
        return static_cast<const char*>(api_json::strdup_json(api_json::write_state(doc)));
    });
}

VANTIC_EXPORT const char* vantic_get_queue(void)
{
    return guarded(emptyArray, [] {
        return static_cast<const char*>(api_json::strdup_json(api_json::write_queue(AudioPlayer::Get()->queue())));
    });
}

VANTIC_EXPORT void vantic_set_state_callback(vantic_state_cb callback, void* userData)
{
    guarded([&] {
        g_state_cb.store(callback, userData);
        AudioPlayer::Get()->setStateChangeCallback(internal_state_callback, nullptr);
    });
}

VANTIC_EXPORT void vantic_set_state_change_max_interval(int seconds)
{
    guarded([&] { AudioPlayer::Get()->setStateChangeMaxInterval(seconds); });
}

VANTIC_EXPORT void vantic_enable_state_changes(void)
{
    guarded([] { AudioPlayer::Get()->enableStateChanges(); });
}

VANTIC_EXPORT void vantic_disable_state_changes(void)
{
    guarded([] { AudioPlayer::Get()->disableStateChanges(); });
}

} // extern "C"

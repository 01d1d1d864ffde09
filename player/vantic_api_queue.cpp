// The exports of the play queue and the network: the server play queue the
// engine mirrors and pre-caches from, the host's network type and the
// caching limits per network. Thin adapters onto the player (host threads).

#include <memory>
#include <string>

#include "ApiConnections.h"
#include "ApiGuard.h"
#include "AudioPlayer.h"
#include "MediaItem.h"
#include "Settings.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
std::string str(const char* text)
{
    return text ? std::string(text) : std::string();
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_set_play_queue(const char* source, const char* sourceVersion, const char* playQueuePath,
                                         const char* token, const char* connectionsJson)
{
    guarded([&] {
        auto mediaSource = std::make_shared<MediaSource>(str(source), str(token), str(sourceVersion),
                                                         api_json::read_connection_list(connectionsJson));
        AudioPlayer::Get()->setPlayQueue(std::move(mediaSource), str(playQueuePath));
    });
}

VANTIC_EXPORT void vantic_on_network_changed(int type)
{
    guarded([&] { AudioPlayer::Get()->onNetworkSwitch(static_cast<NetworkType>(type)); });
}

VANTIC_EXPORT void vantic_set_caching_limit_wifi(int items)
{
    guarded([&] { AudioPlayer::Get()->setCachingLimitWiFi(items); });
}

VANTIC_EXPORT void vantic_set_caching_limit_cellular(int items)
{
    guarded([&] { AudioPlayer::Get()->setCachingLimitCellular(items); });
}

} // extern "C"

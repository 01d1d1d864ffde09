#pragma once

// Helpers for tests of playing items: media items over local files or the
// fake media server, a handler that records the life events, the engine's
// mixer decode-only on the no-sound device, and waiting for the worker pool.
// An item that takes over a pre-cache download gets it from a real
// PlayQueue that was told to pre-cache it (PlayQueue::precache).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "CachingAudioStream.h"
#include "CachingAudioStreamHandler.h"

class CachingFileReader;
class MediaItem;
class Mixer;
class Settings;
class NetworkConnection;

namespace test_support
{
struct ItemRecipe
{
    std::string identifier;
    std::string endpoint; // a "file://" path or a server path
    std::string container = "wav";
    std::string codec = "pcm";
    int rate = 44100;
    int channels = 2;
    int bitrate = 1411;
    int duration = 0; // ms
    int startOffset = 0;
    int displayOffset = 0;
    std::string ratingKey; // the identifier when empty
};

// An item of one part; connections empty for a local file.
std::shared_ptr<MediaItem> makeItem(const ItemRecipe& recipe,
                                    const std::vector<std::shared_ptr<NetworkConnection>>& connections = {});
// The same with the identifier as rating key (so the uuid follows it).
std::shared_ptr<MediaItem> makeItem(const std::string& identifier, const std::string& endpoint,
                                    const std::vector<std::shared_ptr<NetworkConnection>>& connections = {},
                                    const std::string& container = "wav", const std::string& codec = "pcm",
                                    int rate = 44100, int channels = 2, int bitrate = 1411);

// The life events of streams, by identifier, in the order they arrived.
class RecordingStreamHandler : public CachingAudioStreamHandler
{
public:
    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& s) override { add(m_sprang, s); }
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& s) override { add(m_gaveLastByte, s); }
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& s) override { add(m_ended, s); }
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& s, bool buffering) override;
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& s) override { add(m_completed, s); }

    std::vector<std::string> sprang() const { return copy(m_sprang); }
    std::vector<std::string> gaveLastByte() const { return copy(m_gaveLastByte); }
    std::vector<std::string> ended() const { return copy(m_ended); }
    std::vector<std::string> completed() const { return copy(m_completed); }
    std::vector<bool> buffering() const;

private:
    void add(std::vector<std::string>& list, const std::shared_ptr<CachingAudioStream>& s);
    std::vector<std::string> copy(const std::vector<std::string>& list) const;

    mutable std::mutex m_mutex; // guards the lists
    std::vector<std::string> m_sprang, m_gaveLastByte, m_ended, m_completed;
    std::vector<bool> m_buffering;
};

// Writes a FLAC file of the signal (one entry per channel) at the path and
// opens an item over it on the mixer, its gapless channel plugged in paused
// or not; empty, with a test failure added, when either fails.
std::shared_ptr<CachingAudioStream> openSignalItem(const std::shared_ptr<Settings>& settings,
                                                   CachingAudioStreamHandler& handler, const std::shared_ptr<Mixer>& mixer,
                                                   const std::string& identifier, const std::string& path,
                                                   const std::vector<ChannelSignal>& signal, double seconds, int rate,
                                                   bool paused);

// The engine's mix, decode-only on the no-sound device, for the test to pull.
std::shared_ptr<Mixer> decodeOnlyMixer(int rate = 44100, int channels = 2);

// Returns once every task queued on the pool before the call has finished.
void drainPool();
} // namespace test_support

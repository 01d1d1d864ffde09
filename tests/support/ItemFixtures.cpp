/*
 * Builds the objects that playback tests need and lets a test wait for background work. A recipe
 * becomes a one-part item; openSignalItem goes further, writing a signal to disk, wrapping it in
 * such an item and opening a stream over it on a mixer the caller supplies. The recording handler
 * collects stream events under one mutex, and its readers get copies, so a test can look while
 * events still arrive.
 */
#include "ItemFixtures.h"

#include <gtest/gtest.h>

#include <latch>
#include <limits>

#include "AudioDeviceManager.h"
#include "CachingFileReader.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "Settings.h"
#include "ThreadPool.h"

namespace test_support
{
std::shared_ptr<MediaItem> makeItem(const ItemRecipe& recipe,
                                    const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    auto source = std::make_shared<MediaSource>("server://test", "secret", "1", connections);
    auto part = std::make_shared<MediaPart>(recipe.endpoint, recipe.bitrate, recipe.container, recipe.codec, recipe.rate,
                                            recipe.channels);
    // The metadata path follows the identifier even when a rating key is given: identifier "7"
    // with rating key "9" gives "/library/metadata/7" and "9", while an empty rating key gives "7"
    // for both.
    auto item = std::make_shared<MediaItem>(source, std::vector<std::shared_ptr<MediaPart>>{part}, recipe.identifier,
                                            "/library/metadata/" + recipe.identifier,
                                            recipe.ratingKey.empty() ? recipe.identifier : recipe.ratingKey,
                                            recipe.startOffset, -1, recipe.displayOffset);
    item->duration = recipe.duration;
    // NaN equals nothing, itself included, so test this gain with std::isnan and not with ==.
    item->gain = std::numeric_limits<float>::quiet_NaN();
    return item;
}

std::shared_ptr<MediaItem> makeItem(const std::string& identifier, const std::string& endpoint,
                                    const std::vector<std::shared_ptr<NetworkConnection>>& connections,
                                    const std::string& container, const std::string& codec, int rate, int channels,
                                    int bitrate)
{
    ItemRecipe recipe;
    recipe.identifier = identifier;
    recipe.endpoint = endpoint;
    recipe.container = container;
    recipe.codec = codec;
    recipe.rate = rate;
    recipe.channels = channels;
    recipe.bitrate = bitrate;
    return makeItem(recipe, connections);
}

void RecordingStreamHandler::onStreamBuffering(const std::shared_ptr<CachingAudioStream>&, bool buffering)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_buffering.push_back(buffering);
}

std::vector<bool> RecordingStreamHandler::buffering() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_buffering;
}

// Callers pass the list by reference before the lock is held; that reads nothing, so locking here
// is enough.
void RecordingStreamHandler::add(std::vector<std::string>& list, const std::shared_ptr<CachingAudioStream>& s)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    list.push_back(s->identifier());
}

std::vector<std::string> RecordingStreamHandler::copy(const std::vector<std::string>& list) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The returned copy is made before the guard unlocks.
    return list;
}

std::shared_ptr<CachingAudioStream> openSignalItem(const std::shared_ptr<Settings>& settings,
                                                   CachingAudioStreamHandler& handler, const std::shared_ptr<Mixer>& mixer,
                                                   const std::string& identifier, const std::string& path,
                                                   const std::vector<ChannelSignal>& signal, double seconds, int rate,
                                                   bool paused)
{
    // The cast drops any part of a frame: 0.5 s at 44100 Hz is 22050 frames.
    if (!writeSignalFile(path, signal, static_cast<size_t>(seconds * rate), rate))
    {
        // ADD_FAILURE does not end the test, so callers must check for an empty result before
        // using the stream.
        ADD_FAILURE() << "sox could not write " << path;
        return {};
    }
    ItemRecipe recipe;
    recipe.identifier = identifier;
    recipe.endpoint = "file://" + path;
    recipe.container = recipe.codec = "flac";
    recipe.rate = rate;
    recipe.channels = static_cast<int>(signal.size());
    recipe.duration = static_cast<int>(seconds * 1000);
    // The handler goes in as a bare pointer, which does not keep it alive; the caller must.
    auto stream = std::make_shared<CachingAudioStream>(settings, &handler, makeItem(recipe));
    bool alreadyOpen = false;
    if (!stream->open(mixer, nullptr, paused, alreadyOpen))
    {
        ADD_FAILURE() << identifier << " did not open";
        return {};
    }
    return stream;
}

std::shared_ptr<Mixer> decodeOnlyMixer(int rate, int channels)
{
    auto settings = std::make_shared<Settings>();
    auto mixer = std::make_shared<Mixer>(std::make_shared<AudioDeviceManager>(settings), settings, nullptr, nullptr);
    int latency = 0;
    mixer->initializeAudioPipeline(rate, channels, false, latency, true);
    return mixer;
}

void drainPool()
{
    WorkerPool& pool = ThreadPool::Get()->pool();
    // A worker waiting at the latch can take no other task, so with four threads the four tasks
    // need all four workers, each done with its earlier task. Called from a pool thread, this
    // would wait forever.
    std::latch barrier(static_cast<std::ptrdiff_t>(pool.threadCount()));
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < pool.threadCount(); ++i) done.push_back(pool.submit([&barrier] { barrier.arrive_and_wait(); }));
    // The tasks refer to the latch on this stack, so they must finish before it goes.
    for (auto& f : done) f.wait();
}
} // namespace test_support

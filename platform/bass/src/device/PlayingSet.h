#pragma once

#include "device/DeviceSource.h"
#include "device/PlaybackBuffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace bassimpl {

class Channel;
class ChannelMatrix;
class Resampler;

// The channels playing on one device. The mixing thread pulls each playing
// channel into its own playback buffer (resampled to the device rate and
// matched to its channel count); the writer sums the buffers. Play, pause
// and stop never wait for the mixing thread.
class PlayingSet : public DeviceSource
{
public:
    // primeFrames: what a channel that starts (or restarts) must have
    // buffered before the writer takes from it: enough for the back-end's
    // own buffer once and a period more, so its first periods do not run
    // dry, and no more, so it is heard soon.
    PlayingSet(int rate, int channels, int bufferFrames, int primeFrames, int quality);
    ~PlayingSet() override;

    // Starts or resumes the channel; with restart its buffered audio goes.
    // `running` tells whether the device is running (else the channel waits,
    // reported as paused by the device).
    void play(const std::shared_ptr<Channel>& channel, bool restart, bool running);
    // Keeps the buffered audio for a later play. False when not playing.
    bool pause(const Channel& channel);
    // Drops the channel and its buffered audio. False when it was not in.
    bool remove(const Channel& channel);
    bool contains(const Channel& channel) const;
    // Every channel in the set, playing or paused.
    std::vector<std::shared_ptr<Channel>> channels() const;
    // The device stopped or paused (channels read "paused by the device")
    // or runs again.
    void setDeviceRunning(bool running);

    bool fill(int frames) override;
    bool take(float* out, int frames, std::chrono::steady_clock::time_point handOver) override;
    void discard() override;
    bool ready() const override;
    // Whether every other channel in the set is paused or played out.
    bool onlyOnePlaying(const Channel& channel) const;

private:
    struct Entry
    {
        std::shared_ptr<Channel> channel;
        PlaybackBuffer buffer;
        std::atomic<bool> paused{false};
        std::atomic<bool> ended{false};
        std::atomic<bool> resetPending{false}; // the mixing thread resets its converters
        // The writer takes from the buffer only once it has been filled to
        // the priming level (or the channel ended), so a channel that has
        // just started does not begin with an under-run.
        std::atomic<bool> primed{false};
        // The channel's seek generation the buffer holds audio of; written by
        // the mixing thread, read by the writer.
        std::atomic<uint64_t> seekGeneration{0};
        // Used by the mixing thread only:
        std::unique_ptr<Resampler> resampler;
        std::unique_ptr<ChannelMatrix> matrix;
    };

    using EntryList = std::vector<std::shared_ptr<Entry>>;

    std::shared_ptr<Entry> find(const Channel& channel) const;
    // `generation`: the channel's seek generation the frames belong to.
    int pullInto(Entry& entry, float* out, int frames, uint64_t& generation);
    // Tells the channel how much of its position the buffer holds, and of
    // `taken` frames just taken, that they count as handed over from
    // `handOver` on.
    void noteQueued(const Entry& entry) const;
    void noteQueued(const Entry& entry, int taken, std::chrono::steady_clock::time_point handOver) const;
    // The entries as they are; the list itself is never changed, a change
    // publishes a new one, so the writer takes a snapshot without copying.
    std::shared_ptr<const EntryList> snapshot() const;

    const int m_rate;
    const int m_channels;
    const int m_bufferFrames;
    const int m_primeFrames;
    const int m_quality;

    mutable std::mutex m_mutex; // guards m_entries (the pointer, not the list)
    std::shared_ptr<const EntryList> m_entries = std::make_shared<const EntryList>();

    // Used by the mixing thread only; they only grow.
    std::vector<float> m_pulled;
    std::vector<float> m_converted;
};

} // namespace bassimpl

#include "device/PlayingSet.h"

#include "core/Channel.h"
#include "core/Registry.h"
#include "mix/ChannelMatrix.h"
#include "mix/Resampler.h"

#include <algorithm>

namespace bassimpl {

PlayingSet::PlayingSet(int rate, int channels, int bufferFrames, int primeFrames, int quality)
    : m_rate(rate), m_channels(channels), m_bufferFrames(bufferFrames),
      m_primeFrames(std::clamp(primeFrames, 1, std::max(bufferFrames / 2, 1))), m_quality(quality)
{
}

PlayingSet::~PlayingSet() = default;

std::shared_ptr<PlayingSet::Entry> PlayingSet::find(const Channel& channel) const
{
    const auto entries = snapshot();
    for (const auto& e : *entries)
        if (e->channel.get() == &channel)
            return e;
    return nullptr;
}

std::shared_ptr<const PlayingSet::EntryList> PlayingSet::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void PlayingSet::play(const std::shared_ptr<Channel>& channel, bool restart, bool running)
{
    std::shared_ptr<Entry> entry = find(*channel);
    if (!entry) {
        entry = std::make_shared<Entry>();
        entry->channel = channel;
        entry->buffer.reset(m_bufferFrames, m_channels);
        entry->seekGeneration = channel->seekGeneration();
        std::lock_guard lock(m_mutex);
        auto next = std::make_shared<EntryList>(*m_entries);
        next->push_back(entry);
        m_entries = std::move(next);
    }
    if (restart) {
        entry->primed = false;
        entry->buffer.clear();
        entry->resetPending = true;
        channel->setPosition(0, false);
    }
    entry->ended = false;
    entry->paused = false;
    channel->playState = running ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_PAUSED_DEVICE;
}

bool PlayingSet::pause(const Channel& channel)
{
    std::shared_ptr<Entry> entry = find(channel);
    if (!entry || entry->paused)
        return false;
    entry->paused = true;
    const_cast<Channel&>(channel).playState = BASS_ACTIVE_PAUSED;
    return true;
}

bool PlayingSet::remove(const Channel& channel)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(m_mutex);
        auto next = std::make_shared<EntryList>(*m_entries);
        auto it = std::find_if(next->begin(), next->end(), [&](const auto& e) { return e->channel.get() == &channel; });
        if (it == next->end())
            return false;
        entry = *it;
        next->erase(it);
        m_entries = std::move(next);
    }
    entry->buffer.clear();
    entry->channel->clearQueued();
    entry->channel->playState = BASS_ACTIVE_STOPPED;
    return true;
}

bool PlayingSet::contains(const Channel& channel) const { return find(channel) != nullptr; }

std::vector<std::shared_ptr<Channel>> PlayingSet::channels() const
{
    std::vector<std::shared_ptr<Channel>> result;
    const auto entries = snapshot();
    for (const auto& e : *entries)
        result.push_back(e->channel);
    return result;
}

void PlayingSet::setDeviceRunning(bool running)
{
    const auto entries = snapshot();
    for (const auto& e : *entries) {
        if (e->paused)
            continue;
        int from = running ? BASS_ACTIVE_PAUSED_DEVICE : BASS_ACTIVE_PLAYING;
        int to = running ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_PAUSED_DEVICE;
        e->channel->playState.compare_exchange_strong(from, to);
        if (!running) {
            from = BASS_ACTIVE_STALLED;
            e->channel->playState.compare_exchange_strong(from, to);
        }
    }
}

void PlayingSet::noteQueued(const Entry& entry) const
{
    Channel& channel = *entry.channel;
    // A position set since the last fill makes the buffer stale; the next
    // fill clears it, and until then nothing counts as queued.
    if (channel.seekGeneration() != entry.seekGeneration.load())
        return;
    const uint64_t frames = static_cast<uint64_t>(entry.buffer.size());
    channel.setQueued(frames * static_cast<uint64_t>(channel.rate()) / static_cast<uint64_t>(m_rate));
}

void PlayingSet::noteQueued(const Entry& entry, int taken, std::chrono::steady_clock::time_point handOver) const
{
    Channel& channel = *entry.channel;
    if (channel.seekGeneration() != entry.seekGeneration.load())
        return;
    const uint64_t rate = static_cast<uint64_t>(channel.rate());
    const uint64_t frames = static_cast<uint64_t>(entry.buffer.size());
    channel.setQueued(frames * rate / static_cast<uint64_t>(m_rate),
                      static_cast<uint64_t>(taken) * rate / static_cast<uint64_t>(m_rate), handOver);
}

int PlayingSet::pullInto(Entry& entry, float* out, int frames, uint64_t& generation)
{
    Channel& channel = *entry.channel;
    generation = entry.seekGeneration.load();
    if (channel.rate() == m_rate)
        return channel.pull(out, frames, &generation);
    if (!entry.resampler)
        entry.resampler = std::make_unique<Resampler>(channel.rate(), m_rate, channel.channels(), m_quality);
    bool first = true;
    return entry.resampler->read(
        [&](float* o, int f) {
            uint64_t at = 0;
            const int got = channel.pull(o, f, &at);
            if (first)
                generation = at; // the block counts as made where it began
            first = false;
            return got;
        },
        out, frames);
}

bool PlayingSet::fill(int frames)
{
    bool added = false;
    std::vector<std::shared_ptr<Channel>> finished;
    const auto entries = snapshot();
    for (const auto& e : *entries) {
        Channel& channel = *e->channel;
        if (e->paused || channel.isFreed())
            continue;
        if (e->ended) {
            // Played out: it leaves the device once its last frames are heard.
            if (e->buffer.size() == 0 && remove(channel))
                finished.push_back(e->channel);
            continue;
        }
        if (e->resetPending.exchange(false) || channel.seekGeneration() != e->seekGeneration) {
            if (channel.seekGeneration() != e->seekGeneration) {
                e->primed = false;
                e->buffer.clear();
                channel.clearQueued();
            }
            e->seekGeneration = channel.seekGeneration();
            if (e->resampler)
                e->resampler->reset();
        }
        int n = std::min(frames, e->buffer.space());
        if (n <= 0)
            continue;
        uint64_t generation = e->buffer.generation();
        size_t inChannels = static_cast<size_t>(channel.channels());
        if (m_pulled.size() < static_cast<size_t>(n) * inChannels)
            m_pulled.resize(static_cast<size_t>(n) * inChannels);
        uint64_t madeAt = 0;
        int got = pullInto(*e, m_pulled.data(), n, madeAt);
        if (madeAt != e->seekGeneration.load()) {
            // The channel was moved after the check above and before its
            // pull took the lock (a caller holding the channel's lock set
            // its position): the block is the first after the move, and the
            // buffer is what is stale.
            e->primed = false;
            e->buffer.clear();
            channel.clearQueued();
            e->seekGeneration = madeAt;
            generation = e->buffer.generation();
        }
        if (got == Channel::kPullEnded) {
            e->ended = true;
            continue;
        }
        if (got <= 0)
            continue;
        const float* block = m_pulled.data();
        if (channel.channels() != m_channels) {
            if (!e->matrix)
                e->matrix = std::make_unique<ChannelMatrix>(channel.channels(), m_channels);
            if (m_converted.size() < static_cast<size_t>(got) * static_cast<size_t>(m_channels))
                m_converted.resize(static_cast<size_t>(got) * static_cast<size_t>(m_channels));
            e->matrix->apply(block, m_converted.data(), got);
            block = m_converted.data();
        }
        if (e->buffer.appendIf(generation, block, got) > 0)
            added = true;
        noteQueued(*e);
    }
    for (const auto& channel : finished)
        if (channel->flags() & BASS_STREAM_AUTOFREE) {
            if (auto registered = Registry::get().remove(channel->handle()))
                registered->free();
        }
    return added;
}

bool PlayingSet::take(float* out, int frames, std::chrono::steady_clock::time_point handOver)
{
    // Taken ahead of its time (an output woken once for several periods):
    // what is taken counts as heard only from then on.
    const bool early = handOver != std::chrono::steady_clock::time_point() && handOver > std::chrono::steady_clock::now();
    // A top-up is due once a channel has played a quarter of what it
    // buffers: a few wake-ups a second, and a channel being played is never
    // left unprocessed for as long as a slide waits before it goes on by the
    // clock.
    const int lowWater = m_bufferFrames * 3 / 4;
    bool fillDue = false;
    bool written = false; // the first channel is copied into out, the others added
    const auto entries = snapshot();
    for (const auto& e : *entries) {
        if (e->paused)
            continue;
        Channel& channel = *e->channel;
        // Repositioned since the last fill: what the buffer holds is from
        // before the move and is never heard; the next fill drops it.
        if (channel.seekGeneration() != e->seekGeneration.load() || e->resetPending.load()) {
            fillDue = true;
            continue;
        }
        if (!e->primed) {
            if (e->buffer.size() < m_primeFrames && !e->ended) {
                fillDue = true;
                continue;
            }
            e->primed = true;
        }
        // Volume and spectrum act here, on the audio as it leaves.
        auto process = [&](float* block, int n) { channel.processOutput(block, n, m_channels, m_rate, handOver); };
        const int got = written ? e->buffer.mixInto(out, frames, process) : e->buffer.readInto(out, frames, process);
        written = true;
        if (early && got > 0)
            noteQueued(*e, got, handOver);
        else
            noteQueued(*e);
        // A played-out channel leaves the device in the next fill.
        if (e->ended ? got < frames : e->buffer.size() <= lowWater)
            fillDue = true;
        // A playing channel whose buffer ran dry is stalled until data comes.
        int expected = got < frames && !e->ended ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STALLED;
        e->channel->playState.compare_exchange_strong(expected, got < frames && !e->ended ? BASS_ACTIVE_STALLED : BASS_ACTIVE_PLAYING);
    }
    if (!written)
        std::fill_n(out, static_cast<size_t>(frames) * static_cast<size_t>(m_channels), 0.0f);
    return fillDue;
}

bool PlayingSet::ready() const
{
    const auto entries = snapshot();
    for (const auto& e : *entries) {
        // Restarted and not refilled yet: not ready, also while its play
        // has still to take it out of its pause or end (the restart is told
        // before that).
        if (e->resetPending.load())
            return false;
        if (e->paused || e->ended)
            continue;
        if (e->channel->seekGeneration() != e->seekGeneration.load())
            return false;
        if (!e->primed && e->buffer.size() < m_primeFrames)
            return false;
    }
    return true;
}

bool PlayingSet::onlyOnePlaying(const Channel& channel) const
{
    const auto entries = snapshot();
    bool found = false;
    for (const auto& e : *entries) {
        if (e->channel.get() == &channel)
            found = true;
        else if (!e->paused && !e->ended)
            return false;
    }
    return found;
}

void PlayingSet::discard()
{
    const auto entries = snapshot();
    for (const auto& e : *entries) {
        e->primed = false;
        e->buffer.clear();
        e->channel->clearQueued();
        e->resetPending = true;
    }
}

} // namespace bassimpl

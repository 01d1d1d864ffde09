#pragma once

#include "core/Effect.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bassimpl {

// The effects of one channel, run in priority order: higher priority first,
// and in the order they were added among equal priorities. Effects are kept
// by an id the caller chooses (the effect's handle).
class EffectChain
{
public:
    void add(uint32_t id, int priority, std::shared_ptr<Effect> effect);
    bool remove(uint32_t id);
    std::shared_ptr<Effect> find(uint32_t id) const;
    bool empty() const;
    void clear();

    void process(float* interleaved, int frames, int channels, int rate);
    void reset();

private:
    struct Entry
    {
        uint32_t id;
        int priority;
        std::shared_ptr<Effect> effect;
    };

    mutable std::mutex m_mutex; // guards m_entries
    std::vector<Entry> m_entries;
};

} // namespace bassimpl

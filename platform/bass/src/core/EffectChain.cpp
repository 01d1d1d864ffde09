/*
 * Keeps effects in a vector sorted by falling priority and runs them over the same buffer in that
 * order. One mutex covers both changes to the list and a whole processing pass, so a removal waits
 * until the pass is over. find hands out shared ownership, so an effect outlives its removal while
 * a caller still holds it.
 */
#include "core/EffectChain.h"

#include <algorithm>

namespace bassimpl {

void EffectChain::add(uint32_t id, int priority, std::shared_ptr<Effect> effect)
{
    std::lock_guard lock(m_mutex);
    // After every entry of the same or a higher priority.
    auto at = std::find_if(m_entries.begin(), m_entries.end(),
                           [priority](const Entry& e) { return e.priority < priority; });
    // Adding priority 3 to 5, 3, 1 inserts before the 1; with nothing lower it goes to the end.
    m_entries.insert(at, Entry{id, priority, std::move(effect)});
}

bool EffectChain::remove(uint32_t id)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [id](const Entry& e) { return e.id == id; });
    if (it == m_entries.end())
        return false;
    m_entries.erase(it);
    return true;
}

std::shared_ptr<Effect> EffectChain::find(uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    for (const Entry& e : m_entries) {
        if (e.id == id)
            return e.effect;
    }
    return nullptr;
}

bool EffectChain::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
}

void EffectChain::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void EffectChain::process(float* interleaved, int frames, int channels, int rate)
{
    if (frames <= 0 || channels <= 0 || rate <= 0)
        return;
    // The mutex is not recursive: an effect that called back into this chain from process would
    // deadlock.
    std::lock_guard lock(m_mutex);
    for (Entry& e : m_entries)
        e.effect->process(interleaved, frames, channels, rate);
}

void EffectChain::reset()
{
    std::lock_guard lock(m_mutex);
    for (Entry& e : m_entries)
        e.effect->reset();
}

} // namespace bassimpl

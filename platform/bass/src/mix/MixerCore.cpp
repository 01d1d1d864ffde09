/*
 * Sums blocks from a list of inputs into one output and decides whether the mix goes on, has run
 * short or has ended. Changes to the list build a new copy and swap the pointer under a short
 * lock, while a pass works on the copy it took at its start; an input removed meanwhile is still
 * read to the end of that pass. Stall reports go out only when a state changes.
 */
#include "mix/MixerCore.h"

#include <algorithm>

namespace bassimpl {

MixerCore::MixerCore(int rate, int channels, bool nonStop)
    : m_rate(rate), m_channels(channels), m_nonStop(nonStop), m_inputs(std::make_shared<const InputList>())
{
}

void MixerCore::setStallHandler(StallHandler handler)
{
    std::lock_guard lock(m_pullMutex);
    m_handler = std::move(handler);
}

std::shared_ptr<const MixerCore::InputList> MixerCore::snapshot() const
{
    std::lock_guard lock(m_listMutex);
    return m_inputs;
}

bool MixerCore::add(std::shared_ptr<MixerInput> input)
{
    std::lock_guard lock(m_listMutex);
    for (const auto& existing : *m_inputs)
        if (existing->handle() == input->handle())
            return false;
    auto next = std::make_shared<InputList>(*m_inputs);
    next->push_back(std::move(input));
    m_inputs = std::move(next);
    return true;
}

bool MixerCore::remove(uint32_t handle)
{
    std::lock_guard lock(m_listMutex);
    auto next = std::make_shared<InputList>(*m_inputs);
    auto it = std::find_if(next->begin(), next->end(), [&](const auto& in) { return in->handle() == handle; });
    if (it == next->end())
        return false;
    next->erase(it);
    m_inputs = std::move(next);
    return true;
}

std::shared_ptr<MixerInput> MixerCore::find(uint32_t handle) const
{
    auto list = snapshot();
    for (const auto& in : *list)
        if (in->handle() == handle)
            return in;
    return nullptr;
}

std::vector<uint32_t> MixerCore::handles() const
{
    auto list = snapshot();
    std::vector<uint32_t> result;
    result.reserve(list->size());
    for (const auto& in : *list)
        result.push_back(in->handle());
    return result;
}

int64_t MixerCore::setFlags(uint32_t handle, uint32_t flags, uint32_t mask)
{
    auto input = find(handle);
    if (!input)
        return -1;
    auto& atom = input->flags();
    uint32_t old = atom.load(std::memory_order_acquire);
    uint32_t next = 0;
    // A failed exchange reloads old, so a change made by another thread is kept and the new value
    // is worked out again. Bits outside mask stay as they are; mask 0 just reads the flags.
    do {
        next = (old & ~mask) | (flags & mask);
    } while (!atom.compare_exchange_weak(old, next, std::memory_order_acq_rel));
    return next;
}

void MixerCore::stall(uint32_t handle, uint32_t data)
{
    // Runs with m_pullMutex held: a handler that pulls this core or replaces the handler would
    // lock the same mutex twice.
    if (m_handler)
        m_handler(handle, data);
}

int MixerCore::pull(float* out, int frames, MixerInput::MixTime at)
{
    if (frames <= 0)
        return 0;
    std::lock_guard lock(m_pullMutex);
    auto list = snapshot();
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(m_channels);
    if (m_scratch.size() < samples)
        m_scratch.resize(samples);

    // Several requests between two passes cost one clear. A request that arrives after this load
    // leaves the counts unequal, so the next pass handles it.
    uint64_t clears = m_clearRequests.load(std::memory_order_acquire);
    if (clears != m_clearsDone) {
        for (const auto& in : *list)
            in->clearBuffers();
        m_clearsDone = clears;
    }

    bool produced = false;
    bool allEnded = !list->empty();
    bool written = false; // the first input read goes straight into out
    int tail = 0;
    for (const auto& in : *list) {
        if (in->flags().load(std::memory_order_acquire) & kPaused) {
            in->skipDelay(frames);
            allEnded = false;
            continue;
        }
        // readBlock fills the whole block, with silence after its last frame, so later inputs can
        // be added onto the first one at any length.
        MixerInput::Block block = in->readBlock(written ? m_scratch.data() : out, frames, at);
        if (written) {
            const size_t used = static_cast<size_t>(block.frames) * static_cast<size_t>(m_channels);
            for (size_t i = 0; i < used; ++i)
                out[i] += m_scratch[i];
        }
        written = true;
        if (block.frames > 0)
            produced = true;
        if (block.ended)
            tail = std::max(tail, block.frames);
        else
            allEnded = false;

        // The return is reported before a new shortage because one block can hold both: 100 of 480
        // frames after a stall give data 1, then data 0.
        if (block.fromSource && in->stallReported()) {
            in->setStallReported(false);
            stall(in->handle(), 1);
        }
        if (block.stalled && !in->stallReported()) {
            in->setStallReported(true);
            stall(in->handle(), 0);
        }
    }

    if (!written)
        std::fill_n(out, samples, 0.0f);

    int result = frames;
    // If the last two inputs end with 100 and 240 frames, 240 is returned; the next pass finds
    // both ended with no frames and returns kPullEnded.
    if (!m_nonStop) {
        if (allEnded)
            result = tail > 0 ? tail : kPullEnded;
        else if (!produced)
            result = 0;
    }
    // An end is not a shortage unless the mix is non-stop, where silence follows it.
    bool dry = !produced && !(allEnded && !m_nonStop);
    if (dry != m_dry) {
        m_dry = dry;
        stall(0, dry ? 0 : 1);
    }
    return result;
}

} // namespace bassimpl

// The effect and tempo calls: effects of this folder on core channels, and
// the tempo stream.
#include "core/Channel.h"
#include "core/Effect.h"
#include "core/Errors.h"
#include "core/Registry.h"
#include "dsp/Effects.h"
#include "dsp/TempoStream.h"
#include "bass_fx.h"

#include <mutex>
#include <unordered_map>

using namespace bassimpl;

namespace {

// Which channel holds each effect handle.
class EffectOwners
{
public:
    // The single instance is made on first use and never deleted, which keeps the pointer held by
    // its free listener valid.
    static EffectOwners& get()
    {
        static EffectOwners* owners = new EffectOwners; // outlives every channel
        return *owners;
    }

    void add(HFX fx, const std::shared_ptr<Channel>& channel)
    {
        std::lock_guard lock(m_mutex);
        m_owners[fx] = channel;
    }

    void remove(HFX fx)
    {
        std::lock_guard lock(m_mutex);
        m_owners.erase(fx);
    }

    // The returned pointer keeps the channel alive while the caller works on it. An entry whose
    // channel has expired or been freed is erased here, so its handle reads as unknown even if the
    // listener has not dropped it.
    std::shared_ptr<Channel> find(HFX fx)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_owners.find(fx);
        if (it == m_owners.end())
            return nullptr;
        auto channel = it->second.lock();
        if (!channel || channel->isFreed()) {
            m_owners.erase(it);
            return nullptr;
        }
        return channel;
    }

private:
    EffectOwners()
    {
        Channel::addFreeListener([this](Channel& channel) { dropChannel(&channel); });
    }

    // One channel may hold several effects, so the whole map is walked; entries whose channel has
    // already expired go along with it.
    void dropChannel(const Channel* channel)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_owners.begin(); it != m_owners.end();) {
            auto owner = it->second.lock();
            if (!owner || owner.get() == channel)
                it = m_owners.erase(it);
            else
                ++it;
        }
    }

    std::mutex m_mutex; // guards m_owners
    // Weak, so that an effect left on a channel does not keep that channel alive.
    std::unordered_map<HFX, std::weak_ptr<Channel>> m_owners;
};

// Sets the handle error itself, so callers just return on null. The owners' lock is already
// released when the channel is searched.
std::shared_ptr<Effect> findEffect(HFX fx)
{
    auto channel = EffectOwners::get().find(fx);
    auto effect = channel ? channel->findEffect(fx) : nullptr;
    if (!effect)
        setError(BASS_ERROR_HANDLE);
    return effect;
}

} // namespace

BASS_API HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority)
{
    auto channel = findChannel(handle);
    if (!channel)
        return 0;
    auto effect = createEffect(type);
    if (!effect)
        return fail(BASS_ERROR_ILLTYPE, HFX(0));
    // The effect is moved into the channel, and only a handle the channel gave out is recorded
    // below. The channel is looked up before the type is checked, so a bad channel handle is
    // reported ahead of a bad type.
    HFX fx = channel->addEffect(std::move(effect), priority);
    if (!fx)
        return 0;
    EffectOwners::get().add(fx, channel);
    return ok(fx);
}

BASS_API BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx)
{
    auto channel = findChannel(handle);
    if (!channel)
        return FALSE;
    // The channel decides first: when it does not hold this effect, the owner entry stays, and the
    // handle goes on working for the channel that does.
    if (!channel->removeEffect(fx))
        return FALSE;
    EffectOwners::get().remove(fx);
    return ok(TRUE);
}

BASS_API BOOL BASS_FXSetParameters(HFX handle, const void* params)
{
    auto effect = findEffect(handle);
    if (!effect)
        return FALSE;
    // Null and values the effect refuses give the same error; an unknown handle has been reported
    // before either is looked at.
    if (!params || !effect->setParameters(params))
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    return ok(TRUE);
}

BASS_API BOOL BASS_FXGetParameters(HFX handle, void* params)
{
    auto effect = findEffect(handle);
    if (!effect)
        return FALSE;
    if (!params || !effect->getParameters(params))
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    return ok(TRUE);
}

BASS_API HSTREAM BASS_FX_TempoCreate(DWORD chan, DWORD flags)
{
    auto source = findChannel(chan);
    if (!source)
        return 0;
    // Only a decoding channel is accepted as the source.
    if (!source->isDecode())
        return fail(BASS_ERROR_DECODE, HSTREAM(0));
    auto stream = std::make_shared<TempoStream>(source, flags);
    DWORD handle = Registry::get().add(stream);
    // Without a handle the stream has no other owner here, and the local pointer releases it on
    // return.
    if (!handle)
        return fail(BASS_ERROR_MEM, HSTREAM(0));
    return ok(handle);
}

BASS_API DWORD BASS_FX_TempoGetSource(HSTREAM chan)
{
    auto channel = findChannel(chan);
    if (!channel)
        return 0;
    // Other kinds of channel have valid handles too; the cast turns them away with the handle
    // error.
    auto* tempo = dynamic_cast<TempoStream*>(channel.get());
    if (!tempo)
        return fail(BASS_ERROR_HANDLE, DWORD(0));
    return ok(tempo->source()->handle());
}

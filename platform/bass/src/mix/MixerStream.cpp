#include "mix/MixerStream.h"

#include "core/Config.h"
#include "core/Errors.h"
#include "bassmix.h"

#include <mutex>

namespace bassimpl {

namespace {

// An input of a mixer stream: the mixing state and the channel it pulls.
class ChannelInput : public MixerInput
{
public:
    ChannelInput(const std::shared_ptr<Channel>& channel, Format mixer, DWORD flags, int64_t delayFrames, int rampFrames,
                 int quality)
        : MixerInput(channel->handle(), [c = channel.get()](float* out, int frames) { return c->pull(out, frames); },
                     Format{channel->rate(), channel->channels()}, mixer, flags, delayFrames, rampFrames, quality),
          m_channel(channel)
    {
        watchRepositions([c = channel.get()] { return c->seekGeneration(); });
        watchSourcePosition([c = channel.get()] { return c->position(); });
    }

    const std::shared_ptr<Channel>& channel() const { return m_channel; }

private:
    void onEnded() override { m_channel->releaseHeldEnd(); }

    std::shared_ptr<Channel> m_channel;
};

// What a plugged-in channel keeps in its mixer slot.
struct MixerLink
{
    std::weak_ptr<MixerStream> mixer;
};

// Held while a channel is linked to or unlinked from a mixer, so that two
// adds of one channel cannot both succeed. Never held during a mixing pass.
std::mutex g_linkMutex; // guards the mixer slots of channels (check and set)

void onChannelFreed(Channel& channel)
{
    if (auto* mixer = dynamic_cast<MixerStream*>(&channel)) {
        for (DWORD handle : mixer->inputs()) {
            if (auto input = std::static_pointer_cast<ChannelInput>(mixer->core().find(handle)))
                mixer->removeInput(*input->channel());
        }
        return;
    }
    if (auto mixer = MixerStream::mixerOf(channel))
        mixer->removeInput(channel);
}

} // namespace

MixerStream::MixerStream(int rate, int channels, DWORD flags)
    : Channel(rate, channels, flags, BASS_CTYPE_STREAM_MIXER), m_core(rate, channels, (flags & BASS_MIXER_NONSTOP) != 0)
{
    static std::once_flag listenerOnce;
    std::call_once(listenerOnce, [] { Channel::addFreeListener(onChannelFreed); });
    m_core.setStallHandler([this](uint32_t handle, uint32_t data) { onStall(handle, data); });
}

std::shared_ptr<MixerStream> MixerStream::mixerOf(const Channel& channel)
{
    auto link = std::static_pointer_cast<MixerLink>(channel.mixerState());
    if (!link)
        return nullptr;
    auto mixer = link->mixer.lock();
    if (!mixer || mixer->isFreed())
        return nullptr;
    return mixer;
}

void MixerStream::updateActivity(Channel& input, DWORD flags)
{
    input.activityOverride.store((flags & BASS_MIXER_PAUSE) ? BASS_ACTIVE_PAUSED : -1);
}

bool MixerStream::addInput(const std::shared_ptr<Channel>& input, DWORD flags, QWORD startBytes, QWORD lengthBytes)
{
    if (input.get() == this)
        return fail(BASS_ERROR_ILLPARAM, false);
    if (!input->isDecode())
        return fail(BASS_ERROR_DECODE, false);
    const QWORD bytesPerFrame = static_cast<QWORD>(frameBytes());
    const int quality = static_cast<int>(Config::get().value(BASS_CONFIG_SRC));
    const int ramp = (flags & BASS_MIXER_NORAMPIN) ? 0 : m_core.rampFrames();
    auto entry = std::make_shared<ChannelInput>(input, MixerInput::Format{rate(), channels()}, flags,
                                                static_cast<int64_t>(startBytes / bytesPerFrame), ramp, quality);
    if (!entry->valid())
        return fail(BASS_ERROR_MEM, false);
    if (lengthBytes > 0)
        entry->setLength(static_cast<int64_t>(lengthBytes / bytesPerFrame));

    std::lock_guard lock(g_linkMutex);
    if (mixerOf(*input))
        return fail(BASS_ERROR_ALREADY, false);
    if (!m_core.add(entry))
        return fail(BASS_ERROR_ALREADY, false);
    auto link = std::make_shared<MixerLink>();
    link->mixer = std::static_pointer_cast<MixerStream>(shared_from_this());
    input->setMixerState(link);
    updateActivity(*input, flags);
    // The resampler gives out the channel's last frames after the channel
    // has ended: its END waits for them. Set only once plugged in, so that a
    // refused add leaves the channel as it was.
    if (entry->resamples())
        input->holdEndForMix(true);
    return true;
}

bool MixerStream::removeInput(Channel& input)
{
    std::lock_guard lock(g_linkMutex);
    bool removed = m_core.remove(input.handle());
    auto link = std::static_pointer_cast<MixerLink>(input.mixerState());
    if (link && link->mixer.lock().get() == this) {
        input.setMixerState(nullptr);
        input.activityOverride.store(-1);
    }
    if (removed) {
        // Unplugged before its resampler gave out the last frames: the end
        // the channel reached is told now (a freed channel tells nothing).
        input.holdEndForMix(false);
        if (!input.isFreed())
            input.releaseHeldEnd();
    }
    return removed;
}

std::vector<DWORD> MixerStream::inputs() const
{
    return m_core.handles();
}

int64_t MixerStream::inputFlags(Channel& input, DWORD flags, DWORD mask)
{
    int64_t result = m_core.setFlags(input.handle(), flags, mask);
    if (result < 0)
        return fail(BASS_ERROR_HANDLE, int64_t(-1));
    if (mask & BASS_MIXER_PAUSE)
        updateActivity(input, static_cast<DWORD>(result));
    return result;
}

int64_t MixerStream::inputHeardPosition(Channel& input)
{
    auto entry = m_core.find(input.handle());
    if (!entry)
        return fail(BASS_ERROR_HANDLE, int64_t(-1));
    const uint64_t pulled = input.position();
    const int64_t heard = entry->sourcePositionAt(heardPosition(), seekGeneration());
    if (heard < 0)
        return static_cast<int64_t>(pulled);
    return std::min<int64_t>(heard, static_cast<int64_t>(pulled));
}

int MixerStream::produce(float* out, int frames, bool& ended)
{
    // Called inside this mixer's pull: position() is where the block starts.
    int got = m_core.pull(out, frames, MixerInput::MixTime{position(), seekGeneration()});
    if (got == kPullEnded) {
        ended = true;
        return 0;
    }
    return got;
}

bool MixerStream::seekTo(uint64_t, bool)
{
    // Repositioning a mixer (position 0, a restart) drops what its inputs
    // hold in their conversion stages; the inputs keep their own positions.
    m_core.clearBuffers();
    return true;
}

void MixerStream::onStall(DWORD handle, DWORD data)
{
    if (handle == 0) {
        fireSyncs(BASS_SYNC_STALL, data);
        return;
    }
    if (auto input = std::static_pointer_cast<ChannelInput>(m_core.find(handle)))
        input->channel()->fireSyncs(BASS_SYNC_STALL, data);
}

} // namespace bassimpl

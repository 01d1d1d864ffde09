/*
 * Turns a subclass's produce() and seekTo() into a complete channel: pull() takes frames from the
 * source, runs the effects, and on decode channels applies the volume and feeds the spectrum. A
 * move is applied directly when the pull lock is free and queued for the next pull otherwise, and
 * the seek generation tells frames and held ends from before a move from those after it. Sync
 * procedures run either on the firing thread or through SyncThread, each inside a CallbackScope
 * except the FREE syncs. free() blocks new callbacks first, and CallbackGuard then picks the one
 * thread that runs finalize().
 */
#include "core/Channel.h"

#include "core/Errors.h"
#include "core/Registry.h"
#include "core/SyncThread.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

namespace {

// All last until the process ends (never destroyed): a host may exit while
// its threads still free channels, after the static destructors ran.
std::mutex& g_listenerMutex = *new std::mutex; // guards g_freeListeners, g_repositionListeners
// Listeners are added and never removed, so whatever one captures must stay valid for as long as
// channels can be freed or moved.
std::vector<std::function<void(Channel&)>>& g_freeListeners = *new std::vector<std::function<void(Channel&)>>;
std::vector<std::function<void(Channel&)>>& g_repositionListeners = *new std::vector<std::function<void(Channel&)>>;

} // namespace

Channel::Channel(int rate, int channels, DWORD flags, DWORD ctype)
    : m_rate(rate), m_channels(channels), m_flags(flags), m_ctype(ctype)
{
}

// Releases the members only. onFinalize() and the FREE syncs are reached through free(), not from
// here.
Channel::~Channel() = default;

// Bits outside the changeable set are ignored without an error, so the decode flag keeps its
// constructed value and isDecode() never changes during a channel's life. A mask of 0 just reads
// the flags.
DWORD Channel::changeFlags(DWORD flags, DWORD mask)
{
    const DWORD changeable = BASS_STREAM_AUTOFREE;
    mask &= changeable;
    DWORD current = m_flags.load();
    // A failed exchange reloads current, so the retry merges into the newest flags and a
    // concurrent change is not lost.
    while (!m_flags.compare_exchange_weak(current, (current & ~mask) | (flags & mask))) {
    }
    return m_flags.load();
}

// ---- pull ------------------------------------------------------------------

int Channel::pull(float* out, int frames, uint64_t* generation)
{
    if (m_callbacks.freed())
        return kPullEnded;
    // An empty request returns before the lock is taken, so it neither applies a queued move nor
    // changes the stalled state.
    if (frames <= 0)
        return m_ended.load() ? kPullEnded : 0;

    int delivered = 0;
    bool endedNow = false;
    bool slideFinished = false;
    uint64_t madeAt = 0; // the seek generation the frames come from
    {
        m_pullLock.lock();
        struct Release
        {
            CountedLock& lock;
            ~Release() { lock.unlock(); }
        } release{m_pullLock};
        // Declared after the Release object and so destroyed before it: m_pulling is cleared while
        // the lock is still held. setPosition() relies on this to read a set flag, seen under the
        // lock, as a call from inside the pull.
        struct Pulling
        {
            std::atomic<bool>& flag;
            Pulling(std::atomic<bool>& f) : flag(f) { flag.store(true); }
            ~Pulling() { flag.store(false); }
        } pulling{m_pulling};

        madeAt = applyPendingSeek();
        if (generation)
            *generation = madeAt;
        // Checked again because free() may have run while this thread waited for the lock.
        if (m_callbacks.freed())
            return kPullEnded;
        // A queued move has already cleared m_ended in applyPendingSeek(), so a channel still
        // ended here was not moved itself.
        if (m_ended.load()) {
            if (!resumesAfterEnd())
                return kPullEnded;
            m_ended.store(false);
        }

        uint64_t position = m_position.load();
        int64_t end = m_end.load();
        int want = frames;
        bool limited = false;
        // Trims the request to the end set by setEnd(); a negative end means no limit. With the
        // end at 1000, position 900 and 256 frames asked, want becomes 100. At position 1000 or
        // later want is 0 and produce() is skipped. An exact fit also counts as limited, so the
        // end is noticed in the pull that reaches it.
        if (end >= 0) {
            if (position >= static_cast<uint64_t>(end)) {
                want = 0;
                limited = true;
            } else if (static_cast<uint64_t>(end) - position <= static_cast<uint64_t>(want)) {
                want = static_cast<int>(static_cast<uint64_t>(end) - position);
                limited = true;
            }
        }
        bool ended = false;
        if (want > 0)
            delivered = produce(out, want, ended);
        // A negative count from produce() is taken as an end with no frames.
        if (delivered < 0) {
            delivered = 0;
            ended = true;
        }
        // Reaching the limit ends the channel even if the source has more. If produce() gave only
        // 60 of the 100 frames above, 960 is short of 1000 and the pull counts as a stall.
        if (limited && position + static_cast<uint64_t>(delivered) >= static_cast<uint64_t>(end))
            ended = true;

        if (delivered > 0)
            m_effects.process(out, delivered, m_channels, m_rate);
        // A played channel gets its volume and spectrum at the output.
        if (isDecode()) {
            slideFinished = m_volume.apply(out, delivered, m_channels, m_rate);
            if (delivered > 0)
                feedSpectrum(out, delivered, m_channels);
        }
        m_position.fetch_add(static_cast<uint64_t>(delivered));
        m_stalled.store(!ended && delivered < frames);
        if (ended) {
            m_ended.store(true);
            endedNow = true;
        }
    }
    // Syncs fire after the pull lock is released, so a MIXTIME procedure that calls setPosition()
    // is not treated as being inside this pull.
    if (slideFinished)
        fireSyncs(BASS_SYNC_SLIDE, 0);
    if (endedNow) {
        // A held end is stored with its generation plus one, because 0 means none: an end in
        // generation 4 is stored as 5.
        if (m_holdEnd.load())
            m_heldEnd.store(madeAt + 1);
        else
            fireSyncs(BASS_SYNC_END, 0);
    }
    if (delivered == 0 && endedNow)
        return kPullEnded;
    return delivered;
}

// The caller must hold m_pullLock. Only the latest queued move is kept: after moves to 100 and
// then 500, the source goes straight to 500.
uint64_t Channel::applyPendingSeek()
{
    uint64_t frame;
    bool inexact;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        generation = m_seekGeneration.load();
        if (!m_pendingSeek)
            return generation;
        m_pendingSeek = false;
        frame = m_pendingFrame;
        inexact = m_pendingInexact;
    }
    // seekTo() runs without m_seekMutex, so position() and setPosition() need not wait for a slow
    // source. A move queued meanwhile stays pending for the next pull and has a later generation
    // than the one returned here.
    if (seekTo(frame, inexact))
        m_position.store(frame);
    // setPosition() cleared this when it queued the move, but the pull running at that time may
    // have set it again afterwards.
    m_ended.store(false);
    m_stalled.store(false);
    return generation;
}

// ---- positions -------------------------------------------------------------

bool Channel::canSeekTo(uint64_t frame) const
{
    // The length itself is a valid target, one frame past the last. An unknown length (-1) lets
    // every position through, leaving the refusal to seekTo().
    int64_t length = lengthFrames();
    if (length >= 0 && frame > static_cast<uint64_t>(length)) {
        setError(BASS_ERROR_POSITION);
        return false;
    }
    return true;
}

bool Channel::setPosition(uint64_t frame, bool inexact)
{
    if (!canSeekTo(frame))
        return false;
    // What a device still holds is from before the move: it is dropped.
    // The generation moves under m_seekMutex, with the seek queued or
    // applied, so a pull tells exactly which side of the move its frames
    // are on (see pull).
    clearQueued();
    // The attempt also fails while another thread holds the lock through lockChannel(); the move
    // is then queued just as during a pull.
    if (m_pullLock.tryLock()) {
        // The lock is counted, so the thread that owns it gets in again. The flag tells that case
        // from an idle channel, where seeking at once cannot disturb a running produce().
        if (m_pulling.load()) {
            // Called from inside this channel's own pull.
            m_pullLock.unlock();
            std::lock_guard<std::mutex> lock(m_seekMutex);
            m_seekGeneration.fetch_add(1);
            m_pendingSeek = true;
            m_pendingFrame = frame;
            m_pendingInexact = inexact;
            m_ended.store(false);
            notifyRepositioned();
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(m_seekMutex);
            m_seekGeneration.fetch_add(1);
            // Drops an older queued move, which the next pull would otherwise apply on top of this
            // newer one.
            m_pendingSeek = false;
        }
        bool done = seekTo(frame, inexact);
        if (done) {
            m_position.store(frame);
            m_ended.store(false);
            m_stalled.store(false);
        }
        m_pullLock.unlock();
        // Listeners run after the pull lock is released, so a device thread that refills in
        // response can pull.
        if (done)
            notifyRepositioned();
        return done;
    }
    // A pull is running (perhaps the one this call comes from): the next
    // pull goes there first.
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        m_seekGeneration.fetch_add(1);
        m_pendingSeek = true;
        m_pendingFrame = frame;
        m_pendingInexact = inexact;
        m_ended.store(false);
    }
    notifyRepositioned();
    return true;
}

void Channel::notifyRepositioned()
{
    if (isDecode())
        return;
    // The list is copied so that listeners run without g_listenerMutex held and may themselves
    // register another one.
    std::vector<std::function<void(Channel&)>> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenerMutex);
        listeners = g_repositionListeners;
    }
    for (auto& listener : listeners)
        listener(*this);
}


uint64_t Channel::position() const
{
    std::lock_guard<std::mutex> lock(m_seekMutex);
    // The queued target wins, because m_position still belongs to the pull that runs before the
    // move is applied.
    if (m_pendingSeek)
        return m_pendingFrame;
    return m_position.load();
}

// With 48000 frames pulled, 4800 queued and 960 held, the result is 42240, and 43200 once
// m_heldUntil has passed. The two values are read under different mutexes, so a move may fall
// between them; limiting the subtraction to pulled gives 0 instead of wrapping around.
uint64_t Channel::heardPosition() const
{
    const uint64_t pulled = position();
    if (isDecode())
        return pulled;
    uint64_t queued;
    {
        std::lock_guard<std::mutex> lock(m_queuedMutex);
        queued = m_queued;
        if (m_held > 0 && std::chrono::steady_clock::now() < m_heldUntil)
            queued += m_held;
    }
    return pulled - std::min(pulled, queued);
}

// Leaves the held frames alone, so those handed over ahead of time keep counting until
// m_heldUntil.
void Channel::setQueued(uint64_t frames)
{
    std::lock_guard<std::mutex> lock(m_queuedMutex);
    m_queued = frames;
}

// If 480 frames are still held until 10 ms and 480 more come with 20 ms, all 960 are held until 20
// ms.
void Channel::setQueued(uint64_t frames, uint64_t held, std::chrono::steady_clock::time_point until)
{
    std::lock_guard<std::mutex> lock(m_queuedMutex);
    m_queued = frames;
    // Frames still held from an earlier hand-over stay held until the later
    // time (a writer far behind the clock); what counts as heard never runs
    // ahead of it.
    if (m_held > 0 && std::chrono::steady_clock::now() < m_heldUntil)
        held += m_held;
    m_held = held;
    m_heldUntil = std::max(m_heldUntil, until);
}

void Channel::clearQueued()
{
    std::lock_guard<std::mutex> lock(m_queuedMutex);
    m_queued = 0;
    m_held = 0;
}

// Takes effect at the next pull. A frame at or before the current position ends the channel there
// without delivering anything.
void Channel::setEnd(uint64_t frame)
{
    m_end.store(static_cast<int64_t>(frame));
}

// ---- information -----------------------------------------------------------

void Channel::fillInfo(BASS_CHANNELINFO& info) const
{
    // Fields not set below read as zero.
    info = BASS_CHANNELINFO{};
    info.freq = static_cast<DWORD>(m_rate);
    info.chans = static_cast<DWORD>(m_channels);
    info.flags = flags();
    info.ctype = m_ctype;
}

DWORD Channel::activity() const
{
    // The override outranks everything, then a played channel reports its device's state. Only a
    // decode channel derives its activity from its pulls, where ended outranks stalled.
    int override = activityOverride.load();
    if (override >= 0)
        return static_cast<DWORD>(override);
    if (!isDecode())
        return static_cast<DWORD>(playState.load());
    if (m_ended.load())
        return BASS_ACTIVE_STOPPED;
    if (m_stalled.load())
        return BASS_ACTIVE_STALLED;
    return BASS_ACTIVE_PLAYING;
}

// ---- attributes ------------------------------------------------------------

bool Channel::getAttribute(DWORD attrib, float& value)
{
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        value = m_volume.volume();
        return true;
    case BASS_ATTRIB_PAN:
        value = m_pan.load();
        return true;
    case BASS_ATTRIB_FREQ:
        value = static_cast<float>(m_rate);
        return true;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return false;
    }
}

bool Channel::setAttribute(DWORD attrib, float value)
{
    // NaN would pass through std::clamp unchanged, so it is refused before any value is stored.
    if (!std::isfinite(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return false;
    }
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        m_volume.set(value);
        return true;
    case BASS_ATTRIB_PAN:
        m_pan.store(std::clamp(value, -1.0f, 1.0f));
        return true;
    case BASS_ATTRIB_FREQ:
        // Channels play at their own rate; a mixer or device resamples.
        return true;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return false;
    }
}

bool Channel::slideAttribute(DWORD attrib, float value, DWORD ms)
{
    bool log = (attrib & BASS_SLIDE_LOG) != 0;
    // The log bit arrives combined with the attribute number and must be removed before the
    // comparison.
    attrib &= ~static_cast<DWORD>(BASS_SLIDE_LOG);
    if (attrib != BASS_ATTRIB_VOL) {
        setError(BASS_ERROR_ILLTYPE);
        return false;
    }
    if (!std::isfinite(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return false;
    }
    if (ms == 0)
        return setAttribute(attrib, value);
    m_volume.slideTo(value, ms / 1000.0, log);
    // A slide normally advances with the frames processed. The sync thread watches it too, so that
    // it still finishes when nothing pulls. shared_from_this() requires the channel to be owned by
    // a shared_ptr.
    SyncThread::get().watchSlide(shared_from_this());
    return true;
}

bool Channel::isSliding(DWORD attrib) const
{
    attrib &= ~static_cast<DWORD>(BASS_SLIDE_LOG);
    return attrib == BASS_ATTRIB_VOL && m_volume.sliding();
}

bool Channel::tickSlide()
{
    bool active = false;
    // The return value says that the slide has just ended, while active says whether the sync
    // thread must keep watching.
    if (m_volume.tick(active))
        fireSyncs(BASS_SYNC_SLIDE, 0);
    return active;
}

// ---- syncs -------------------------------------------------------------------

HSYNC Channel::addSync(DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    return m_syncs.add(type, param, proc, user);
}

bool Channel::removeSync(HSYNC handle)
{
    return m_syncs.remove(handle);
}

void Channel::releaseHeldEnd()
{
    // The exchange lets just one of several callers see the held end. An end held in generation 3
    // is stored as 4; after one move the generation is 4, no longer 3, and the END syncs are
    // dropped.
    const uint64_t held = m_heldEnd.exchange(0);
    if (held != 0 && held - 1 == m_seekGeneration.load())
        fireSyncs(BASS_SYNC_END, 0);
}

void Channel::fireSyncs(DWORD type, DWORD data)
{
    // Works on its own list, so a procedure may add or remove syncs while the loop runs.
    const std::vector<SyncList::Sync> hits = m_syncs.due(type);
    if (hits.empty())
        return;
    const DWORD channel = m_handle;
    std::shared_ptr<Channel> self;
    for (const auto& sync : hits) {
        if (sync.mixtime) {
            // Entered anew for each procedure: if one of them frees the channel, the remaining
            // ones are skipped. Leaving the scope may then run finalize() on this thread.
            CallbackScope scope(*this);
            if (scope)
                sync.proc(sync.handle, channel, data, sync.user);
            continue;
        }
        if (!self)
            self = shared_from_this();
        // The captured pointer keeps the channel alive until the task runs. The scope is entered
        // there and not here, so a channel freed in between makes no call.
        SyncThread::get().post([self, sync, channel, data] {
            CallbackScope scope(*self);
            if (scope)
                sync.proc(sync.handle, channel, data, sync.user);
        });
    }
}

// Uses no CallbackScope, since enter() already fails on a freed channel. The posted task captures
// only copies, so the channel may be gone by the time it runs.
void Channel::runFreeSyncs()
{
    const std::vector<SyncList::Sync> hits = m_syncs.clear(BASS_SYNC_FREE);
    const DWORD channel = m_handle;
    for (const auto& sync : hits) {
        if (sync.mixtime)
            sync.proc(sync.handle, channel, 0, sync.user);
        else
            SyncThread::get().post([sync, channel] { sync.proc(sync.handle, channel, 0, sync.user); });
    }
}

// ---- effects -----------------------------------------------------------------

HFX Channel::addEffect(std::shared_ptr<Effect> effect, int priority)
{
    // The handle is obtained first, so a failure leaves the effect chain unchanged.
    HFX handle = Registry::newHandle();
    if (!handle) {
        setError(BASS_ERROR_MEM);
        return 0;
    }
    m_effects.add(handle, priority, std::move(effect));
    return handle;
}

bool Channel::removeEffect(HFX fx)
{
    if (m_effects.remove(fx))
        return true;
    setError(BASS_ERROR_HANDLE);
    return false;
}

std::shared_ptr<Effect> Channel::findEffect(HFX fx) const
{
    return m_effects.find(fx);
}

// ---- output of a played channel ------------------------------------------------

void Channel::processOutput(float* out, int frames, int channels, int rate, std::chrono::steady_clock::time_point handOver)
{
    if (frames <= 0)
        return;
    if (m_volume.apply(out, frames, channels, rate)) {
        // The whole fireSyncs() call is posted, so even MIXTIME procedures run on the sync thread
        // and not on the device's writer thread.
        SyncThread::get().postAt(handOver, [self = shared_from_this()] { self->fireSyncs(BASS_SYNC_SLIDE, 0); });
    }
    feedSpectrum(out, frames, channels);
}

// ---- spectrum ------------------------------------------------------------------

void Channel::feedSpectrum(const float* out, int frames, int channels)
{
    std::shared_ptr<SpectrumTap> tap;
    {
        std::lock_guard<std::mutex> lock(m_spectrumMutex);
        if (!m_spectrum) {
            m_recent.feed(out, frames, channels);
            return;
        }
        // The tap is fed from a local pointer after the mutex is released, so a long feed does not
        // hold up spectrum() as it looks up the tap. Once a tap exists, m_recent is no longer
        // updated.
        tap = m_spectrum;
    }
    tap->feed(out, frames, channels);
}

bool Channel::spectrum(float* out, bool removeDc, SpectrumTapFactory makeTap)
{
    std::shared_ptr<SpectrumTap> tap;
    {
        std::lock_guard<std::mutex> lock(m_spectrumMutex);
        if (!m_spectrum && makeTap) {
            // Made and primed under the mutex: simultaneous first requests share one tap, and
            // feedSpectrum() cannot add newer frames before the older ones are in. If the factory
            // returns null, the next request tries again.
            m_spectrum = makeTap();
            // The first answer is of what was heard already, not silence.
            if (m_spectrum) {
                const auto heard = m_recent.oldestFirst();
                m_spectrum->feed(heard.data(), RecentFrames::kSize, 1);
            }
        }
        tap = m_spectrum;
    }
    if (!tap) {
        setError(BASS_ERROR_NOTAVAIL);
        return false;
    }
    tap->magnitudes(out, removeDc);
    return true;
}

// ---- callbacks and lifetime -----------------------------------------------------

Channel::CallbackScope::CallbackScope(Channel& channel)
    : m_channel(channel), m_entered(channel.m_callbacks.enter())
{
}

// When free() was called inside a callback, finishFree() declined to finalize and the last scope
// to close does it here. The channel must therefore outlive its scopes.
Channel::CallbackScope::~CallbackScope()
{
    if (m_entered && m_channel.m_callbacks.leave())
        m_channel.finalize();
}

void Channel::addFreeListener(std::function<void(Channel&)> listener)
{
    std::lock_guard<std::mutex> lock(g_listenerMutex);
    g_freeListeners.push_back(std::move(listener));
}

void Channel::addRepositionListener(std::function<void(Channel&)> listener)
{
    std::lock_guard<std::mutex> lock(g_listenerMutex);
    g_repositionListeners.push_back(std::move(listener));
}

// A second call returns at once, without waiting for the first. beginFree() comes before the
// listeners so that no new callback can start while mixers and devices let go of the channel, and
// the wait for running callbacks comes last.
void Channel::free()
{
    if (!m_callbacks.beginFree())
        return;
    std::vector<std::function<void(Channel&)>> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenerMutex);
        listeners = g_freeListeners;
    }
    for (auto& listener : listeners)
        listener(*this);
    if (m_callbacks.finishFree())
        finalize();
}

// CallbackGuard lets this run once. onFinalize() goes first, so the FREE syncs come after the
// close procedures it calls.
void Channel::finalize()
{
    onFinalize();
    runFreeSyncs();
}

// The returned pointer keeps the state alive even if setMixerState() replaces it meanwhile.
std::shared_ptr<void> Channel::mixerState() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_mixerState;
}

void Channel::setMixerState(std::shared_ptr<void> state)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // The previous state may be destroyed here with m_stateMutex held, so its destructor must not
    // call mixerState() or setMixerState() on this channel.
    m_mixerState = std::move(state);
}

} // namespace bassimpl

#include "Channel.h"

#include "Errors.h"
#include "Registry.h"
#include "SpectrumTap.h"
#include "SyncThread.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

namespace {

// A slide that has not been advanced by processed audio for this long is
// advanced by the clock instead (paused, ended, stopped output).
constexpr double kSlideIdleSeconds = 0.25;
constexpr double kSlideFloorDb = -100.0;

std::mutex g_listenerMutex; // guards g_freeListeners
std::vector<std::function<void(Channel&)>> g_freeListeners;

} // namespace

Channel::Channel(int rate, int channels, DWORD flags, DWORD ctype)
    : m_rate(rate), m_channels(channels), m_flags(flags), m_ctype(ctype)
{
}

Channel::~Channel() = default;

DWORD Channel::changeFlags(DWORD flags, DWORD mask)
{
    const DWORD changeable = BASS_STREAM_AUTOFREE;
    mask &= changeable;
    DWORD current = m_flags.load();
    while (!m_flags.compare_exchange_weak(current, (current & ~mask) | (flags & mask))) {
    }
    return m_flags.load();
}

// ---- pull ------------------------------------------------------------------

int Channel::pull(float* out, int frames)
{
    if (m_freed.load())
        return kPullEnded;
    if (frames <= 0)
        return m_ended.load() ? kPullEnded : 0;

    int delivered = 0;
    bool endedNow = false;
    bool slideFinished = false;
    {
        m_pullLock.lock();
        struct Release
        {
            CountedLock& lock;
            ~Release() { lock.unlock(); }
        } release{m_pullLock};
        struct Pulling
        {
            std::atomic<bool>& flag;
            Pulling(std::atomic<bool>& f) : flag(f) { flag.store(true); }
            ~Pulling() { flag.store(false); }
        } pulling{m_pulling};

        applyPendingSeek();
        if (m_freed.load())
            return kPullEnded;
        if (m_ended.load())
            return kPullEnded;

        uint64_t position = m_position.load();
        int64_t end = m_end.load();
        int want = frames;
        bool limited = false;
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
        if (delivered < 0) {
            delivered = 0;
            ended = true;
        }
        if (limited && position + static_cast<uint64_t>(delivered) >= static_cast<uint64_t>(end))
            ended = true;

        if (delivered > 0) {
            m_effects.process(out, delivered, m_channels, m_rate);
            applyVolume(out, delivered);
            std::shared_ptr<SpectrumTap> tap;
            {
                std::lock_guard<std::mutex> lock(m_spectrumMutex);
                tap = m_spectrum;
            }
            if (tap)
                tap->feed(out, delivered, m_channels);
        }
        {
            std::lock_guard<std::mutex> lock(m_attrMutex);
            if (m_slide.active) {
                advanceSlide(static_cast<double>(delivered) / m_rate, slideFinished);
                m_slide.lastAdvance = std::chrono::steady_clock::now();
            }
        }
        m_position.fetch_add(static_cast<uint64_t>(delivered));
        m_stalled.store(!ended && delivered < frames);
        if (ended) {
            m_ended.store(true);
            endedNow = true;
        }
    }
    if (slideFinished)
        fireSyncs(BASS_SYNC_SLIDE, 0);
    if (endedNow)
        fireSyncs(BASS_SYNC_END, 0);
    if (delivered == 0 && endedNow)
        return kPullEnded;
    return delivered;
}

void Channel::applyPendingSeek()
{
    uint64_t frame;
    bool inexact;
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        if (!m_pendingSeek)
            return;
        m_pendingSeek = false;
        frame = m_pendingFrame;
        inexact = m_pendingInexact;
    }
    if (seekTo(frame, inexact))
        m_position.store(frame);
    m_ended.store(false);
    m_stalled.store(false);
}

// ---- positions -------------------------------------------------------------

bool Channel::canSeekTo(uint64_t frame) const
{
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
    m_seekGeneration.fetch_add(1);
    if (m_pullLock.tryLock()) {
        if (m_pulling.load()) {
            // Called from inside this channel's own pull.
            m_pullLock.unlock();
            std::lock_guard<std::mutex> lock(m_seekMutex);
            m_pendingSeek = true;
            m_pendingFrame = frame;
            m_pendingInexact = inexact;
            m_ended.store(false);
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(m_seekMutex);
            m_pendingSeek = false;
        }
        bool done = seekTo(frame, inexact);
        if (done) {
            m_position.store(frame);
            m_ended.store(false);
            m_stalled.store(false);
        }
        m_pullLock.unlock();
        return done;
    }
    // A pull is running (perhaps the one this call comes from): the next
    // pull goes there first.
    std::lock_guard<std::mutex> lock(m_seekMutex);
    m_pendingSeek = true;
    m_pendingFrame = frame;
    m_pendingInexact = inexact;
    m_ended.store(false);
    return true;
}

uint64_t Channel::position() const
{
    std::lock_guard<std::mutex> lock(m_seekMutex);
    if (m_pendingSeek)
        return m_pendingFrame;
    return m_position.load();
}

void Channel::setEnd(uint64_t frame)
{
    m_end.store(static_cast<int64_t>(frame));
}

// ---- information -----------------------------------------------------------

void Channel::fillInfo(BASS_CHANNELINFO& info) const
{
    info = BASS_CHANNELINFO{};
    info.freq = static_cast<DWORD>(m_rate);
    info.chans = static_cast<DWORD>(m_channels);
    info.flags = flags();
    info.ctype = m_ctype;
}

DWORD Channel::activity() const
{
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
    std::lock_guard<std::mutex> lock(m_attrMutex);
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        value = m_volume;
        return true;
    case BASS_ATTRIB_PAN:
        value = m_pan;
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
    if (!std::isfinite(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_attrMutex);
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        m_slide.active = false;
        m_volume = std::max(0.0f, value);
        return true;
    case BASS_ATTRIB_PAN:
        m_pan = std::clamp(value, -1.0f, 1.0f);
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
    {
        std::lock_guard<std::mutex> lock(m_attrMutex);
        m_slide.active = true;
        m_slide.log = log;
        m_slide.from = m_volume;
        m_slide.to = std::max(0.0f, value);
        m_slide.duration = ms / 1000.0;
        m_slide.elapsed = 0;
        m_slide.lastAdvance = std::chrono::steady_clock::now();
    }
    SyncThread::get().watchSlide(shared_from_this());
    return true;
}

bool Channel::isSliding(DWORD attrib) const
{
    attrib &= ~static_cast<DWORD>(BASS_SLIDE_LOG);
    std::lock_guard<std::mutex> lock(m_attrMutex);
    return attrib == BASS_ATTRIB_VOL && m_slide.active;
}

float Channel::slideValue(const Slide& slide) const
{
    double t = slide.duration > 0 ? std::min(1.0, slide.elapsed / slide.duration) : 1.0;
    if (t >= 1.0)
        return slide.to;
    if (!slide.log)
        return static_cast<float>(slide.from + (slide.to - slide.from) * t);
    auto toDb = [](double v) { return v > 0 ? std::max(kSlideFloorDb, 20.0 * std::log10(v)) : kSlideFloorDb; };
    double db = toDb(slide.from) + (toDb(slide.to) - toDb(slide.from)) * t;
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

void Channel::advanceSlide(double seconds, bool& finished)
{
    m_slide.elapsed += seconds;
    if (m_slide.elapsed >= m_slide.duration) {
        m_slide.active = false;
        m_volume = m_slide.to;
        finished = true;
    } else {
        m_volume = slideValue(m_slide);
    }
}

bool Channel::tickSlide()
{
    bool finished = false;
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_attrMutex);
        if (!m_slide.active)
            return false;
        auto now = std::chrono::steady_clock::now();
        double idle = std::chrono::duration<double>(now - m_slide.lastAdvance).count();
        if (idle >= kSlideIdleSeconds) {
            advanceSlide(idle, finished);
            m_slide.lastAdvance = now;
        }
        active = m_slide.active;
    }
    if (finished)
        fireSyncs(BASS_SYNC_SLIDE, 0);
    return active;
}

void Channel::applyVolume(float* out, int frames)
{
    float from, to;
    {
        std::lock_guard<std::mutex> lock(m_attrMutex);
        from = m_volume;
        if (m_slide.active) {
            Slide ahead = m_slide;
            ahead.elapsed += static_cast<double>(frames) / m_rate;
            to = slideValue(ahead);
        } else {
            to = from;
        }
    }
    if (from == 1.0f && to == 1.0f)
        return;
    const int n = frames * m_channels;
    if (from == to) {
        for (int i = 0; i < n; ++i)
            out[i] *= from;
        return;
    }
    const float step = (to - from) / frames;
    for (int f = 0; f < frames; ++f) {
        const float gain = from + step * f;
        for (int c = 0; c < m_channels; ++c)
            out[f * m_channels + c] *= gain;
    }
}

// ---- syncs -------------------------------------------------------------------

HSYNC Channel::addSync(DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    HSYNC handle = Registry::newHandle();
    if (!handle) {
        setError(BASS_ERROR_MEM);
        return 0;
    }
    Sync sync;
    sync.handle = handle;
    sync.mixtime = (type & BASS_SYNC_MIXTIME) != 0;
    sync.onetime = (type & BASS_SYNC_ONETIME) != 0;
    sync.type = type & ~static_cast<DWORD>(BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME);
    sync.param = param;
    sync.proc = proc;
    sync.user = user;
    std::lock_guard<std::mutex> lock(m_syncMutex);
    m_syncs.push_back(sync);
    return handle;
}

bool Channel::removeSync(HSYNC handle)
{
    std::lock_guard<std::mutex> lock(m_syncMutex);
    auto it = std::find_if(m_syncs.begin(), m_syncs.end(), [&](const Sync& s) { return s.handle == handle; });
    if (it == m_syncs.end()) {
        setError(BASS_ERROR_HANDLE);
        return false;
    }
    m_syncs.erase(it);
    return true;
}

void Channel::fireSyncs(DWORD type, DWORD data)
{
    std::vector<Sync> hits;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        for (auto it = m_syncs.begin(); it != m_syncs.end();) {
            if (it->type == type) {
                hits.push_back(*it);
                if (it->onetime) {
                    it = m_syncs.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    if (hits.empty())
        return;
    const DWORD channel = m_handle;
    std::shared_ptr<Channel> self;
    for (const auto& sync : hits) {
        if (sync.mixtime) {
            CallbackScope scope(*this);
            if (scope)
                sync.proc(sync.handle, channel, data, sync.user);
            continue;
        }
        if (!self)
            self = shared_from_this();
        SyncThread::get().post([self, sync, channel, data] {
            CallbackScope scope(*self);
            if (scope)
                sync.proc(sync.handle, channel, data, sync.user);
        });
    }
}

void Channel::runFreeSyncs()
{
    std::vector<Sync> hits;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        for (const auto& sync : m_syncs)
            if (sync.type == BASS_SYNC_FREE)
                hits.push_back(sync);
        m_syncs.clear();
    }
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

// ---- spectrum ------------------------------------------------------------------

bool Channel::spectrum(float* out, bool removeDc)
{
    std::shared_ptr<SpectrumTap> tap;
    {
        std::lock_guard<std::mutex> lock(m_spectrumMutex);
        if (!m_spectrum)
            m_spectrum = SpectrumTap::create();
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

Channel::CallbackScope::CallbackScope(Channel& channel) : m_channel(channel)
{
    std::lock_guard<std::mutex> lock(channel.m_callbackMutex);
    m_entered = !channel.m_freed.load();
    if (m_entered)
        channel.m_callbackThreads.push_back(std::this_thread::get_id());
}

Channel::CallbackScope::~CallbackScope()
{
    if (m_entered)
        m_channel.leaveCallback();
}

void Channel::leaveCallback()
{
    bool finalizeNow = false;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        auto it = std::find(m_callbackThreads.begin(), m_callbackThreads.end(), std::this_thread::get_id());
        if (it != m_callbackThreads.end())
            m_callbackThreads.erase(it);
        if (m_freed.load() && m_callbackThreads.empty() && !m_finalized && !m_freeWaiting) {
            m_finalized = true;
            finalizeNow = true;
        }
    }
    m_callbackDone.notify_all();
    if (finalizeNow)
        finalize();
}

void Channel::addFreeListener(std::function<void(Channel&)> listener)
{
    std::lock_guard<std::mutex> lock(g_listenerMutex);
    g_freeListeners.push_back(std::move(listener));
}

void Channel::free()
{
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        if (m_freed.load())
            return;
        m_freed.store(true);
        // The free finishes here, unless it comes from inside a callback.
        m_freeWaiting = true;
    }
    std::vector<std::function<void(Channel&)>> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenerMutex);
        listeners = g_freeListeners;
    }
    for (auto& listener : listeners)
        listener(*this);

    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_callbackMutex);
    m_callbackDone.wait(lock, [&] {
        return std::all_of(m_callbackThreads.begin(), m_callbackThreads.end(),
                           [&](const std::thread::id& id) { return id == me; });
    });
    m_freeWaiting = false;
    // Called from inside a callback of this channel: the last callback to
    // return finishes the free.
    if (!m_callbackThreads.empty() || m_finalized)
        return;
    m_finalized = true;
    lock.unlock();
    finalize();
}

void Channel::finalize()
{
    onFinalize();
    runFreeSyncs();
}

std::shared_ptr<void> Channel::deviceState() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_deviceState;
}

void Channel::setDeviceState(std::shared_ptr<void> state)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_deviceState = std::move(state);
}

std::shared_ptr<void> Channel::mixerState() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_mixerState;
}

void Channel::setMixerState(std::shared_ptr<void> state)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_mixerState = std::move(state);
}

} // namespace bassimpl

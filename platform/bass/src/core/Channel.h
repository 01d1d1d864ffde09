#pragma once

#include "bass.h"

#include "core/CallbackGuard.h"
#include "core/CountedLock.h"
#include "core/EffectChain.h"
#include "core/RecentFrames.h"
#include "core/SpectrumTap.h"
#include "core/SyncList.h"
#include "core/VolumeSlide.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace bassimpl {

// One channel: a source of interleaved 32-bit float frames at a fixed rate
// and channel count. Subclasses (user streams, decode streams, tempo
// streams, mixers) provide produce() and seekTo(); everything else a
// channel does is here.
//
// The pull contract (how GetData, mixers and devices take audio):
// - pull(out, frames) delivers up to `frames` frames into `out` and returns
//   how many it delivered. Fewer than asked (0 included) is a short read: a
//   stall, the source has nothing more just now. kPullEnded means the
//   channel has ended and delivered nothing; it stays ended until its
//   position is set again (which revives it). A pull that delivers the last
//   frames returns them; the next returns kPullEnded.
// - Pulls of one channel are serialised by its pull lock (the same counted
//   lock BASS_ChannelLock takes). A pull of channel A may pull channel B
//   (a mixer its inputs, a tempo stream its source); never the reverse.
// - In each pull, after produce(): the effects run in priority order; on a
//   decode channel the volume attribute (and its slide) is applied next,
//   then the frames feed the spectrum tap (when one was asked for); slides
//   advance by the frames processed. A caller of pull() must not apply the
//   volume attribute again.
// - A channel played by a device (not a decode channel) gets its volume and
//   spectrum where its audio leaves for the output, not in the pull: the
//   device buffers what it pulls, and a volume change, a slide's end (its
//   SLIDE sync) and the spectrum must follow what is heard. The device calls
//   processOutput() on each block as it hands it over, and keeps
//   setQueued() (what it pulled and has not handed over yet), so that
//   heardPosition() is the position heard.
// - Syncs: fireSyncs() fires the syncs of a type; MIXTIME syncs run at once
//   on the calling thread (the thread that pulls), the others are queued to
//   the one sync thread and run there in order. pull() fires END itself
//   (a resampling mixer input holds it, see holdEndForMix);
//   mixers fire STALL, devices DEV_FAIL, the slide code SLIDE, free() FREE.
// - Positions: setPosition() never waits: when a pull is running it is
//   queued and applied at the start of the next pull, and position() reads
//   the new value at once. Position and lengths count frames. position() is
//   what has been pulled; heardPosition() leaves out what a device still
//   holds.
// - Lifetime: callers hold channels by shared_ptr (the registry, mixers,
//   devices); a freed channel is out of the registry at once, its pulls
//   return kPullEnded and it makes no more callbacks. free() waits only for
//   callbacks of this channel running on other threads (CallbackScope);
//   close procedures and FREE syncs run once, after those calls have
//   returned (on the thread whose callback returned last when free() was
//   called from inside one).
// - Devices and mixers keep their per-channel state in the neutral fields
//   below (device, play state, activity override, state slots); the core
//   never interprets the slots.
class Channel : public std::enable_shared_from_this<Channel>
{
public:
    static constexpr int kPullEnded = -1;

    Channel(int rate, int channels, DWORD flags, DWORD ctype);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    DWORD handle() const { return m_handle; }
    void setHandle(DWORD handle) { m_handle = handle; }
    int rate() const { return m_rate; }
    int channels() const { return m_channels; }
    int frameBytes() const { return m_channels * 4; }
    DWORD ctype() const { return m_ctype; }
    DWORD flags() const { return m_flags.load(); }
    bool isDecode() const { return (flags() & BASS_STREAM_DECODE) != 0; }
    // Changes the flags in mask (only the changeable ones); returns the new flags.
    DWORD changeFlags(DWORD flags, DWORD mask);

    // ---- pull ---------------------------------------------------------
    // `generation`, when given, receives the seek generation the frames
    // belong to: a move made while the pull waited for the lock counts, one
    // made while it runs does not (it is applied at the next pull).
    int pull(float* out, int frames, uint64_t* generation = nullptr);
    bool ended() const { return m_ended.load(); }
    // True when the last pull delivered fewer frames than asked without ending.
    bool stalled() const { return m_stalled.load(); }

    // ---- positions (frames) -------------------------------------------
    // Sets the position; never waits. False (error set) when out of range.
    bool setPosition(uint64_t frame, bool inexact);
    uint64_t position() const;
    // The position less the frames a device has pulled but not handed to its
    // output yet (setQueued); the position itself on a decode channel.
    uint64_t heardPosition() const;
    // Makes the channel end when its position reaches frame.
    void setEnd(uint64_t frame);
    // Length in frames, or -1 when not known.
    virtual int64_t lengthFrames() const { return -1; }
    // Counts repositionings; a consumer (the tempo stream) sees a change.
    uint64_t seekGeneration() const { return m_seekGeneration.load(); }

    // ---- information ---------------------------------------------------
    virtual void fillInfo(BASS_CHANNELINFO& info) const;
    virtual const char* tags(DWORD type) const { return nullptr; }
    // Activity for BASS_ChannelIsActive (BASS_ACTIVE_*).
    virtual DWORD activity() const;

    // ---- attributes -----------------------------------------------------
    // Error set on failure.
    virtual bool getAttribute(DWORD attrib, float& value);
    virtual bool setAttribute(DWORD attrib, float value);
    // Slides the volume (only the volume slides); 0 ms is a plain set.
    bool slideAttribute(DWORD attrib, float value, DWORD ms);
    bool isSliding(DWORD attrib) const;
    // Advances a slide by the clock when the channel has not been processed
    // for a while; false once no slide is left (called by the sync thread).
    bool tickSlide();

    // ---- syncs -----------------------------------------------------------
    HSYNC addSync(DWORD type, QWORD param, SYNCPROC* proc, void* user);
    bool removeSync(HSYNC sync);
    // Fires the syncs of the type (without MIXTIME/ONETIME bits) with data.
    void fireSyncs(DWORD type, DWORD data);
    // While a mixer input that converts this channel's rate is plugged in,
    // the channel's end is not the end of its sound: the input's resampler
    // still holds the last frames. The END syncs then wait for the input to
    // give those out (releaseHeldEnd, from the pull of the mix, or at the
    // unplugging); a repositioning in between drops them, as the held frames
    // are dropped. Called by the mixer.
    void holdEndForMix(bool hold) { m_holdEnd.store(hold); }
    // Fires the END syncs held since the channel ended, once, unless the
    // channel was repositioned since.
    void releaseHeldEnd();

    // ---- effects ---------------------------------------------------------
    HFX addEffect(std::shared_ptr<Effect> effect, int priority);
    bool removeEffect(HFX fx);
    std::shared_ptr<Effect> findEffect(HFX fx) const;

    // ---- output of a played channel ------------------------------------------
    // Applies the volume (advancing its slide) to a block of a played channel
    // as it leaves for the output, and feeds the spectrum tap with it. The
    // block is at the device's rate and channel count. Runs on the device's
    // writer thread: runs no user code and never waits for a pull; a slide
    // that ends here has its SLIDE syncs fired on the sync thread, at
    // `handOver` when the block is handed over ahead of its time.
    void processOutput(float* out, int frames, int channels, int rate,
                       std::chrono::steady_clock::time_point handOver = std::chrono::steady_clock::time_point());

    // ---- spectrum ---------------------------------------------------------
    // Fills 256 magnitudes of the last 512 frames heard; false (error set)
    // when not available. The first request makes the tap (makeTap), primed
    // with the frames heard before it, that every later pull feeds.
    bool spectrum(float* out, bool removeDc, SpectrumTapFactory makeTap);

    // ---- the counted lock (BASS_ChannelLock) -------------------------------
    void lockChannel() { m_pullLock.lock(); }
    bool unlockChannel() { return m_pullLock.unlock(); }

    // ---- callbacks and lifetime ---------------------------------------------
    // Marks a call of user code of this channel (stream, file, sync
    // procedures) on the calling thread. When the channel is freed, entering
    // fails and the callback must not be made.
    class CallbackScope
    {
    public:
        explicit CallbackScope(Channel& channel);
        ~CallbackScope();
        explicit operator bool() const { return m_entered; }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        Channel& m_channel;
        bool m_entered;
    };

    // Called once by BASS_StreamFree after the handle left the registry.
    void free();
    bool isFreed() const { return m_callbacks.freed(); }

    // Called on the freeing thread right after a channel is unregistered
    // (mixers drop freed inputs, devices freed playing channels). Must not
    // block or call back into the freed channel.
    static void addFreeListener(std::function<void(Channel&)> listener);
    // Called on the calling thread once the position of a played (not
    // decode) channel has been set, so the device that buffers its audio
    // drops and refills it at once. Must not block or call back into the
    // channel.
    static void addRepositionListener(std::function<void(Channel&)> listener);

    // ---- neutral state for devices and mixers -------------------------------
    // Device index (-1 none yet, BASS_NODEVICE never plays); the device layer
    // owns the meaning.
    std::atomic<int> device{-1};
    // BASS_ACTIVE_* of a channel played by a device.
    std::atomic<int> playState{BASS_ACTIVE_STOPPED};
    // When >= 0, what BASS_ChannelIsActive reports (set by a mixer for its inputs).
    std::atomic<int> activityOverride{-1};
    // Frames of the position that the device playing the channel has pulled
    // and not yet handed to its output; set by the device layer, cleared
    // when the position is set. With `held`, of the frames just handed over
    // that many count as handed over only from `until` on (an output woken
    // once for several periods takes the later ones ahead of their time).
    // Any thread.
    void setQueued(uint64_t frames);
    void setQueued(uint64_t frames, uint64_t held, std::chrono::steady_clock::time_point until);
    void clearQueued();
    std::shared_ptr<void> mixerState() const;
    void setMixerState(std::shared_ptr<void> state);

protected:
    // Delivers up to frames frames; sets ended when the source has no more
    // after the frames returned. Runs under the pull lock.
    virtual int produce(float* out, int frames, bool& ended) = 0;
    // Repositions the source; runs under the pull lock. False (error set)
    // when the source cannot go there.
    virtual bool seekTo(uint64_t frame, bool inexact) = 0;
    // Range check of a new position before it is queued; error set on failure.
    virtual bool canSeekTo(uint64_t frame) const;
    // Runs once, after free() and after every callback has returned: stop
    // helper threads, call close procedures.
    virtual void onFinalize() {}
    // Whether an ended channel plays again at its next pull without being
    // repositioned itself (a stream over another channel that was moved
    // meanwhile); runs under the pull lock.
    virtual bool resumesAfterEnd() { return false; }

    void setCtype(DWORD ctype) { m_ctype = ctype; }

private:
    // Applies a queued move; returns the seek generation as of then.
    uint64_t applyPendingSeek();
    void notifyRepositioned();
    void feedSpectrum(const float* out, int frames, int channels);
    void finalize();
    void runFreeSyncs();

    DWORD m_handle = 0;
    const int m_rate;
    const int m_channels;
    std::atomic<DWORD> m_flags;
    DWORD m_ctype;

    CountedLock m_pullLock; // serialises pulls and seeks; BASS_ChannelLock
    std::atomic<bool> m_pulling{false}; // a pull runs (under m_pullLock)
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_holdEnd{false};
    std::atomic<uint64_t> m_heldEnd{0}; // 1 + the seek generation of a held end, 0 for none
    std::atomic<bool> m_stalled{false};
    std::atomic<uint64_t> m_position{0};
    std::atomic<int64_t> m_end{-1};
    std::atomic<uint64_t> m_seekGeneration{0};

    mutable std::mutex m_queuedMutex; // guards m_queued, m_held, m_heldUntil
    uint64_t m_queued = 0;
    uint64_t m_held = 0;
    std::chrono::steady_clock::time_point m_heldUntil;
    mutable std::mutex m_seekMutex; // guards m_pendingSeek, m_pendingFrame, m_pendingInexact
    bool m_pendingSeek = false;
    uint64_t m_pendingFrame = 0;
    bool m_pendingInexact = false;

    SyncList m_syncs;
    EffectChain m_effects; // guards itself
    VolumeSlide m_volume;
    std::atomic<float> m_pan{0.0f};

    mutable std::mutex m_spectrumMutex; // guards m_spectrum, m_recent
    std::shared_ptr<SpectrumTap> m_spectrum;
    RecentFrames m_recent; // what was heard while there was no tap yet

    CallbackGuard m_callbacks;

    mutable std::mutex m_stateMutex; // guards m_mixerState
    std::shared_ptr<void> m_mixerState;
};

} // namespace bassimpl

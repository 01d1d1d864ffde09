#pragma once

#include <bass.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "BassHandles.h"
#include "Mutex.h"

class AudioDeviceManager;
class CachingAudioStream;
class CachingAudioStreamHandler;
class GaplessStream;
class Settings;
class SilentStream;

// The single output mix: one mixer stream into which every playing track's
// gapless channel is plugged, with a silent input that stays attached, the
// output volume, the equaliser preamp and a peaking equaliser on it.
//
// It runs in one of two modes, fixed each time the pipeline is built: playing
// (the mixer plays non-stop on the BASS device) or decode-only (an output
// back-end pulls it; the volume is then an effect, and starting and stopping
// belong to the back-end).
//
// Building the pipeline, adding streams, channel syncs, preamp and equaliser
// changes and device suspend, resume and reset run under m_mutex; volume
// slides, start, stop, flush, fades and the spectrum use the handles as they
// find them (BASS answers a stale handle with an error code).
class Mixer : public std::enable_shared_from_this<Mixer>
{
public:
    Mixer(std::shared_ptr<AudioDeviceManager> deviceManager, std::shared_ptr<Settings> settings,
          SYNCPROC* deviceFailProc, void* deviceFailUser);
    // Releases the members only; frees no BASS object of the mix.
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // The mixer stream; 0 before the first pipeline and while suspended.
    HSTREAM getStream() const { return m_mixer.load(); }

    // Opens the device (unless soft) and builds the mixer stream with its
    // effects and the silent input. A full build writes the device latency
    // (ms) into latency.
    void initializeAudioPipeline(int sampleRate, int channels, bool soft, int& latency, bool decodeOnly);

    // The host's output volume, 0 to 100, as last given to setVolume.
    float volume() const { return m_volume.load(); }
    void setVolume(float volume);
    // Slides the output volume without storing it as the host's volume.
    void slideVolume(float volume, int ms);

    // A BASS activity value (BASS_ACTIVE_*).
    DWORD getState();
    // Primes the device: plays and pauses the mix while reporting paused.
    void startAndStop();
    // Bytes of mix output so far.
    QWORD getPosition();
    // Drops what the mixer has buffered.
    void flush();
    // Flushes the mix only while untouched() holds, asked while no mixing
    // pass runs (the mix stream's pull is locked): so an input that the
    // mix has not pulled yet starts at the front of what the device plays,
    // and one it has pulled loses nothing. False in decode-only mode (the
    // back-end holds what it pulled) and when untouched() is false.
    // Any thread but the mixing thread.
    bool flushIfUntouched(const std::function<bool()>& untouched);
    void flushAndPause();
    // Runs step while no mixing pass runs (the mix stream's pull is locked,
    // under the mixer's lock): so a seek and the flush after it, or a pause
    // and the hold of what was heard, are one step for the mix, and no block
    // pulled in between plays or is lost. step may call the mixer again and
    // take locks that come after the mixer's (a stream's own). Any thread
    // but the mixing thread; the stream-list lock, when held, is taken first.
    void whileNotPulling(const std::function<void()>& step);
    bool start();
    bool startIfPaused();
    void playSilence(bool play);

    // Plugs a decode stream in as an input, without ramp-in.
    void addStream(DWORD stream, bool paused);
    void setChannelSync(DWORD stream, DWORD type, QWORD param, SYNCPROC* proc, void* user);
    // Re-plugs the stream's channel, paused or not, starting after delay
    // seconds of mix output. With taken, the plug is made while no mixing
    // pass runs (the mix stream's pull is locked), and the delay loses the
    // seconds of mix output that taken() says the mix went on by since the
    // delay was reckoned: a block pulled in between would otherwise start
    // the input that much late. taken() runs under that lock and may take
    // only locks the mixing pass takes under it. Any thread but the mixing
    // thread.
    void playStream(const std::shared_ptr<CachingAudioStream>& stream, bool paused, double delay,
                    const std::function<double()>& taken = {});
    // Fades one input (singleStream) or the whole mix to silence over
    // duration ms and then calls onFadeCompleted once, with the faded
    // channel: the input's, or the mixer stream for the whole mix (also
    // when a timer reports the end of a decode-only mix's fade).
    void fadeOutStream(const std::shared_ptr<CachingAudioStream>& stream, int duration, bool singleStream,
                       SYNCPROC* onFadeCompleted, void* onFadeCompletedData);

    // Fades one input in from silence over duration ms, as the mix pulls it
    // (so the fade is heard when its audio is, behind what the device holds).
    void fadeInStream(const std::shared_ptr<CachingAudioStream>& stream, int duration);

    void configurePreamp();
    void configureEqualizer();

    // Detaches every input and frees the mixer stream; the device is kept
    // (soft), re-opened or torn down. True when a resumption must rebuild.
    bool suspendDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);
    // Rebuilds the pipeline and re-attaches the detached inputs.
    void resumeDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);
    void resetDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);

    // Fills 256 spectrum magnitudes while the mix plays and returns the mix
    // sample rate (0 without a mixer stream).
    int getFrequencyData(void* buffer);

    std::shared_ptr<GaplessStream> createGaplessStream(const std::shared_ptr<CachingAudioStream>& stream,
                                                       CachingAudioStreamHandler* handler, bool paused);
    std::shared_ptr<SilentStream> createSilentStream();

    // The stall sync of the mixer stream.
    static void CALLBACK OnMixerUnderflow(HSYNC handle, DWORD channel, DWORD data, void* user);

private:
    // A sync asked for an input while the mix was suspended; set once the
    // input is attached again.
    struct PendingSync
    {
        DWORD stream;
        DWORD type;
        QWORD param;
        SYNCPROC* proc;
        void* user;
    };

    // While suspended, an input that is added or re-plugged joins those to
    // attach again on resumption, with the given flags. False when the mix
    // is not suspended.
    bool deferWhileSuspended(DWORD stream, DWORD flags) REQUIRES(m_mutex);

    RecursiveMutex m_mutex;
    const std::shared_ptr<Settings> m_settings;
    const std::shared_ptr<AudioDeviceManager> m_deviceManager;
    std::atomic<HSTREAM> m_mixer{0};
    std::atomic<bool> m_decodeOnly{false};
    BassFxHandle m_equalizer GUARDED_BY(m_mutex);
    BassFxHandle m_preamp GUARDED_BY(m_mutex);
    std::atomic<HFX> m_volumeFx{0};
    std::atomic<float> m_volume{100.0f};
    std::atomic<std::shared_ptr<SilentStream>> m_silentStream;
    SYNCPROC* const m_deviceFailProc;
    void* const m_deviceFailUser;
    std::atomic<bool> m_startingAndStopping{false};
    std::vector<DWORD> m_suspendedChannels GUARDED_BY(m_mutex);
    std::map<DWORD, DWORD> m_suspendedChannelFlags GUARDED_BY(m_mutex);
    bool m_suspended GUARDED_BY(m_mutex) = false; // the mixer stream is freed
    std::vector<PendingSync> m_pendingSyncs GUARDED_BY(m_mutex);
};

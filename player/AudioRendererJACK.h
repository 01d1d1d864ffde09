#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioRenderer.h"
#include "JackHandles.h"
#include "WakeSemaphore.h"

// Plays the mix through a JACK client named "sendaro" with two mono output
// ports. The mixer is decode-only: the "JACK Buffering Thread" pulls it into
// a lock-free ring and the JACK process callback copies the ring,
// de-interleaved, into the ports. The process callback takes no lock, makes
// no allocation and never logs: what it has to report (underflows, slow
// periods) is counted and logged, rate-limited, by the buffering thread.
class AudioRendererJACK : public AudioRenderer
{
public:
    explicit AudioRendererJACK(AudioRendererObserver* observer);

    void setMixer(unsigned mixer) override;
    void pause() override;
    void resume() override;
    void stop(bool flush, bool finished) override;
    std::string state() override;
    void adjustSampleRateAndChannels(int& sampleRate, int& channels) override;
    bool isVirtual() override { return true; }
    bool rendersAhead() override { return false; }
    std::string name() override { return "JACK"; }

    virtual ~AudioRendererJACK();

    // Connects our matching output port to a "network-sender..." input port
    // (a name ending in "1" from "output_1", any other from "output_2").
    void connectToNetworkSender(const std::string& portName);

    // The work of one period on two mono output buffers: the next period of
    // the ring, de-interleaved, while playing and the ring holds it; silence
    // otherwise. Takes no lock and allocates nothing. Runs on the JACK
    // real-time thread (the process callback), never beside a buffer size
    // callback.
    void renderPeriod(float* left, float* right, jack_nframes_t frames);

    static int OnJackProcessFrames(jack_nframes_t frames, void* renderer);
    static void OnJackShutdown(void* renderer);
    static int OnJackBufferSize(jack_nframes_t frames, void* renderer);
    static void OnJackPortRegistration(jack_port_id_t port, int registered, void* renderer);

    static constexpr size_t kRingBytes = 24576;     // ring capacity at the smallest periods
    static constexpr size_t kPullBytes = 8192;      // one pull of the mixer
    static constexpr std::chrono::seconds kReportInterval{1}; // at most one warning of a kind per interval

private:
    enum class State
    {
        Playing,
        Paused
    };
    // Ties connection tasks on the worker pool to a renderer that may be gone.
    struct TaskGuard
    {
        std::mutex mutex;
        AudioRendererJACK* renderer = nullptr; // null once the renderer is going
    };

    bool initialize();                                // m_mutex held
    void dropDeadClient();                            // m_mutex held
    void connectLocked(const std::string& portName);  // m_mutex held
    // Sizes the interleave buffer and the ring for a period. Runs where no
    // process callback can run: before activation, or in the buffer size
    // callback, which JACK calls while the period is about to change.
    void sizeForPeriod(jack_nframes_t frames);
    int onJackProcessFrames(jack_nframes_t frames);
    void runBufferThread();
    void reportCallbackMessages(std::chrono::steady_clock::time_point& lastUnderflow,
                                std::chrono::steady_clock::time_point& lastSlow);
    size_t ringFree() const;

    std::mutex m_mutex; // guards the client and ports in pause, resume, stop and after a shutdown
    std::atomic<unsigned> m_mixer{0};
    std::atomic<State> m_state{State::Paused};
    std::vector<float> m_interleaved;     // at least one period of interleaved stereo; grown only by sizeForPeriod
    std::atomic<int> m_bufferSize{0};     // JACK period in frames
    std::atomic<int> m_sampleRate{44100}; // JACK server rate once the client is open
    JackClientHandle m_client;
    std::atomic<jack_client_t*> m_callbackClient{nullptr}; // the open client as JACK's callbacks see it
    std::atomic<jack_port_t*> m_ports[2] = {nullptr, nullptr}; // "output_1" (left), "output_2" (right)

    // The ring between the buffering thread (producer) and the process
    // callback (consumer). Its usable capacity follows the JACK period, so a
    // long period still fits with a pull of room to spare; the storage grows
    // with the period (in sizeForPeriod, under m_producerMutex) and never
    // shrinks.
    JackRingBufferHandle m_ring;
    std::atomic<size_t> m_ringCapacity{kRingBytes};
    std::atomic<uint64_t> m_ringWritten{0}; // bytes ever written (producer)
    std::atomic<uint64_t> m_ringRead{0};    // bytes ever read or dropped (consumer)
    std::atomic<uint64_t> m_discardTo{0};   // the consumer drops everything written before this
    std::atomic<uint64_t> m_stopCount{0};   // a pull that spans a stop is dropped
    std::mutex m_producerMutex;             // orders ring writes against the stop mark and a ring resize (never on the real-time thread)

    WakeSemaphore m_wake; // wakes the buffering thread; posted from the process callback too
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_serverGone{false};

    // Counted by the process callback, logged by the buffering thread.
    std::atomic<uint32_t> m_underflows{0};
    std::atomic<uint32_t> m_slowPeriods{0};
    std::atomic<uint32_t> m_slowestUsec{0};

    const std::shared_ptr<TaskGuard> m_taskGuard;
    std::thread m_thread;
};

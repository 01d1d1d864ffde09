#include "AudioRendererJACK.h"

#include <bass.h>

#include <algorithm>
#include <cstring>

#include "BassHandles.h"
#include "Logger.h"
#include "ThreadPool.h"
#include "Utils.h"

namespace
{
constexpr size_t kFrameBytes = 2 * sizeof(float); // interleaved 32-bit float stereo
constexpr const char* kSenderPrefix = "network-sender";
constexpr int kOpenAttempts = 10;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(200);
constexpr uint32_t kSlowPeriodUsec = 100;
// Buffers are made up front for periods up to this long (the longest a
// JACK2 server runs); a longer period grows them when it is announced.
constexpr size_t kUsualMaxPeriodFrames = 8192;
} // namespace

AudioRendererJACK::AudioRendererJACK(AudioRendererObserver* observer)
    : AudioRenderer(observer),
      m_interleaved(2 * kUsualMaxPeriodFrames),
      m_ring(2 * kUsualMaxPeriodFrames * kFrameBytes + AudioRendererJACK::kPullBytes + 1),
      m_taskGuard(std::make_shared<TaskGuard>())
{
    m_taskGuard->renderer = this;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        initialize();
    }
    m_thread = std::thread([this] { runBufferThread(); });
}

AudioRendererJACK::~AudioRendererJACK()
{
    {
        std::lock_guard<std::mutex> lock(m_taskGuard->mutex);
        m_taskGuard->renderer = nullptr;
    }
    m_quit.store(true);
    m_wake.post();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    dropDeadClient(); // a client whose server went is not closed
    m_callbackClient.store(nullptr);
    m_client.reset();
    m_ports[0].store(nullptr);
    m_ports[1].store(nullptr);
}

bool AudioRendererJACK::initialize()
{
    for (int attempt = 0; attempt < kOpenAttempts && !m_client; ++attempt)
    {
        VLOG(LogLevel::Debug, "JACK: Opening client.");
        jack_status_t status = static_cast<jack_status_t>(0);
        jack_client_t* client = jack_client_open("sendaro", JackNoStartServer, &status);
        if (client)
        {
            m_client.reset(client);
            break;
        }
        VLOG(LogLevel::Error, "JACK: Could not open client, status: 0x%2.0x", static_cast<unsigned>(status));
        if (status & JackServerFailed) VLOG(LogLevel::Error, "JACK: Unable to connect to JACK server.");
        std::this_thread::sleep_for(kOpenRetryDelay);
    }
    if (!m_client) return false;
    jack_client_t* client = m_client.get();
    m_callbackClient.store(client);

    jack_set_process_callback(client, &AudioRendererJACK::OnJackProcessFrames, this);
    jack_on_shutdown(client, &AudioRendererJACK::OnJackShutdown, this);
    jack_set_buffer_size_callback(client, &AudioRendererJACK::OnJackBufferSize, this);
    jack_set_port_registration_callback(client, &AudioRendererJACK::OnJackPortRegistration, this);

    const char* portNames[2] = {"output_1", "output_2"};
    for (int i = 0; i < 2; ++i)
    {
        jack_port_t* port = jack_port_register(client, portNames[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!port) VLOG(LogLevel::Error, "JACK: Cannot register port '%s'.", portNames[i]);
        m_ports[i].store(port);
    }

    m_sampleRate.store(static_cast<int>(jack_get_sample_rate(client)));
    VLOG(LogLevel::Debug, "JACK: Sample rate is %d.", m_sampleRate.load());

    // Sized before the first period; activation then tells the period
    // through the buffer size callback before it runs the process callback,
    // and so does every later change.
    sizeForPeriod(jack_get_buffer_size(client));
    if (jack_activate(client) != 0)
        VLOG(LogLevel::Error, "JACK: Cannot activate client.");
    else
        VLOG(LogLevel::Debug, "JACK: Activated.");
    jack_transport_stop(client);

    if (const char** ports = jack_get_ports(client, kSenderPrefix, nullptr, JackPortIsInput))
    {
        for (int i = 0; ports[i]; ++i)
        {
            VLOG(LogLevel::Debug, "JACK: Got port %d -> %s.", i, ports[i]);
            connectLocked(ports[i]);
        }
        jack_free(ports);
    }
    return true;
}

void AudioRendererJACK::dropDeadClient()
{
    if (!m_serverGone.exchange(false)) return;
    VLOG(LogLevel::Debug, "JACK: Shutdown.");
    m_ports[0].store(nullptr);
    m_ports[1].store(nullptr);
    m_callbackClient.store(nullptr);
    // The server is gone. Its client is let go, not closed: libjack's
    // process thread ends on the server's loss, and can end holding a lock
    // of the client that jack_client_close then waits on for good (seen once
    // in about a hundred losses on a loaded machine), which would hold every
    // transport call behind m_mutex with it. What libjack keeps for the dead
    // client stays until the process ends.
    m_client.abandon();
    m_state.store(State::Paused);
}

void AudioRendererJACK::sizeForPeriod(jack_nframes_t frames)
{
    m_bufferSize.store(static_cast<int>(frames));
    const size_t periodBytes = static_cast<size_t>(frames) * kFrameBytes;
    const size_t capacity = std::max(kRingBytes, 2 * periodBytes + kPullBytes);
    // Both buffers only ever grow, and are made for the longest usual period
    // up front, so a change of period normally moves no memory at all.
    if (m_interleaved.size() < 2 * static_cast<size_t>(frames)) m_interleaved.resize(2 * static_cast<size_t>(frames));

    std::lock_guard<std::mutex> producer(m_producerMutex);
    if (capacity > m_ring.capacity())
    {
        // A longer period than the ring was made for: move what it holds
        // (less what a stop dropped) into a larger one. The producer waits on
        // the lock and the consumer does not run while the period changes.
        JackRingBufferHandle larger(capacity + 1);
        uint64_t readCount = m_ringRead.load();
        const uint64_t discardTo = m_discardTo.load();
        if (discardTo > readCount)
        {
            jack_ringbuffer_read_advance(m_ring.get(), static_cast<size_t>(discardTo - readCount));
            readCount = discardTo;
            m_ringRead.store(readCount);
        }
        std::vector<char> held(static_cast<size_t>(m_ringWritten.load() - readCount));
        jack_ringbuffer_read(m_ring.get(), held.data(), held.size());
        jack_ringbuffer_write(larger.get(), held.data(), held.size());
        m_ring.swap(larger);
    }
    m_ringCapacity.store(capacity);
}

void AudioRendererJACK::setMixer(unsigned mixer)
{
    if (m_mixer.load() == mixer) return;
    VLOG(LogLevel::Debug, "JACK: Got new mixer.");
    m_mixer.store(mixer);
    m_wake.post();
}

void AudioRendererJACK::pause()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VLOG(LogLevel::Debug, "JACK: Pause.");
    dropDeadClient();
    if (m_client) jack_transport_stop(m_client.get());
    m_state.store(State::Paused);
}

void AudioRendererJACK::resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VLOG(LogLevel::Debug, "JACK: Resume.");
    dropDeadClient();
    if (!m_client) initialize();
    if (m_client) jack_transport_start(m_client.get());
    m_state.store(State::Playing);
    m_wake.post();
}

void AudioRendererJACK::stop(bool, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VLOG(LogLevel::Debug, "JACK: Stop.");
    dropDeadClient();
    if (m_client) jack_transport_stop(m_client.get());
    m_state.store(State::Paused);
    {
        // Everything written so far is dropped by the consumer before it
        // reads again, and a pull in flight is not written.
        std::lock_guard<std::mutex> producer(m_producerMutex);
        m_stopCount.fetch_add(1);
        m_discardTo.store(m_ringWritten.load());
    }
    m_wake.post();
}

std::string AudioRendererJACK::state()
{
    return m_state.load() == State::Playing ? "playing" : "paused";
}

void AudioRendererJACK::adjustSampleRateAndChannels(int& sampleRate, int& channels)
{
    sampleRate = m_sampleRate.load();
    channels = 2;
}

void AudioRendererJACK::connectToNetworkSender(const std::string& portName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connectLocked(portName);
}

void AudioRendererJACK::connectLocked(const std::string& portName)
{
    if (portName.rfind(kSenderPrefix, 0) != 0 || !m_client) return;
    jack_port_t* own = m_ports[portName.back() == '1' ? 0 : 1].load();
    if (!own) return;
    const char* ownName = jack_port_name(own);
    const int result = jack_connect(m_client.get(), ownName, portName.c_str());
    if (result != 0)
        VLOG(LogLevel::Error, "JACK: Cannot connect output port '%s' to '%s' (%d).", ownName, portName, result);
    else
        VLOG(LogLevel::Debug, "JACK: Automatically connected '%s' to '%s'.", ownName, portName);
}

int AudioRendererJACK::OnJackProcessFrames(jack_nframes_t frames, void* renderer)
{
    return static_cast<AudioRendererJACK*>(renderer)->onJackProcessFrames(frames);
}

int AudioRendererJACK::onJackProcessFrames(jack_nframes_t frames)
{
    jack_port_t* left = m_ports[0].load(std::memory_order_acquire);
    jack_port_t* right = m_ports[1].load(std::memory_order_acquire);
    if (!left || !right) return 0;
    renderPeriod(static_cast<float*>(jack_port_get_buffer(left, frames)),
                 static_cast<float*>(jack_port_get_buffer(right, frames)), frames);
    return 0;
}

void AudioRendererJACK::renderPeriod(float* out1, float* out2, jack_nframes_t frames)
{
    const auto start = std::chrono::steady_clock::now();
    jack_ringbuffer_t* ring = m_ring.get();
    uint64_t readCount = m_ringRead.load(std::memory_order_relaxed);
    const uint64_t discardTo = m_discardTo.load(std::memory_order_acquire);
    const bool discarded = discardTo > readCount;
    if (discarded)
    {
        jack_ringbuffer_read_advance(ring, static_cast<size_t>(discardTo - readCount));
        readCount = discardTo;
        m_ringRead.store(readCount, std::memory_order_release);
    }

    const size_t wanted = static_cast<size_t>(frames) * kFrameBytes;
    const bool playing = m_state.load(std::memory_order_acquire) == State::Playing;
    // What the ring holds is told by the producer's count (released after
    // each write), which also orders the bytes read after the bytes written.
    const uint64_t held = m_ringWritten.load(std::memory_order_acquire) - readCount;
    if (playing && held >= wanted && m_interleaved.size() >= 2 * static_cast<size_t>(frames))
    {
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(m_interleaved.data()), wanted);
        m_ringRead.store(readCount + wanted, std::memory_order_release);
        const float* samples = m_interleaved.data();
        for (jack_nframes_t j = 0; j < frames; ++j)
        {
            out1[j] = samples[2 * j];
            out2[j] = samples[2 * j + 1];
        }
    }
    else
    {
        std::memset(out1, 0, frames * sizeof(float));
        std::memset(out2, 0, frames * sizeof(float));
        if (playing) m_underflows.fetch_add(1, std::memory_order_relaxed);
    }

    const auto usec = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    if (usec > kSlowPeriodUsec)
    {
        m_slowPeriods.fetch_add(1, std::memory_order_relaxed);
        uint32_t slowest = m_slowestUsec.load(std::memory_order_relaxed);
        while (usec > slowest && !m_slowestUsec.compare_exchange_weak(slowest, usec, std::memory_order_relaxed))
        {
        }
    }
    if (playing || discarded) m_wake.post();
}

void AudioRendererJACK::OnJackShutdown(void* renderer)
{
    // Runs like a signal handler: flags only, the buffering thread (or the
    // next transport call) closes the dead client and logs.
    auto* self = static_cast<AudioRendererJACK*>(renderer);
    self->m_state.store(State::Paused);
    self->m_serverGone.store(true);
    self->m_wake.post();
}

int AudioRendererJACK::OnJackBufferSize(jack_nframes_t frames, void* renderer)
{
    VLOG(LogLevel::Debug, "JACK: Buffer size is %d.", static_cast<int>(frames));
    static_cast<AudioRendererJACK*>(renderer)->sizeForPeriod(frames);
    return 0;
}

void AudioRendererJACK::OnJackPortRegistration(jack_port_id_t portId, int registered, void* renderer)
{
    if (!registered) return;
    auto* self = static_cast<AudioRendererJACK*>(renderer);
    jack_client_t* client = self->m_callbackClient.load();
    jack_port_t* port = client ? jack_port_by_id(client, portId) : nullptr;
    const char* name = port ? jack_port_name(port) : nullptr;
    if (!name) return;
    std::string portName(name);
    VLOG(LogLevel::Debug, "JACK: Port '%s' registered.", portName);
    // No JACK call from inside a JACK callback: connect on the pool.
    ThreadPool::Get()->pool().submit([guard = self->m_taskGuard, portName] {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->renderer) guard->renderer->connectToNetworkSender(portName);
    });
}

size_t AudioRendererJACK::ringFree() const
{
    const uint64_t held = m_ringWritten.load(std::memory_order_relaxed) - m_ringRead.load(std::memory_order_acquire);
    const size_t capacity = m_ringCapacity.load(std::memory_order_relaxed);
    return held >= capacity ? 0 : capacity - static_cast<size_t>(held);
}

void AudioRendererJACK::reportCallbackMessages(std::chrono::steady_clock::time_point& lastUnderflow,
                                               std::chrono::steady_clock::time_point& lastSlow)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastUnderflow >= kReportInterval && m_underflows.exchange(0, std::memory_order_relaxed) > 0)
    {
        VLOG(LogLevel::Warning, "JACK: Underflow reading audio data.");
        lastUnderflow = now;
    }
    if (now - lastSlow >= kReportInterval && m_slowPeriods.exchange(0, std::memory_order_relaxed) > 0)
    {
        VLOG(LogLevel::Warning, "JACK: Took %d usec to process.",
             static_cast<int>(m_slowestUsec.exchange(0, std::memory_order_relaxed)));
        lastSlow = now;
    }
}

void AudioRendererJACK::runBufferThread()
{
    Utils::SetThreadName("JACK Buffering Thread");
    std::vector<char> block(kPullBytes);
    auto lastUnderflow = std::chrono::steady_clock::now() - kReportInterval;
    auto lastSlow = lastUnderflow;
    unsigned failedMixer = 0; // a mixer whose failed pull was logged already

    while (!m_quit.load())
    {
        if (m_serverGone.load())
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            dropDeadClient();
        }
        reportCallbackMessages(lastUnderflow, lastSlow);

        bool delivered = false;
        if (ringFree() > kPullBytes)
        {
            const uint64_t stops = m_stopCount.load();
            const unsigned mixer = m_mixer.load();
            DWORD got = static_cast<DWORD>(-1);
            if (mixer != 0)
            {
                got = BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(kPullBytes) | BASS_DATA_FLOAT);
                if (got == static_cast<DWORD>(-1) && failedMixer != mixer)
                {
                    LogBassError("BASS_ChannelGetData(m_mixer)");
                    failedMixer = mixer;
                }
            }
            if (got != 0 && got != static_cast<DWORD>(-1))
            {
                delivered = true;
                const size_t length = got - got % kFrameBytes; // whole frames keep the ring frame-aligned
                std::lock_guard<std::mutex> producer(m_producerMutex);
                if (stops == m_stopCount.load() && length > 0)
                {
                    jack_ringbuffer_write(m_ring.get(), block.data(), length);
                    m_ringWritten.fetch_add(length, std::memory_order_release);
                }
            }
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Parked until the next period, a resume or the end; the time-out
        // lets callback messages out while nothing plays.
        if (!delivered) m_wake.waitFor(std::chrono::milliseconds(250));
    }
}

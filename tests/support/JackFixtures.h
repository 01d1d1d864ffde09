#pragma once

#include <jack/jack.h>

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace test_support
{
// A JACK server on the dummy driver (no sound card). Construction makes a
// name no server holds the process's default server (JACK_DEFAULT_SERVER);
// start() runs jackd under the first name of a small pool that no running
// server holds (parallel test programs never share one), makes that name the
// default and waits until a client can connect.
class JackServer
{
public:
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Starts jackd at a rate and period (frames), under the name it had when
    // it ran before, again while the machine has no place for one more
    // server; false when none answered within two minutes. The dummy driver
    // may cap the period: ask a client for the one it runs at.
    bool start(int rate = 48000, int period = 256);
    // Ends jackd (SIGTERM, then SIGKILL) and waits for it.
    void kill();
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    int m_slot = -1; // in the name pool, once started
    pid_t m_pid = -1;
};

// A JACK client with two input ports that records what arrives, frame by
// frame, into memory allocated up front (the process callback allocates
// nothing and takes no lock).
class JackRecorder
{
public:
    explicit JackRecorder(size_t maxFrames = 48000 * 60);
    ~JackRecorder();
    JackRecorder(const JackRecorder&) = delete;
    JackRecorder& operator=(const JackRecorder&) = delete;

    bool open();
    // Connects the renderer's ports to ours (left to in_1, right to in_2) and
    // returns once both connections carry.
    bool connectFrom(const std::string& left, const std::string& right);
    // Opens and connects from the engine's renderer ("sendaro:output_1/2").
    bool openOnRenderer();
    size_t frames() const { return m_count.load(std::memory_order_acquire); }
    // The server's period and rate, and a request to change the period
    // (false when the server refuses it).
    int period() const { return static_cast<int>(jack_get_buffer_size(m_client)); }
    int rate() const { return static_cast<int>(jack_get_sample_rate(m_client)); }
    bool setPeriod(int frames) { return jack_set_buffer_size(m_client, static_cast<jack_nframes_t>(frames)) == 0; }
    // Waits until at least the count of frames has been recorded.
    bool waitForFrames(size_t count, int timeoutMs = 20000) const;
    float left(size_t frame) const { return m_left[frame].load(std::memory_order_relaxed); }
    float right(size_t frame) const { return m_right[frame].load(std::memory_order_relaxed); }

private:
    static int Process(jack_nframes_t frames, void* self);

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in[2] = {nullptr, nullptr};
    // Samples are atomics: the recording JACK thread writes while a test reads.
    std::vector<std::atomic<float>> m_left;
    std::vector<std::atomic<float>> m_right;
    std::atomic<size_t> m_count{0};
};

// A client that only owns ports (for example input ports of a sender).
class JackPortClient
{
public:
    explicit JackPortClient(const std::string& clientName);
    ~JackPortClient();
    JackPortClient(const JackPortClient&) = delete;
    JackPortClient& operator=(const JackPortClient&) = delete;

    bool ok() const { return m_client != nullptr; }
    // Registers an input port; its full name comes back ("" on failure).
    std::string addInput(const std::string& portName);
    // The full names of the ports connected to the given one.
    std::vector<std::string> connections(const std::string& fullPortName) const;

private:
    jack_client_t* m_client = nullptr;
};
} // namespace test_support

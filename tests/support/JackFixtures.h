#pragma once

#include <chrono>

#include <jack/jack.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support
{
// An exclusive hold on one name of the JACK server pool, for every process
// on the machine: a lock on a file of the name, which jackd started under
// the name inherits, so the name stays held until the server is gone too.
class JackNameLock
{
public:
    JackNameLock() = default;
    ~JackNameLock() { release(); }
    JackNameLock(const JackNameLock&) = delete;
    JackNameLock& operator=(const JackNameLock&) = delete;

    // False while another process (or a server of its) holds the name.
    bool take(const std::string& name);
    void release();
    // The descriptor a server of the name inherits (-1 when none is held).
    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// A JACK server on the dummy driver (no sound card). Construction makes a
// name no server holds the process's default server (JACK_DEFAULT_SERVER);
// start() runs jackd under the first name of a small pool that no other
// program holds (test programs of every build on the machine never share a
// server, nor stop another's), makes that name the default and waits until
// a client can connect to the server it started.
class JackServer
{
public:
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Starts jackd at a rate and period (frames), under the name it had when
    // it ran before, again while the machine has no place for one more
    // server; false when none answered within the name wait (below). The dummy driver
    // may cap the period: ask a client for the one it runs at.
    bool start(int rate = 48000, int period = 256);
    // How long start waits for a name of the pool to come free (two
    // minutes unless set).
    void setNameWait(std::chrono::seconds wait) { m_nameWait = wait; }
    // Ends jackd (SIGTERM, then SIGKILL) and waits for it; the name stays
    // held for a start again.
    void kill();
    const std::string& name() const { return m_name; }
    pid_t pid() const { return m_pid; } // of jackd, while it runs

private:
    std::string m_name;
    int m_slot = -1; // in the name pool, once started
    JackNameLock m_hold; // the name of m_slot, or the one being tried
    pid_t m_pid = -1;
    std::chrono::seconds m_nameWait{120};
};

// Whether a client opens on the JACK server of the name. libjack's open
// waits for good on a server that took the connection but never answers
// (one just starting, seen with several starting at once): when the probe
// has not returned within `bound`, `unstick` runs (it ends that server,
// whose socket then closes) and the probe is given `bound` once more; one
// still stuck is left to its thread. False in both cases.
bool jackServerAnswers(const std::string& name, std::chrono::seconds bound = std::chrono::seconds(10),
                       const std::function<void()>& unstick = {});

// The process that runs the JACK server of the name: -1 when none listens
// there, 0 when it cannot be told (no socket of the name).
pid_t jackServerOwner(const std::string& name);

// Closes a client of a test. libjack's close can hang for good under a heavy
// load (its message thread could not be made; the close then waits in
// pthread_cond_destroy): the close runs on a thread of its own, and when it
// has not returned within 20 s that thread is left to it, holding
// `keepAlive` (what the client's callbacks use) for as long as it runs, and
// the test is skipped with the reason instead of waiting for its time limit.
void closeJackClient(jack_client_t* client, std::shared_ptr<void> keepAlive = {});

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

    // Opens the client under the name (a "network-sender" one is connected
    // by the engine's renderer itself as soon as the renderer starts).
    bool open(const std::string& clientName = "recorder");
    // Connects the renderer's ports to ours (left to in_1, right to in_2) and
    // returns once both connections carry.
    bool connectFrom(const std::string& left, const std::string& right);
    // Opens and connects from the engine's renderer ("sendaro:output_1/2").
    bool openOnRenderer();
    size_t frames() const { return m_tape->count.load(std::memory_order_acquire); }
    // The server's period and rate, and a request to change the period
    // (false when the server refuses it).
    int period() const { return static_cast<int>(jack_get_buffer_size(m_client)); }
    int rate() const { return static_cast<int>(jack_get_sample_rate(m_client)); }
    bool setPeriod(int frames) { return jack_set_buffer_size(m_client, static_cast<jack_nframes_t>(frames)) == 0; }
    // Waits until at least the count of frames has been recorded.
    bool waitForFrames(size_t count, int timeoutMs = 20000) const;
    float left(size_t frame) const { return m_tape->left[frame].load(std::memory_order_relaxed); }
    float right(size_t frame) const { return m_tape->right[frame].load(std::memory_order_relaxed); }

private:
    // What the process callback uses: shared with a close that may outlive
    // the recorder. Samples are atomics: the recording JACK thread writes
    // while a test reads.
    struct Tape
    {
        explicit Tape(size_t maxFrames) : left(maxFrames), right(maxFrames) {}
        jack_port_t* in[2] = {nullptr, nullptr};
        std::vector<std::atomic<float>> left;
        std::vector<std::atomic<float>> right;
        std::atomic<size_t> count{0};
    };
    static int Process(jack_nframes_t frames, void* tape);

    jack_client_t* m_client = nullptr;
    std::shared_ptr<Tape> m_tape;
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

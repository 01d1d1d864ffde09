#include "JackFixtures.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "TestSupport.h"

namespace test_support
{
namespace
{
std::atomic<int> g_serverSerial{0};

// JACK keeps the machine's servers in a shared registry of eight places. A
// jackd that ends on a signal leaves its place taken (jackd stopped while a
// client goes away is killed by SIGPIPE during its shutdown), and a taken
// place is given back only to a server of the same name. Started servers
// therefore take their names from a small pool shared by every test program
// on the machine, passing over a name that a running server holds.
constexpr int kPoolNames = 6;

std::string poolName(int slot)
{
    return "vantic-test-" + std::to_string(slot);
}

bool serverAnswers(const std::string& name)
{
    jack_status_t status;
    jack_client_t* client = jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, name.c_str());
    if (!client) return false;
    jack_client_close(client);
    return true;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

JackServer::JackServer()
    : m_name("vantic-test-" + std::to_string(getpid()) + "-" + std::to_string(g_serverSerial.fetch_add(1)))
{
    setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
}

JackServer::~JackServer()
{
    kill();
}

bool JackServer::start(int rate, int period)
{
    const std::string rateText = std::to_string(rate);
    const std::string periodText = std::to_string(period);
    kill();
    // A server started again keeps its name, so clients find it where it was.
    int slot = m_slot >= 0 ? m_slot : static_cast<int>(getpid() % kPoolNames);
    // jackd also refuses while the registry is full ("Too many servers
    // already active": test programs running theirs at once); it then exits
    // at once and is started again until one of the others has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::string name = poolName(slot);
        const int next = (slot + 1) % kPoolNames;
        if (slot != m_slot && serverAnswers(name))
        {
            slot = next; // another program's server
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0)
        {
            // A test program that is killed takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("jackd", "jackd", "--no-realtime", "--sync", "-n", name.c_str(), "-d", "dummy", "-r",
                   rateText.c_str(), "-p", periodText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0) return false;
        // A server whose name is taken, or that finds no place, exits at once.
        bool exited = false;
        const bool answered = waitUntil([&] {
            int status = 0;
            exited = waitpid(m_pid, &status, WNOHANG) == m_pid;
            return exited || serverAnswers(name);
        }, std::chrono::seconds(20));
        if (answered && !exited)
        {
            if (name != m_name)
            {
                m_name = name;
                setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
            }
            m_slot = slot;
            return true;
        }
        if (!exited)
        {
            kill(); // running, but never answered
            return false;
        }
        m_pid = -1;
        slot = next;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void JackServer::kill()
{
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    if (!waitForExit(m_pid, std::chrono::seconds(10)))
    {
        ::kill(m_pid, SIGKILL);
        waitForExit(m_pid, std::chrono::seconds(10));
    }
    m_pid = -1;
}

JackRecorder::JackRecorder(size_t maxFrames) : m_left(maxFrames), m_right(maxFrames) {}

JackRecorder::~JackRecorder()
{
    if (m_client) jack_client_close(m_client);
}

bool JackRecorder::open()
{
    jack_status_t status;
    m_client = jack_client_open("recorder", JackNoStartServer, &status);
    if (!m_client) return false;
    m_in[0] = jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_in[1] = jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(m_client, &JackRecorder::Process, this);
    return m_in[0] && m_in[1] && jack_activate(m_client) == 0;
}

bool JackRecorder::openOnRenderer()
{
    return open() && connectFrom("sendaro:output_1", "sendaro:output_2");
}

bool JackRecorder::connectFrom(const std::string& left, const std::string& right)
{
    if (jack_connect(m_client, left.c_str(), jack_port_name(m_in[0])) != 0 ||
        jack_connect(m_client, right.c_str(), jack_port_name(m_in[1])) != 0)
        return false;
    // The server carries a new connection from the next cycle it starts on;
    // until then what the renderer plays is lost to us (or reaches one port
    // only). Once a few more periods have been recorded both carry.
    return waitForFrames(frames() + 3 * static_cast<size_t>(period()));
}

bool JackRecorder::waitForFrames(size_t count, int timeoutMs) const
{
    return waitUntil([&] { return frames() >= count; }, std::chrono::milliseconds(timeoutMs));
}

namespace
{
// The port buffers are shared memory that the server hands from the
// renderer's client to ours through its own (uninstrumented) graph
// signalling, which the thread sanitizer cannot see.
__attribute__((no_sanitize("thread"))) float readSample(const float* buffer, jack_nframes_t index)
{
    return buffer[index];
}
} // namespace

int JackRecorder::Process(jack_nframes_t frames, void* user)
{
    auto* self = static_cast<JackRecorder*>(user);
    const auto* left = static_cast<const float*>(jack_port_get_buffer(self->m_in[0], frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(self->m_in[1], frames));
    size_t count = self->m_count.load(std::memory_order_relaxed);
    for (jack_nframes_t j = 0; j < frames && count < self->m_left.size(); ++j, ++count)
    {
        self->m_left[count].store(readSample(left, j), std::memory_order_relaxed);
        self->m_right[count].store(readSample(right, j), std::memory_order_relaxed);
    }
    self->m_count.store(count, std::memory_order_release);
    return 0;
}

JackPortClient::JackPortClient(const std::string& clientName)
{
    jack_status_t status;
    m_client = jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                &status);
    if (m_client && jack_activate(m_client) != 0)
    {
        jack_client_close(m_client);
        m_client = nullptr;
    }
}

JackPortClient::~JackPortClient()
{
    if (m_client) jack_client_close(m_client);
}

std::string JackPortClient::addInput(const std::string& portName)
{
    jack_port_t* port = jack_port_register(m_client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    return port ? jack_port_name(port) : "";
}

std::vector<std::string> JackPortClient::connections(const std::string& fullPortName) const
{
    std::vector<std::string> names;
    jack_port_t* port = jack_port_by_name(m_client, fullPortName.c_str());
    if (!port) return names;
    if (const char** list = jack_port_get_all_connections(m_client, port))
    {
        for (int i = 0; list[i]; ++i) names.emplace_back(list[i]);
        jack_free(list);
    }
    return names;
}
} // namespace test_support

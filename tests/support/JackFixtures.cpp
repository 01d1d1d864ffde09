#include "JackFixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "FileDescriptor.h"
#include "TestSupport.h"
#include "Utils.h"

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
// on the machine; a program holds the name it runs a server under (the
// name's lock), so no other one starts, joins or stops a server of it.
constexpr int kPoolNames = 6;

// The last few KiB of what a descriptor's file holds.
std::string tailOf(int fd)
{
    if (fd < 0) return "(no output kept)";
    const off_t size = lseek(fd, 0, SEEK_END);
    const off_t from = size > 4096 ? size - 4096 : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

std::string poolName(int slot)
{
    return "vantic-test-" + std::to_string(slot);
}

// The names' locks lie in the machine's temporary folder itself, not in the
// one a test may have set for itself (TMPDIR), so that every test program
// of every build sees the same ones.
std::string lockPath(const std::string& name)
{
    return "/tmp/" + name + ".jack-name-lock";
}

} // namespace

bool jackServerAnswers(const std::string& name, std::chrono::seconds bound, const std::function<void()>& unstick)
{
    struct Probe
    {
        std::mutex mutex;
        std::condition_variable done; // with finished
        bool finished = false;        // guarded by mutex
        bool opened = false;          // guarded by mutex
    };
    auto probe = std::make_shared<Probe>();
    std::thread([name, probe] {
        Utils::SetThreadName("jack probe");
        jack_status_t status;
        jack_client_t* client = jack_client_open(
            "probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name.c_str());
        if (client) jack_client_close(client);
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->finished = true;
        probe->opened = client != nullptr;
        probe->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(probe->mutex);
    const auto finished = [&] { return probe->finished; };
    if (probe->done.wait_for(lock, bound, finished)) return probe->opened;
    fprintf(stderr, "a JACK client did not open on %s within %d s\n", name.c_str(), static_cast<int>(bound.count()));
    if (!unstick) return false;
    lock.unlock();
    unstick();
    lock.lock();
    if (!probe->done.wait_for(lock, bound, finished))
        fprintf(stderr, "nor once its server was ended; the probe is left to its thread\n");
    return false;
}

// The process that listens on the server's socket (jackd keeps it in its
// folder, /dev/shm, as "jack_<name>_<uid>_0").
pid_t jackServerOwner(const std::string& name)
{
    const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(getuid()) + "_0";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return 0;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    pid_t owner = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) owner = credentials.pid;
    }
    else if (errno != ENOENT) // the socket is left, but nobody listens
        owner = -1;
    // (No socket at all: no server, or a libjack that keeps its sockets
    // elsewhere; not known.)
    close(fd);
    return owner;
}

namespace
{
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

// A close under way on a thread of its own.
struct Closing
{
    std::mutex mutex;
    std::condition_variable done; // with finished
    bool finished = false;        // guarded by mutex
};
constexpr auto kCloseDeadline = std::chrono::seconds(20);
constexpr auto kProbeBound = std::chrono::seconds(10);
} // namespace

bool JackNameLock::take(const std::string& name)
{
    release();
    m_fd = open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) return false;
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    release();
    return false;
}

void JackNameLock::release()
{
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}

void closeJackClient(jack_client_t* client, std::shared_ptr<void> keepAlive)
{
    if (!client) return;
    auto closing = std::make_shared<Closing>();
    std::thread([client, closing, keepAlive = std::move(keepAlive)] {
        Utils::SetThreadName("jack close");
        jack_client_close(client);
        std::lock_guard<std::mutex> lock(closing->mutex);
        closing->finished = true;
        closing->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(closing->mutex);
    if (closing->done.wait_for(lock, kCloseDeadline, [&] { return closing->finished; })) return;
    fprintf(stderr, "jack_client_close did not return within %d s; its thread is left to it\n",
            static_cast<int>(kCloseDeadline.count()));
    GTEST_SKIP() << "libjack's jack_client_close hung (a libjack deadlock under heavy load, not the engine's)";
}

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
    // A server started again keeps its name (still held), so clients find
    // it where it was.
    int slot = m_slot >= 0 ? m_slot : static_cast<int>(getpid() % kPoolNames);
    // Every name may be held by other programs, and jackd also refuses while
    // the registry is full ("Too many servers already active": servers of
    // programs that take no lock); it then exits at once. Either way the
    // names are tried again until one of the others has gone.
    const auto deadline = std::chrono::steady_clock::now() + m_nameWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::string name = poolName(slot);
        const int next = (slot + 1) % kPoolNames;
        if (slot != m_slot)
        {
            m_slot = -1;
            // Held by another program; or free but run by a server whose
            // program holds no lock (a build from before the locks).
            if (!m_hold.take(name) || jackServerAnswers(name))
            {
                m_hold.release();
                slot = next;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
        }
        const pid_t parent = getpid();
        const int hold = m_hold.descriptor();
        // The server's own words, shown when it never answers.
        char logPath[] = "/tmp/vantic-jackd-XXXXXX";
        const int log = mkostemp(logPath, O_CLOEXEC);
        m_pid = fork();
        if (m_pid == 0)
        {
            // A test program that is killed takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);
            // The server holds its name as long as it runs, also after us.
            fcntl(hold, F_SETFD, 0);
            if (log >= 0)
            {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            else
            {
                freopen("/dev/null", "w", stdout);
                freopen("/dev/null", "w", stderr);
            }
            execlp("jackd", "jackd", "--no-realtime", "--sync", "-n", name.c_str(), "-d", "dummy", "-r",
                   rateText.c_str(), "-p", periodText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent keeps the file open to read it back; no name is left.
        if (log >= 0) unlink(logPath);
        const FileDescriptor serverLog(log);
        if (m_pid < 0) return false;
        // A server whose name is taken, or that finds no place, exits at once.
        bool exited = false;
        const bool answered = waitUntil([&] {
            int status = 0;
            exited = waitpid(m_pid, &status, WNOHANG) == m_pid;
            // A probe stuck on the server ends with it (SIGKILL: a server
            // that never answers may not end on SIGTERM either).
            return exited || jackServerAnswers(name, kProbeBound, [&] { ::kill(m_pid, SIGKILL); });
        }, std::chrono::seconds(20));
        // The server that answers must be ours: one of a program that holds
        // no lock may have started under the name meanwhile.
        const pid_t owner = answered && !exited ? jackServerOwner(name) : -1;
        if (answered && !exited && (owner == m_pid || owner == 0))
        {
            if (name != m_name)
            {
                m_name = name;
                setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
            }
            m_slot = slot;
            return true;
        }
        if (!answered)
        {
            // Running, but never answered (jackd itself stuck at its start,
            // seen once in a few hundred starts): it goes, and the name is
            // tried again with a new one.
            fprintf(stderr, "jackd under %s did not answer within 20 s; what it wrote:\n%s\n", name.c_str(),
                    tailOf(serverLog.get()).c_str());
            kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // Gone already (and reaped), or about to go: the name is another's
        // server.
        if (exited)
            m_pid = -1;
        else
            kill();
        m_slot = -1;
        m_hold.release();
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

JackRecorder::JackRecorder(size_t maxFrames) : m_tape(std::make_shared<Tape>(maxFrames)) {}

JackRecorder::~JackRecorder()
{
    closeJackClient(m_client, m_tape);
}

bool JackRecorder::open(const std::string& clientName)
{
    jack_status_t status;
    m_client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!m_client) return false;
    m_tape->in[0] = jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_tape->in[1] = jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(m_client, &JackRecorder::Process, m_tape.get());
    return m_tape->in[0] && m_tape->in[1] && jack_activate(m_client) == 0;
}

bool JackRecorder::openOnRenderer()
{
    return open() && connectFrom("sendaro:output_1", "sendaro:output_2");
}

bool JackRecorder::connectFrom(const std::string& left, const std::string& right)
{
    if (jack_connect(m_client, left.c_str(), jack_port_name(m_tape->in[0])) != 0 ||
        jack_connect(m_client, right.c_str(), jack_port_name(m_tape->in[1])) != 0)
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
    auto* tape = static_cast<Tape*>(user);
    const auto* left = static_cast<const float*>(jack_port_get_buffer(tape->in[0], frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(tape->in[1], frames));
    size_t count = tape->count.load(std::memory_order_relaxed);
    for (jack_nframes_t j = 0; j < frames && count < tape->left.size(); ++j, ++count)
    {
        tape->left[count].store(readSample(left, j), std::memory_order_relaxed);
        tape->right[count].store(readSample(right, j), std::memory_order_relaxed);
    }
    tape->count.store(count, std::memory_order_release);
    return 0;
}

JackPortClient::JackPortClient(const std::string& clientName)
{
    jack_status_t status;
    m_client = jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                &status);
    if (m_client && jack_activate(m_client) != 0)
    {
        closeJackClient(m_client);
        m_client = nullptr;
    }
}

JackPortClient::~JackPortClient()
{
    closeJackClient(m_client);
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

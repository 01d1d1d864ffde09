// The local server itself on loopback, fed raw client bytes: each input picks
// how the host answers (at once, from another thread, in pieces, with a file,
// twice, late or never), how the client sends (one to three connections, the
// piece size) and how it leaves (reads the answer, half-closes, closes,
// resets, or stays connected for a while), then sends its bytes. Every input ends with a plain request on a new
// connection that must be answered within kSanityBound: a server that has
// stopped serving fresh clients aborts the run, whatever the earlier inputs
// left behind.
//
// libFuzzer's time-out timer raises SIGALRM every few seconds, mostly on this
// (the main) thread: every blocking call of the client side goes on after an
// interruption, or an interrupted wait would pass for a server that does not
// answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "HttpConnection.h"
#include "HttpServer.h"
#include "Logger.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto kSanityBound = std::chrono::seconds(3);
constexpr size_t kHeldRequests = 32; // requests the host sits on before it answers them
constexpr size_t kLingering = 32;    // client connections left open across inputs

enum class HostAnswer : uint8_t
{
    AtOnce,           // inside the callback
    OtherThread,      // from the host's worker
    Pieces,           // kept open, two pieces and the end from the worker
    File,             // a small file from the worker
    MissingFile,      // the not-found page, from the worker
    InCallbackPieces, // kept open and ended inside the callback
    Twice,            // answered twice, then a piece after the end
    OpenHeld,         // kept open, held, ended a few inputs later
    Late,             // held, answered a few inputs later
    Count
};

enum class ClientEnd : uint8_t
{
    ReadThenClose,
    HalfClose,
    Close,
    Reset,
    Linger,
    Count
};

// The host: answers on its worker thread what the callback handed over.
class Host
{
public:
    Host() : m_thread([this] { run(); }) {}

    void post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_condition.notify_one();
    }

    // Holds a request unanswered; the oldest is answered once too many wait.
    void hold(const std::shared_ptr<AsyncHttpRequest>& request)
    {
        std::shared_ptr<AsyncHttpRequest> oldest;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(request);
            if (m_held.size() <= kHeldRequests) return;
            oldest = std::move(m_held.front());
            m_held.pop_front();
        }
        post(
            [oldest]
            {
                oldest->complete(200, {}, "late", false, false);
                oldest->sendData(""); // ends one kept open
            });
    }

    std::atomic<uint8_t> answer{0};

private:
    void run()
    {
        for (;;)
        {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex; // guards m_tasks, m_held
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_tasks;
    std::deque<std::shared_ptr<AsyncHttpRequest>> m_held;
    std::thread m_thread; // last: starts once the rest is made
};

std::string g_filePath;

void answer(Host& host, const std::shared_ptr<AsyncHttpRequest>& request)
{
    const HttpRequestHead* head = request->request();
    if (head && head->urlText() == "/sanity")
    {
        request->complete(200, {{"X-Sanity", "1"}}, "sane", false, false);
        return;
    }
    switch (static_cast<HostAnswer>(host.answer.load() % static_cast<uint8_t>(HostAnswer::Count)))
    {
    case HostAnswer::AtOnce: request->complete(200, {{"Content-Type", "text/plain"}}, "at once", false, false); break;
    case HostAnswer::OtherThread:
        host.post([request] { request->complete(404, {}, "elsewhere", false, false); });
        break;
    case HostAnswer::Pieces:
        host.post(
            [request]
            {
                request->complete(200, {}, "first", true, false);
                request->sendData("second");
                request->sendData("");
            });
        break;
    case HostAnswer::File: host.post([request] { request->streamFile(g_filePath, {}, [] {}); }); break;
    case HostAnswer::MissingFile:
        host.post([request] { request->streamFile("/nonexistent/vantic-fuzz", {}, [] {}); });
        break;
    case HostAnswer::InCallbackPieces:
        request->complete(201, {{"X-Piece", "1"}}, "one", true, false);
        request->sendData("two");
        request->sendData("");
        break;
    case HostAnswer::Twice:
        request->complete(500, {}, "first", false, false);
        host.post(
            [request]
            {
                request->complete(200, {}, "second", false, false);
                request->sendData("after");
            });
        break;
    case HostAnswer::OpenHeld:
        request->complete(200, {}, "open", true, false);
        host.hold(request);
        break;
    case HostAnswer::Late:
    case HostAnswer::Count: host.hold(request); break;
    }
}

struct Fixture
{
    Host host;
    HttpServer server;
    int port = -1;
    std::deque<int> lingering; // client descriptors left open

    Fixture()
    {
        Logger::GetShared()->setCallback([](LogLevel, const std::string&) {});
        char path[] = "/tmp/vantic-http-fuzz-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
        {
            const std::string body(70000, 'f');
            (void)!write(fd, body.data(), body.size());
            ::close(fd);
            g_filePath = path;
            std::atexit([] { unlink(g_filePath.c_str()); });
        }
        server.setCallback([this](const std::shared_ptr<AsyncHttpRequest>& request, void*) { answer(host, request); },
                           nullptr);
        port = server.start(0);
        if (port <= 0)
        {
            fprintf(stderr, "the local server did not start\n");
            abort();
        }
    }
};

Fixture& fixture()
{
    static Fixture* instance = new Fixture(); // lives for the whole run
    return *instance;
}

// Each client comes from its own loopback address (127.1.x.y, in turn): a run
// makes millions of connections, and the ones in TIME_WAIT would otherwise
// use up the ports of one address within minutes.
int connectClient(int port)
{
    static uint32_t next = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f010000u + 1 + next++ % 65000);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
    {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        // libFuzzer's timer signal may interrupt it; the connection goes on
        // being made.
        bool connected = false;
        if (errno == EINTR)
        {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof(error);
            int ready;
            do ready = poll(&p, 1, 3000);
            while (ready < 0 && errno == EINTR);
            connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            if (!connected) errno = error ? error : ETIMEDOUT;
        }
        if (!connected)
        {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

// Reads what arrives until the deadline, the peer's close, or done says so.
std::string readUntil(int fd, Clock::time_point deadline, const std::function<bool(const std::string&)>& done)
{
    std::string in;
    char buffer[8192];
    while (!done(in))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue; // an interrupted wait goes on
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
    }
    return in;
}

size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n > 2 ? n - 2 : 0;
}

void sanityCheck(Fixture& f, uint8_t answerMode, uint8_t endMode)
{
    const auto began = Clock::now();
    const int fd = connectClient(f.port);
    const int connectError = fd < 0 ? errno : 0;
    std::string in;
    if (fd >= 0)
    {
        static const char kRequest[] = "GET /sanity HTTP/1.1\r\nHost: sanity\r\n\r\n";
        while (send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) < 0 && errno == EINTR)
        {
        }
        in = readUntil(fd, began + kSanityBound,
                       [](const std::string& got) { return got.find("\r\n\r\nsane") != std::string::npos; });
        ::close(fd);
    }
    if (in.find("HTTP/1.1 200 OK\r\n") == 0 && in.find("\r\n\r\nsane") != std::string::npos) return;
    fprintf(stderr,
            "fresh request not answered within %lld ms (answer mode %u, client end %u, connect: %s): %zu bytes "
            "\"%s\"; %zu descriptors open, %d connection objects alive\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()),
            answerMode, endMode, connectError ? strerror(connectError) : "ok", in.size(), in.c_str(), openDescriptors(),
            HttpConnection::LiveCount());
    abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& f = fixture();
    fuzz::Reader in(data, size);
    const uint8_t answerMode = in.byte() % static_cast<uint8_t>(HostAnswer::Count);
    const uint8_t endMode = in.byte(); // how each client ends, and how many there are
    const size_t piece = 1 + in.byte() % 128;
    const std::string bytes = in.rest();
    f.host.answer = answerMode;

    // The bytes go out over one to three connections opened together, cut
    // at the same piece size.
    const size_t connections = 1 + endMode / static_cast<uint8_t>(ClientEnd::Count) % 3;
    std::vector<int> clients;
    for (size_t i = 0; i < connections; ++i)
        if (const int fd = connectClient(f.port); fd >= 0) clients.push_back(fd);
    for (size_t at = 0, turn = 0; at < bytes.size() && !clients.empty(); ++turn)
    {
        const int fd = clients[turn % clients.size()];
        const ssize_t sent = send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
    }
    for (const int fd : clients)
    {
        switch (static_cast<ClientEnd>(endMode % static_cast<uint8_t>(ClientEnd::Count)))
        {
        case ClientEnd::ReadThenClose:
            // Whatever comes quickly; most inputs get no answer at all.
            readUntil(fd, Clock::now() + std::chrono::milliseconds(2),
                      [](const std::string& got) { return !got.empty(); });
            ::close(fd);
            break;
        case ClientEnd::HalfClose:
            shutdown(fd, SHUT_WR);
            f.lingering.push_back(fd);
            break;
        case ClientEnd::Close: ::close(fd); break;
        case ClientEnd::Reset:
        {
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            ::close(fd);
            break;
        }
        case ClientEnd::Linger:
        case ClientEnd::Count: f.lingering.push_back(fd); break;
        }
    }
    while (f.lingering.size() > kLingering)
    {
        ::close(f.lingering.front());
        f.lingering.pop_front();
    }
    sanityCheck(f, answerMode, endMode);
    return 0;
}

/*
 * Runs an HTTP server on its own thread and carries the host's answers from other threads to it.
 * Each accepted socket becomes a connection, and each request reaches the host's callback as an
 * AsyncHttpRequest. Answers change the request's flags under its mutex and are then queued on the
 * loop, which writes them in the order queued. Files are opened by the calling thread and sent by
 * the loop. stop closes the connections and the listener on the loop, then joins the thread, after
 * which start can run again.
 */
#include "HttpServer.h"

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>

#include "FileDescriptor.h"
#include "HttpConnection.h"
#include "HttpListener.h"
#include "HttpResponse.h"
#include "Logger.h"
#include "Utils.h"


// ---------------------------------------------------------------- AsyncHttpRequest

AsyncHttpRequest::AsyncHttpRequest(std::shared_ptr<HttpResponse> response, const HttpRequestHead* request,
                                   int64_t id, std::shared_ptr<HttpLoop> loop)
    : m_request(request),
      m_response(std::move(response)),
      m_remoteAddress(m_response ? m_response->sharedRemoteAddress() : nullptr),
      m_id(id),
      m_loop(std::move(loop))
{
}

AsyncHttpRequest::~AsyncHttpRequest()
{
    std::shared_ptr<HttpFileStreamer> streamer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        streamer = std::move(m_streamer);
    }
    if (streamer) streamer->stop();
}

namespace
{
// Writes the decimal digits of a byte; returns the end.
char* putDecimal(char* out, unsigned value)
{
    // A zero inside the number is kept: 205 writes 2, then 20 % 10 = 0, then 5, while 7 writes one
    // digit. Values above 999 do not fit this scheme.
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

std::string dotted(const uint8_t* bytes)
{
    char text[64];
    char* end = text;
    for (int i = 0; i < 4; ++i)
    {
        if (i) *end++ = '.';
        end = putDecimal(end, bytes[i]);
    }
    return std::string(text, static_cast<size_t>(end - text));
}
} // namespace

// Four bytes are printed as IPv4. Sixteen bytes are IPv6, unless ten zero bytes and two ff bytes
// mark a mapped IPv4 address, whose last four bytes are then printed. Any other size, such as the
// empty unknown address, gives an empty string.
std::string AsyncHttpRequest::AddressAsText(const std::vector<uint8_t>& a)
{
    if (a.size() == 4) return dotted(a.data());
    if (a.size() != 16) return std::string();
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    if (mapped) return dotted(a.data() + 12);
    // Eight groups of four hex digits, every digit written.
    static constexpr char kHex[] = "0123456789abcdef";
    // 32 digits and 7 colons make 39 characters.
    char text[64];
    char* end = text;
    for (size_t i = 0; i < 16; ++i)
    {
        if (i && i % 2 == 0) *end++ = ':';
        *end++ = kHex[a[i] >> 4];
        *end++ = kHex[a[i] & 15];
    }
    return std::string(text, static_cast<size_t>(end - text));
}

// Claims the answer under the mutex and writes it afterwards. With keepOpen the response stays
// open for sendData; otherwise this is its end, and later answers are dropped.
void AsyncHttpRequest::complete(int status, const HttpHeaders& headers, std::string_view body, bool keepOpen, bool)
{
    // Answered on the loop with nothing queued before it (the host answering
    // from inside its callback): written at once, no hand-over.
    const bool onLoop = m_loop->onLoopThread();
    bool direct = false;
    bool writeHead = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_aborted || m_ended) return;
        // With pieces still queued, a direct write would overtake them, so the answer then queues
        // behind them even on the loop thread.
        if (onLoop && m_deferred == 0)
        {
            direct = true;
            writeHead = claimAnswer(keepOpen);
        }
        else
        {
            ++m_deferred;
        }
    }
    if (status < 100 || status > 599)
    {
        VLOG(LogLevel::Warning, "HTTP: Status %d cannot be sent; answering 500.", status);
        status = 500;
    }
    // Status 404 becomes "404 NOT OK"; HttpResponseFraming reads the number back from the leading
    // digits.
    std::string statusText = status == 200 ? std::string("200 OK") : fmt::sprintf("%d NOT OK", status);
    if (direct)
    {
        // The mutex is already released here: it is not recursive, and abort takes it too.
        writeAnswer(statusText, headers, body, keepOpen, writeHead);
        return;
    }
    // The caller's headers and body may be gone when the loop gets here, so they are copied; self
    // keeps the request alive until then.
    m_loop->defer([self = shared_from_this(), statusText = std::move(statusText), headers, body = std::string(body),
                   keepOpen] {
        bool head = false;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            --self->m_deferred;
            // Checked again, because the client may have gone or another answer may have ended the
            // response while this one waited.
            if (self->m_aborted || self->m_ended) return;
            head = self->claimAnswer(keepOpen);
        }
        self->writeAnswer(statusText, headers, body, keepOpen, head);
    });
}

// Call with m_mutex held. The first claim returns true, so status and headers are written once; a
// second complete after a keepOpen one adds only its body.
bool AsyncHttpRequest::claimAnswer(bool keepOpen)
{
    const bool writeHead = !m_headersSent;
    m_headersSent = true;
    if (!keepOpen) m_ended = true;
    return writeHead;
}

void AsyncHttpRequest::writeAnswer(const std::string& statusText, const HttpHeaders& headers, std::string_view body,
                                   bool keepOpen, bool writeHead)
{
    const auto& response = m_response;
    if (!response) return;
    if (writeHead)
    {
        // The status goes first: a header written before it would settle the status as 200 OK.
        response->writeStatus(statusText);
        for (const auto& [name, value] : headers) response->writeHeader(name, value);
    }
    if (keepOpen)
    {
        // The host may take any time until its next piece, so the connection must not time out
        // meanwhile.
        response->setTimeoutEnabled(false);
        response->write(body);
    }
    else
    {
        response->end(body);
    }
}

// Queues one piece of the body; an empty chunk ends the response. True means queued, not sent: a
// piece that comes after the end is still dropped on the loop. False means that the client has
// gone, too much is waiting or the loop has finished.
bool AsyncHttpRequest::sendData(const std::string& chunk)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_aborted) return false;
        // m_queued counts the bytes the loop has not taken yet, not those already handed to the
        // response.
        if (m_queued + chunk.size() > kMaxQueuedBytes)
        {
            // The loop has not even taken the earlier pieces: the client (or
            // the loop) is stuck, and holding more grows without end.
            m_aborted = true;
            VLOG(LogLevel::Warning, "HTTP: Client is not reading; closing its connection with %zu bytes queued.",
                 m_queued);
            // The connection belongs to the loop thread, so it is closed there and not here.
            m_loop->defer([self = shared_from_this()] {
                if (const auto response = self->response()) response->close();
            });
            return false;
        }
        // Counted before the call is queued: the loop may run it at once, and subtracting first
        // would wrap m_queued below zero.
        m_queued += chunk.size();
        ++m_deferred;
    }
    const bool queued = m_loop->defer([self = shared_from_this(), chunk] {
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // The piece leaves the count whether it is written or dropped below.
            self->m_queued -= chunk.size();
            --self->m_deferred;
            if (self->m_aborted || self->m_ended) return;
            // A later complete must not write a status or headers into the body.
            self->m_headersSent = true;
            if (chunk.empty()) self->m_ended = true;
        }
        const auto response = self->response();
        if (!response) return;
        if (chunk.empty())
            response->end({});
        else
            response->write(chunk);
    });
    if (!queued)
    {
        // The server has stopped: nobody will send this piece.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The dropped call will not undo its own counting, so it is undone here.
        m_queued -= chunk.size();
        --m_deferred;
        m_aborted = true;
    }
    return queued;
}

// Answers with a file. The completion runs after the whole file or a 404 has been answered; it
// does not run when the client goes, reading fails or the request was already answered.
void AsyncHttpRequest::streamFile(const std::string& path, const HttpHeaders& headers,
                                  std::function<void()> completion)
{
    auto streamer = std::make_shared<HttpFileStreamer>(path, headers);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only spares opening a file for nothing; the check that decides is made on the loop,
        // where the answer is claimed.
        if (m_aborted || m_ended || m_headersSent) return;
    }
    // Opened outside the lock, since the file system may be slow and the loop needs this mutex.
    streamer->open();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamer = streamer;
        ++m_deferred;
    }
    auto self = shared_from_this();
    // The request holds the streamer, the streamer holds this wrapper and the wrapper holds the
    // request. The ring breaks when the streamer clears m_completion, so every way a transfer ends
    // must do that.
    std::function<void()> wrapper = [self, completion = std::move(completion)] {
        VLOG(LogLevel::Debug, "Http: Streaming file %d is complete.", self->m_id);
        if (completion) completion();
    };
    m_loop->defer([self, streamer, wrapper = std::move(wrapper)]() mutable {
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            --self->m_deferred;
            // A response already started in pieces cannot take a file.
            if (self->m_aborted || self->m_ended || self->m_headersSent) return;
            self->m_headersSent = true;
            self->m_ended = true; // the streamer answers from now on
        }
        const auto response = self->response();
        if (response) streamer->streamFile(response, std::move(wrapper));
    });
}

const std::vector<uint8_t>& AsyncHttpRequest::getRemoteAddress() const
{
    static const std::vector<uint8_t>& none = *new std::vector<uint8_t>; // never destroyed: read until exit
    return m_remoteAddress ? *m_remoteAddress : none;
}

void AsyncHttpRequest::abort()
{
    std::shared_ptr<HttpResponse> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
    }
    // The response holds the connection and its buffers; a request the host
    // never answers must not keep them.
    released = std::move(m_response);
}

// ---------------------------------------------------------------- HttpFileStreamer

HttpFileStreamer::HttpFileStreamer(const std::string& path, const HttpHeaders& headers)
    : m_path(path), m_headers(headers)
{
}

HttpFileStreamer::~HttpFileStreamer()
{
    VLOG(LogLevel::Debug, "Http: Destroying file streamer.");
}

// On failure m_file stays invalid, which streamFile answers with a 404. Must run before
// streamFile.
void HttpFileStreamer::open()
{
    // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at
    // once instead of waiting; only a regular file is kept.
    FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    // Reads block again: sendfile must never take "try again" from the file
    // for a full socket.
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return;
    // The size is fixed here and becomes the announced length, whatever happens to the file later.
    m_totalSize = static_cast<uint64_t>(info.st_size);
    m_file = std::move(fd);
}

void HttpFileStreamer::streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> completion)
{
    m_completion = std::move(completion);
    if (!m_file.valid())
    {
        // The host's headers describe the file, so the 404 goes out without them.
        response->writeStatus("404 Not Found");
        response->writeHeader("Content-Type", "text/html; charset=utf-8");
        response->end("<b>404 Not Found</b>");
        callCompletion();
        return;
    }
    VLOG(LogLevel::Debug, "Http: Streaming file with %d bytes.", m_totalSize);

    bool hasContentType = false;
    // No status is written, so the response starts with the default 200 OK.
    for (const auto& [name, value] : m_headers)
    {
        response->writeHeader(name, value);
        if (boost::beast::iequals(name, "Content-Type")) hasContentType = true;
    }
    if (!hasContentType) response->writeHeader("Content-Type", "application/octet-stream");

    auto self = shared_from_this();
    // Replaces the abort handler that processRequest set. The request is already marked as ended,
    // so further answers are dropped without it. The captured self keeps the streamer and its
    // descriptor alive while the loop sends.
    response->onAborted([self] {
        VLOG(LogLevel::Debug, "Http: Aborting streaming file.");
        self->m_completion = nullptr;
        self->m_file.reset();
    });
    response->onWritable([](uint64_t offset) {
        VLOG(LogLevel::Debug, "Http: Streaming file is writable at offset %d.", offset);
    });
    // Never past the length announced, even when the file grows meanwhile.
    response->sendFile(m_file.get(), m_totalSize, [self](HttpFileSendResult result) { self->finish(result); });
}

// Runs on the loop once sending is over. Only a complete file calls the completion; the other
// results log, drop it and close the file.
void HttpFileStreamer::finish(HttpFileSendResult result)
{
    switch (result)
    {
    case HttpFileSendResult::Complete:
        VLOG(LogLevel::Debug, "Http: Done streaming file.");
        m_file.reset();
        callCompletion();
        return;
    case HttpFileSendResult::FileEnded:
        VLOG(LogLevel::Error, "Http: File %s ended before its announced length; closing the connection.", m_path);
        break;
    case HttpFileSendResult::ReadFailed:
        VLOG(LogLevel::Error, "Http: Error reading file data from %s", m_path);
        break;
    }
    // The client sees a short body; the answer is not complete.
    m_completion = nullptr;
    m_file.reset();
}

void HttpFileStreamer::callCompletion()
{
    // Moved out before the call, so it runs at most once even if it leads back here, and whatever
    // it captured is released afterwards.
    auto done = std::move(m_completion);
    m_completion = nullptr;
    if (done) done();
}

void HttpFileStreamer::stop()
{
    // Nothing runs on its own: the loop sends the file and lets go of it
    // when the response ends or the client goes.
    VLOG(LogLevel::Debug, "Http: Stopping file streamer.");
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    stop();
    // stop returns at once when nothing listens; destroying a thread that is still joinable would
    // end the process.
    if (m_thread.joinable()) m_thread.join();
}

// Takes effect at the next start: a running server keeps the copy it was started with.
void HttpServer::setCallback(HttpRequestCallback callback, void* userData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
    m_userData = userData;
}

// Returns once the port is bound or binding has failed, with the bound port or -1. On a running
// server the argument is ignored and the current port returned.
int HttpServer::start(int port)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_listenSocket)
    {
        if (m_thread.joinable()) m_thread.join();
        m_startDone = false;
        // The callback is copied while the mutex is held, so the server thread handles requests
        // without this lock.
        m_thread = std::thread([this, port, handler = Handler{m_callback, m_userData}]() mutable {
            run(port, std::move(handler));
        });
        // The wait releases the mutex, which run needs to report its result. The flag covers
        // spurious wakeups.
        m_startedCondition.wait(lock, [this] { return m_startDone; });
        // Joining with the mutex held works because run does not take it again after reporting.
        if (!m_listenSocket && m_thread.joinable()) m_thread.join();
    }
    return m_port;
}

void HttpServer::run(int port, Handler handler)
{
    Utils::SetThreadName("HTTP Server");
    // Shared, because the host may keep a request longer than the server runs; its defer then
    // returns false instead of reaching a destroyed loop.
    auto loop = std::make_shared<HttpLoop>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loop = loop;
    }
    auto listener = std::make_shared<HttpListener>(loop->context());
    const int bound = listener->listen(port);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bound >= 0)
        {
            m_listenSocket = listener;
            m_port = bound;
            VLOG(LogLevel::Debug, "HTTP: Serving on port %d.", bound);
        }
        else
        {
            m_port = -1;
            m_loop.reset();
            VLOG(LogLevel::Error, "HTTP: Failed to setup listener on port %d.", port);
        }
        // Set on failure too, or start would wait forever.
        m_startDone = true;
        m_startedCondition.notify_all();
    }
    if (bound >= 0)
    {
        auto shared = std::make_shared<Handler>(std::move(handler));
        // The listener holds this handler and the handler holds the loop; closing the listener
        // drops the handler and so releases both.
        listener->acceptLoop([this, loop, shared](boost::asio::ip::tcp::socket socket) {
            accept(loop, std::move(socket), shared);
        });
    }
    // After a failed bind there is no work and this returns at once. Otherwise it lasts until the
    // listener and the connections have no operations left.
    loop->runUntilDone();
    VLOG(LogLevel::Debug, "HTTP: Done serving.");
}

namespace
{
// Request ids: 1, 2, 3 ... for the life of the process, across servers.
std::atomic<int64_t>& requestCounter()
{
    static std::atomic<int64_t> counter{0};
    return counter;
}
} // namespace

void HttpServer::accept(const std::shared_ptr<HttpLoop>& loop, boost::asio::ip::tcp::socket socket,
                        const std::shared_ptr<Handler>& handler)
{
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        // Half-closed connections have a limit of their own in peerClosed and do not count here:
        // 10 sockets with 3 half-closed are 7 open. Each half-closed entry is also in m_sockets,
        // so the difference cannot wrap.
        const size_t open = m_sockets.size() - m_halfClosed.size();
        if (open >= m_maxConnections)
        {
            const auto now = std::chrono::steady_clock::now();
            if (now - m_lastRefusalReport >= std::chrono::seconds(1))
            {
                m_lastRefusalReport = now;
                VLOG(LogLevel::Warning, "HTTP: %zu connections open; refusing more.", open);
            }
            return; // the socket closes as it goes out of scope
        }
    }
    auto onRequest = [this, loop, handler](const std::shared_ptr<HttpResponse>& response,
                                           const HttpRequestHead& head) -> bool {
        const std::string method = head.method();
        // Method names are compared with their case; others, HEAD among them, get no request
        // object and no id.
        if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "OPTIONS")
            return false;
        processRequest(loop, response, head, ++requestCounter(), *handler);
        return true;
    };
    // The handlers hold a plain this, so the server must outlive the loop; the join in stop
    // ensures it.
    auto connection = std::make_shared<HttpConnection>(
        loop, std::move(socket), m_limits, std::move(onRequest),
        [this](HttpConnection* closed) { forget(closed); },
        [this](HttpConnection* ended) { peerClosed(ended); });
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        // Registered before start, so that forget and peerClosed find the connection. Both take
        // m_socketsMutex, so the lock is released before start is called.
        m_sockets.emplace(connection.get(), OpenConnection{connection, false, {}});
    }
    connection->start();
}

// The client has ended its sending side but may still read its answer, so the connection stays.
// When too many wait like this, the oldest is closed.
void HttpServer::peerClosed(HttpConnection* connection)
{
    // A reference of its own keeps the connection alive after the lock is released. close leads to
    // forget, which takes the same mutex and erases the reference in the map.
    std::shared_ptr<HttpConnection> evicted;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        const auto it = m_sockets.find(connection);
        // A second report for the same connection would list it twice and leave a stale entry
        // behind.
        if (it == m_sockets.end() || it->second.halfClosed) return;
        it->second.halfClosed = true;
        // New entries go to the end, so the front is the oldest. The position is stored so forget
        // can erase it without a search.
        it->second.halfClosedAt = m_halfClosed.insert(m_halfClosed.end(), connection);
        waiting = m_halfClosed.size();
        // With a limit of 2, the third waiting connection makes 3 > 2 and the first is closed.
        if (waiting > m_maxHalfClosed) evicted = m_sockets.at(m_halfClosed.front()).connection;
    }
    if (!evicted) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastEvictionReport >= std::chrono::seconds(1))
    {
        m_lastEvictionReport = now;
        VLOG(LogLevel::Warning,
             "HTTP: %zu connections wait for answers to clients that ended their side; closing the oldest.",
             waiting);
    }
    evicted->close(); // forgets it through its close handler
}

void HttpServer::forget(HttpConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    const auto it = m_sockets.find(connection);
    // While stop closes its connections the map is already empty, so their close handlers end
    // here.
    if (it == m_sockets.end()) return;
    if (it->second.halfClosed) m_halfClosed.erase(it->second.halfClosedAt);
    m_sockets.erase(it);
}

void HttpServer::processRequest(const std::shared_ptr<HttpLoop>& loop, const std::shared_ptr<HttpResponse>& response,
                                const HttpRequestHead& request, int64_t id, const Handler& handler)
{
    auto asyncRequest = std::make_shared<AsyncHttpRequest>(response, &request, id, loop);
    // Until the answer ends, a lost client marks the request as aborted and makes it let go of the
    // response.
    response->onAborted([asyncRequest] { asyncRequest->abort(); });
    if (handler.callback)
    {
        // An exception leaving the server thread would end the process. After a caught one the
        // request stays as the callback left it, perhaps unanswered.
        try
        {
            handler.callback(asyncRequest, handler.userData);
        }
        catch (const std::exception& error)
        {
            VLOG(LogLevel::Error, "HTTP: Request callback failed: %s", error.what());
        }
    }
    else
    {
        response->end({});
    }
    // The head is valid only while its parser lives, but the host may keep the request much
    // longer.
    asyncRequest->m_request = nullptr;
}

// Must not be called on the server thread, such as from the request callback, since it joins that
// thread. The mutex is held throughout, so start and setCallback on other threads wait until the
// server has ended.
void HttpServer::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_listenSocket) return;
    VLOG(LogLevel::Info, "HTTP: stop() — port %d", m_port);
    if (m_loop)
    {
        // The socket set is taken on the loop thread, so a connection accepted
        // just before the close is not missed.
        auto listener = m_listenSocket;
        m_loop->defer([this, listener] {
            std::unordered_map<HttpConnection*, OpenConnection> sockets;
            {
                std::lock_guard<std::mutex> socketsLock(m_socketsMutex);
                // Swapped out because each close may call forget, which locks the mutex and erases
                // from m_sockets; the loop below walks a map that nothing else changes.
                sockets.swap(m_sockets);
                m_halfClosed.clear();
            }
            VLOG(LogLevel::Info,
                 "HTTP: stop() — deferred close of %zu socket(s) + listener, waiting for thread.join()",
                 sockets.size());
            for (auto& entry : sockets) entry.second.connection->close();
            listener->close();
        });
    }
    else
    {
        m_listenSocket->close();
        VLOG(LogLevel::Info, "HTTP: stop() — no loop; closed listen socket directly");
    }
    const auto began = std::chrono::steady_clock::now();
    // Returns when the loop has run out of work, which the deferred closing brings about.
    if (m_thread.joinable()) m_thread.join();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    VLOG(LogLevel::Info, "HTTP: stop() — thread.join returned after %lld ms", static_cast<long long>(took));
    // The listener goes before the loop, because its acceptor and timer use the loop's context.
    m_listenSocket.reset();
    m_port = -1;
    m_loop.reset();
    m_startedCondition.notify_all();
}

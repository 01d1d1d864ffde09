#pragma once

// The local HTTP server: plain HTTP on one port of all interfaces. It answers
// nothing itself; every request becomes an AsyncHttpRequest handed to one
// callback, and is answered later, from any thread, with a complete reply, a
// reply sent in pieces, or a file (HttpFileStreamer). Sockets are touched only
// on the "HTTP Server" thread; other threads reach them by deferring calls to
// its loop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "RingBuffer.h"

class HttpConnection;
class HttpListener;
class HttpLoop;
class HttpRequestHead;
class HttpResponse;
class HttpFileStreamer;

using HttpHeaders = std::map<std::string, std::string>;

// One incoming request and its answer.
class AsyncHttpRequest : public std::enable_shared_from_this<AsyncHttpRequest>
{
public:
    AsyncHttpRequest(std::shared_ptr<HttpResponse> response, const HttpRequestHead* request, int64_t id,
                     std::shared_ptr<HttpLoop> loop);
    virtual ~AsyncHttpRequest();

    int64_t id() const { return m_id; }
    // Method, URL, query and headers; only during the request callback.
    const HttpRequestHead* request() const { return m_request; }
    // 4 bytes for IPv4, 16 for IPv6, empty when unknown.
    std::vector<uint8_t> getRemoteAddress() const;
    static std::string AddressAsText(const std::vector<uint8_t>& address);

    // Status line and headers go out with the first answer only; then the body
    // either ends the response or is its first piece (keepOpen).
    void complete(int status, const HttpHeaders& headers, const std::string& body, bool keepOpen, bool unused);
    // One more piece of an open response; an empty piece ends it. False when
    // the client has gone.
    bool sendData(const std::string& chunk);
    void streamFile(const std::string& path, const HttpHeaders& headers, std::function<void()> completion);
    void abort();

private:
    friend class HttpServer;

    const HttpRequestHead* m_request;
    std::shared_ptr<HttpResponse> m_response; // used on the loop thread only
    int64_t m_id;
    std::shared_ptr<HttpLoop> m_loop;
    std::mutex m_mutex; // guards m_aborted, m_headersSent, m_ended, m_streamer
    bool m_aborted = false;
    bool m_headersSent = false;
    bool m_ended = false;
    std::shared_ptr<HttpFileStreamer> m_streamer;
};

// Sends a file as the body of a response: a reader thread fills a ring from
// the file, the loop sends it in blocks and follows the socket's back-pressure.
class HttpFileStreamer : public std::enable_shared_from_this<HttpFileStreamer>
{
public:
    static constexpr size_t kRingSize = 524288;
    static constexpr size_t kBackSize = 32768;
    static constexpr size_t kReadSize = 131072;
    static constexpr size_t kBlockSize = 32768;
    static constexpr int kBlocksPerTurn = 8; // blocks one send call may write in a row

    HttpFileStreamer(std::shared_ptr<HttpLoop> loop, const std::string& path, const HttpHeaders& headers);
    virtual ~HttpFileStreamer();

    // On the loop thread: starts the answer (or sends the 404 page).
    void streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> completion);
    bool sendBlock(const std::shared_ptr<HttpResponse>& response);
    void tickleReader(bool wantBlock);
    void runReaderThread(std::shared_ptr<HttpResponse> response);
    void stop();

private:
    void finish(const std::shared_ptr<HttpResponse>& response);
    void callCompletion(); // loop thread: once, then released

    FILE* m_file = nullptr;
    uint64_t m_totalSize = 0;
    uint64_t m_bytesRead = 0; // reader thread only
    RingBuffer m_buffer;
    std::string m_path;
    HttpHeaders m_headers;
    std::mutex m_mutex; // pairs with m_condition; m_wantBlock is set under it
    std::atomic<bool> m_wantBlock{true};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_endOfFile{false};
    std::condition_variable m_condition;
    std::thread m_thread;
    std::shared_ptr<HttpLoop> m_loop;
    std::function<void()> m_completion; // loop thread only
    bool m_complete = false;            // loop thread only: the response took the whole file
};

class HttpServer
{
public:
    using HttpRequestCallback = std::function<void(const std::shared_ptr<AsyncHttpRequest>& request, void* userData)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void setCallback(HttpRequestCallback callback, void* userData);
    // The port listened on (the system's choice for 0), or -1.
    int start(int port);
    void stop();

    // How long a connection may sit without traffic; 10 s unless changed
    // before start.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

private:
    void run(int port);
    void acceptNext(const std::shared_ptr<HttpLoop>& loop, const std::shared_ptr<HttpListener>& listener);
    void processRequest(const std::shared_ptr<HttpLoop>& loop, const std::shared_ptr<HttpResponse>& response,
                        const HttpRequestHead& request, int64_t id);

    std::thread m_thread;
    std::condition_variable m_startedCondition;
    std::mutex m_mutex; // guards start and stop, m_listenSocket, m_port, m_loop, m_startDone
    std::shared_ptr<HttpListener> m_listenSocket;
    int m_port = -1;
    bool m_startDone = false;
    HttpRequestCallback m_callback;
    void* m_userData = nullptr;
    std::shared_ptr<HttpLoop> m_loop;
    std::chrono::milliseconds m_idleTimeout{10000};
    std::mutex m_socketsMutex; // guards m_sockets
    std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> m_sockets;
};

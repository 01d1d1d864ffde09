#pragma once

// Real HTTP peers for tests, started and stopped by the test on loopback.
//
// FakeMediaServer runs tools/fake_media_server.py (its controls are listed
// at the top of that file): one port on 127.0.0.1, 127.0.0.2 and 127.0.0.3
// (url(0), url(1), url(2): the local, remote and relay connections), stored
// parts with ranges under /bytes/<N> or a root directory, a behaviour
// prefix "/_b/<list>/" (status=N, getstatus=N, headstatus=N, norange, rangefrom0, nolength, endless,
// overlength=N, drop=N, stall=MS, stallfirst=MS, headstall=MS, stallbody=MS, throttle=BPS, redirect=once|loop|file,
// type=TEXT) that a connection URI or an endpoint can carry, the transcode start and decision
// endpoints, play-queue JSON, and a request log read with requests().
//
// NginxServer runs Debian's nginx on a free loopback port over a root
// directory, with plain HTTP and TLS; the TLS certificate is signed by a CA
// made with openssl for this server alone (caPath()). "/_redirect?to=URL"
// answers 302 to URL (given unencoded); "/_small" answers 64 "v" from memory.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestSupport.h"

namespace test_support
{
struct LoggedRequest
{
    std::string method;
    std::string path;  // as sent, behaviour prefix included
    std::string query; // raw text after "?"
    std::map<std::string, std::string> headers; // lower-case names
    std::string address; // the server address that took the request
    std::string body;
    double time = 0; // seconds since the epoch
    // A range from the resource's end (answered 416): what a reader asks
    // after a download, for the server to confirm the length; no media.
    bool pastEnd = false;
};

// A child process whose standard input is a pipe held by the test: the child
// also ends when the test process dies.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv; with captureStdout the first output line is returned by
    // readLine.
    bool start(const std::vector<std::string>& argv, bool captureStdout);
    std::string readLine(int timeoutMs);
    void stop();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

class FakeMediaServer
{
public:
    // rootDir: where other paths are served from ("" for none).
    explicit FakeMediaServer(const std::string& rootDir = "");

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.<index + 1>:<port>"
    std::string url(int index = 0) const;

    std::vector<LoggedRequest> requests() const;
    void reset() const;
    void setPlayQueue(const std::string& json) const;

private:
    ChildProcess m_process;
    int m_port = 0;
};

class NginxServer
{
public:
    explicit NginxServer(const std::string& rootDir);

    bool ok() const { return m_httpPort > 0; }
    pid_t pid() const { return m_process.pid(); } // the one process that serves
    std::string httpUrl() const;  // http://127.0.0.1:<port>
    std::string httpsUrl() const; // https://127.0.0.1:<port>
    const std::string& caPath() const { return m_caPath; }

private:
    TempDir m_dir;
    ChildProcess m_process;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    std::string m_caPath;
};

// A free TCP port on 127.0.0.1 (free when asked).
int freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool canConnect(int port);
// Plain blocking HTTP GET over libcurl; the body, status in *status.
std::string httpGet(const std::string& url, long* status = nullptr, const std::string& method = "GET");
} // namespace test_support

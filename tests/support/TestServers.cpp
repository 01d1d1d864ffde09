/*
 * Launches helper servers as child processes, waits until they can be reached on loopback, and
 * queries them through libcurl. Both server constructors publish a port only once the child has
 * announced it or accepted a connection, so a failure at an earlier step leaves the port at 0 and
 * ok() false; check ok() before using a URL. The child's lifetime hangs on its ChildProcess
 * member, whose destructor stops and reaps it. In NginxServer that member is declared after the
 * temporary directory, so the process ends before its configuration and keys are deleted.
 */
#include "TestServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <rapidjson/document.h>

#include "NetworkRequest.h"

namespace test_support
{
namespace
{
// The bare name works as a fallback because ChildProcess::start uses execvp, which searches PATH.
std::string pythonPath()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A libcurl write callback: user must point to a std::string, and returning anything but the full
// byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}
} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool captureStdout)
{
    // Close-on-exec keeps these ends out of other children; a stray copy of the stdin write end
    // would keep this child from seeing end of file when stop() closes ours.
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (captureStdout && pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return false;
    }
    // The argument array is built before fork, since allocating in the child of a threaded process
    // can deadlock. It borrows argv's strings and needs the closing null for execvp.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // A test program that is killed takes its servers with it (the
        // signal follows the forking thread: start servers from the test's
        // own thread, not from a short-lived one).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        if (captureStdout) dup2(out[1], 1);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test. start() still returns true in that case, so callers notice through a
        // missing line or a port that never opens.
        _exit(127);
    }
    // The parent drops the child's ends; while it held the stdout write end, readLine could never
    // see end of file.
    close(in[0]);
    if (captureStdout) close(out[1]);
    if (pid < 0)
    {
        close(in[1]);
        if (captureStdout) close(out[0]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    m_stdout = captureStdout ? out[0] : -1;
    return true;
}

// Reads a byte at a time so that nothing after the newline is consumed and a later call continues
// there. On timeout or end of file it returns what has arrived so far, possibly an empty string.
std::string ChildProcess::readLine(int timeoutMs)
{
    std::string line;
    if (m_stdout < 0) return line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd fd{m_stdout, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The deadline may pass after the loop's check, and a negative timeout would make poll
        // wait forever, hence the minimum of 1 ms. A timeout or an interrupted poll goes back to
        // the deadline check.
        if (poll(&fd, 1, std::max(1, left)) <= 0) continue;
        char c;
        if (read(m_stdout, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Closes stdin and sends SIGTERM, then polls for up to 500 × 10 ms, about 5 seconds, before using
// SIGKILL. The pid is cleared once reaped, so a second call, such as the destructor's, does
// nothing and cannot signal a reused pid.
void ChildProcess::stop()
{
    if (m_pid <= 0) return;
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i)
    {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            reaped = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    if (m_stdout >= 0) close(m_stdout);
    m_stdout = -1;
    m_pid = -1;
}

FakeMediaServer::FakeMediaServer(const std::string& rootDir)
{
    std::vector<std::string> argv = {pythonPath(), std::string(VANTIC_SOURCE_DIR) + "/tools/fake_media_server.py"};
    if (!rootDir.empty())
    {
        argv.push_back("--root");
        argv.push_back(rootDir);
    }
    if (!m_process.start(argv, true)) return;
    const std::string line = m_process.readLine(15000);
    // For "PORT 8080" the number starts at offset 5. An empty line, from a timeout or a child that
    // exited, leaves m_port at 0.
    if (line.rfind("PORT ", 0) == 0) m_port = std::stoi(line.substr(5));
}

std::string FakeMediaServer::url(int index) const
{
    return "http://127.0.0." + std::to_string(index + 1) + ":" + std::to_string(m_port);
}

std::vector<LoggedRequest> FakeMediaServer::requests() const
{
    std::vector<LoggedRequest> out;
    const std::string text = httpGet(url() + "/_control/log");
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    // A failed fetch gives an empty body, which is a parse error, so an empty result can mean
    // either no requests or no answer.
    if (doc.HasParseError() || !doc.IsArray()) return out;
    for (const auto& e : doc.GetArray())
    {
        LoggedRequest r;
        r.method = e["method"].GetString();
        r.path = e["path"].GetString();
        r.query = e["query"].GetString();
        r.address = e["address"].GetString();
        r.body = e["body"].GetString();
        r.time = e["time"].GetDouble();
        // This field is optional in the log; the others are read without a check and must be
        // present.
        r.pastEnd = e.HasMember("past_end") && e["past_end"].IsBool() && e["past_end"].GetBool();
        for (const auto& h : e["headers"].GetObject()) r.headers[h.name.GetString()] = h.value.GetString();
        out.push_back(std::move(r));
    }
    return out;
}

void FakeMediaServer::reset() const
{
    httpGet(url() + "/_control/reset", nullptr, "POST");
}

void FakeMediaServer::setPlayQueue(const std::string& json) const
{
    NetworkRequest::GlobalInit();
    CURL* h = curl_easy_init();
    std::string sink;
    const std::string target = url() + "/_control/playqueue";
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // Setting the fields makes this a POST. libcurl keeps the pointer without copying, so json
    // must outlive the perform call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
}

NginxServer::NginxServer(const std::string& rootDir)
{
    const std::string d = m_dir.path();
    m_caPath = d + "/ca.pem";
    // Clients match the host in the URL against subjectAltName, so the IP entry is needed for
    // httpsUrl().
    writeFile(d + "/server.ext",
              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string q = shellQuote(d);
    const std::string cmd =
        "cd " + q + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vantic Test CA' " +
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
        " && openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=localhost'" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
        " -extfile server.ext";
    // The && chain stops at the first failing step, and the parentheses silence all of them with
    // one redirection.
    if (runCommand("(" + cmd + ") >/dev/null 2>&1").exitCode != 0) return;

    // The ports are released before nginx binds them, so another process may take one in between;
    // each attempt picks a new pair.
    for (int attempt = 0; attempt < 5 && m_httpPort == 0; ++attempt)
    {
        const int http = freeLoopbackPort();
        const int https = freeLoopbackPort();
        // The first port is already closed when the second is requested, so both calls can return
        // the same number.
        if (http <= 0 || https <= 0 || http == https) continue;
        const std::string conf = d + "/nginx.conf";
        // With no daemon and no master, nginx stays the very process that was forked, which is the
        // one stop() signals.
        writeFile(conf, "master_process off;\ndaemon off;\nworker_processes 1;\nerror_log " + d +
                            "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                            "  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
                            "  client_body_temp_path " + d + "/body;\n"
                            "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n"
                            "    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n"
                            "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d +
                            "/server.key;\n    root " + rootDir + ";\n"
                            "    location = /_redirect { return 302 $arg_to; }\n"
                            "    location = /_small { return 200 \"" + std::string(64, 'v') + "\"; }\n  }\n}\n");
        if (!m_process.start({"nginx", "-e", d + "/error.log", "-p", d, "-c", conf}, false)) return;
        // Both listeners must accept before either port is stored; a nonzero m_httpPort also ends
        // the loop.
        if (waitUntil([&] { return canConnect(http) && canConnect(https); }, std::chrono::seconds(10)))
        {
            m_httpPort = http;
            m_httpsPort = https;
        }
        else
            m_process.stop();
    }
}

std::string NginxServer::httpUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_httpPort);
}

std::string NginxServer::httpsUrl() const
{
    return "https://127.0.0.1:" + std::to_string(m_httpsPort);
}

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then reads the choice. Any failure returns
    // -1.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool canConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Transfer errors are not reported: the body holds whatever arrived, and the status is 0 if no
// response came within the 10 second limit.
std::string httpGet(const std::string& url, long* status, const std::string& method)
{
    NetworkRequest::GlobalInit();
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // An empty field string sends a POST with no body. Other methods only replace the request
    // word, and libcurl still treats the response as one to a GET.
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    else if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_perform(h);
    if (status) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(h);
    return body;
}
} // namespace test_support

/*
 * Probes the connections on detached threads that share one Result, through which they also learn
 * that another thread has finished or that stop() was called. run() starts the threads, the caller
 * polls or waits, and each thread retries in test() until the shared result is settled or its
 * attempts run out. Every thread holds a reference to the tester, so the destructor cannot run
 * before the last one has let go.
 */
#include "ConnectionTester.h"

#include <chrono>
#include <thread>

#include "CurlEasy.h"
#include "Logger.h"
#include "NetworkConnection.h"
#include "NetworkRequest.h"
#include "Utils.h"

namespace
{
constexpr std::string_view kTranscodeStart = "/audio/:/transcode/universal/start";
constexpr std::string_view kTranscodeDecision = "/audio/:/transcode/universal/decision";
} // namespace

ConnectionTester::ConnectionTester(const std::vector<std::shared_ptr<NetworkConnection>>& connections,
                                   const std::string& path)
    : m_result(std::make_shared<Result>()), m_connections(connections), m_path(path)
{
    // A test never starts a transcode on the server.
    const size_t at = m_path.find(kTranscodeStart);
    // Only the matched part is replaced, so a query behind it survives: a path ending in start?a=1
    // then ends in decision?a=1.
    if (at != std::string::npos) m_path.replace(at, kTranscodeStart.size(), kTranscodeDecision);
}

ConnectionTester::~ConnectionTester()
{
    m_result->complete(nullptr);
}

void ConnectionTester::run()
{
    // Throws when no shared_ptr owns the tester, so run() cannot be called from the constructor or
    // on a stack object.
    auto self = shared_from_this();
    for (const auto& connection : m_connections)
    {
        if (!connection) continue;
        if (connection->relay)
            std::thread([self, result = m_result, connection, path = m_path] {
                self->testAfterDelay(result, connection, path, kRelayDelayMs);
            }).detach();
        else
            std::thread([self, result = m_result, connection, path = m_path] {
                self->test(result, connection, path);
            }).detach();
    }
}

bool ConnectionTester::completed() const
{
    return m_result->completed();
}

std::shared_ptr<NetworkConnection> ConnectionTester::result() const
{
    return m_result->result();
}

std::shared_ptr<NetworkConnection> ConnectionTester::waitForCompletion()
{
    return m_result->waitForCompletion();
}

void ConnectionTester::stop()
{
    m_result->abort();
}

void ConnectionTester::testAfterDelay(std::shared_ptr<Result> result, std::shared_ptr<NetworkConnection> connection,
                                      std::string path, int delayMs)
{
    Utils::SetThreadName("Connection Tester");
    // Serves as a delay that a result can cut short: once a connection has been found, the relay
    // is not probed at all. A null answer goes on to test(), whose loop condition ends it at once
    // if the result is already completed or aborted.
    if (result->waitForCompletion(delayMs)) return;
    test(std::move(result), std::move(connection), std::move(path));
}

void ConnectionTester::test(std::shared_ptr<Result> result, std::shared_ptr<NetworkConnection> connection,
                            std::string path)
{
    Utils::SetThreadName("Connection Tester");
    // Without a leading slash the path is taken as the complete URL, and the connection's uri is
    // not used for it.
    const std::string url = !path.empty() && path[0] == '/' ? connection->uri + path : path;
    NetworkRequest::GlobalInit();

    int attempts = 0;
    while (attempts <= kMaxAttempts - 1 && !result->completed() && !result->aborted())
    {
        CurlEasy handle = CurlEasy::Make();
        if (!handle.ok())
        {
            VLOG(LogLevel::Error, "Connection Tester: Failure creating network handle.");
            result->complete(nullptr);
            break;
        }
        handle.setOption(CURLOPT_URL, url.c_str());
        handle.setOption(CURLOPT_NOBODY, 1L);
        // Turns an HTTP status of 400 or more into a failed transfer, so CURLE_OK below also means
        // that the status was lower.
        handle.setOption(CURLOPT_FAILONERROR, 1L);
        handle.setOption(CURLOPT_CONNECTTIMEOUT, 15L);
        // Works together with the next option: a transfer slower than 1024 bytes per second for 15
        // seconds is given up.
        handle.setOption(CURLOPT_LOW_SPEED_TIME, 15L);
        handle.setOption(CURLOPT_LOW_SPEED_LIMIT, 1024L);
        // The CA bundle, the address pin (kept with the handle) and http(s)
        // only, as for every transfer; a handle that cannot be held to that
        // counts as one that could not be made.
        if (!NetworkRequest::ApplyTransportSetup(handle, connection))
        {
            VLOG(LogLevel::Error, "Connection Tester: Failure creating network handle.");
            result->complete(nullptr);
            break;
        }

        const CURLcode code = curl_easy_perform(handle.get());
        if (code == CURLE_OK)
        {
            if (!result->completed())
                VLOG(LogLevel::Info, "Connection Tester: success for %s!", connection->uri);
            result->complete(connection);
        }
        else
        {
            // Stays 0 when no HTTP answer arrived, so a failed connect is retried, while a 404
            // ends the test for all connections.
            long status = 0;
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
            VLOG(LogLevel::Warning, "Connection Tester: Failure (%d, HTTP code %d) for %s", static_cast<int>(code),
                 static_cast<int>(status), connection->uri);
            if (status >= 400)
            {
                // The server itself refused the path: no connection will do.
                result->complete(nullptr);
                break;
            }
        }
        // Frees the handle now, so that it is not held during the pause.
        handle = CurlEasy();
        // stop() does not cut this sleep short; the loop condition notices it afterwards. The
        // pause also follows the tenth failure.
        if (!result->completed()) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelayMs));
        ++attempts;
    }

    if (!result->completed())
    {
        // A stop before the tenth failure leaves the count below the limit and is not logged as
        // exhaustion.
        if (attempts >= kMaxAttempts)
            VLOG(LogLevel::Error, "Connection Tester: Failure after too many attempts for %s", connection->uri);
        result->complete(nullptr);
    }
}

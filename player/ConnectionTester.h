#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AsyncResult.h"

class NetworkConnection;

// Probes every connection of a source in parallel with "HEAD" requests for
// a path, one detached "Connection Tester" thread per connection; relays
// start 2000 ms late. The first success is the result; an HTTP answer of
// 400 or more, running out of attempts, a stop or the tester's end finish
// the test without a connection. Must be owned by a std::shared_ptr.
class ConnectionTester : public std::enable_shared_from_this<ConnectionTester>
{
public:
    using Result = AsyncResult<std::shared_ptr<NetworkConnection>>;

    ConnectionTester(const std::vector<std::shared_ptr<NetworkConnection>>& connections, const std::string& path);
    ~ConnectionTester();

    void run();
    bool completed() const;
    std::shared_ptr<NetworkConnection> result() const;
    std::shared_ptr<NetworkConnection> waitForCompletion();
    void stop();

    // The path that is probed (a transcode start becomes its decision).
    const std::string& path() const { return m_path; }

    static constexpr int kRelayDelayMs = 2000;
    static constexpr int kMaxAttempts = 10;
    static constexpr int kRetryDelayMs = 5000;

private:
    void test(std::shared_ptr<Result> result, std::shared_ptr<NetworkConnection> connection, std::string path);
    void testAfterDelay(std::shared_ptr<Result> result, std::shared_ptr<NetworkConnection> connection,
                        std::string path, int delayMs);

    std::shared_ptr<Result> m_result;
    std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    std::string m_path;
};

#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "LoudnessAnalyzer.h"

// Analyses fully cached tracks, one at a time, on its own low-priority thread
// ("vantic-analyzer"), and hands each finished result to the callback.
class TrackAnalyzer
{
public:
    using ResultCallback = std::function<void(const std::string& uuid, const AnalysisResult& result)>;

    explicit TrackAnalyzer(ResultCallback callback);
    ~TrackAnalyzer();
    TrackAnalyzer(const TrackAnalyzer&) = delete;
    TrackAnalyzer& operator=(const TrackAnalyzer&) = delete;

    // Queues the file of a track; a uuid already queued or being analysed is ignored.
    void submit(const std::string& uuid, const std::string& path);
    // Drops a queued job, or stops the running one at its next block; a
    // later submit of the uuid queues it again, even while the cancelled
    // analysis still winds down.
    void cancel(const std::string& uuid);
    // The same for many uuids, with one pass over the queue.
    void cancel(const std::vector<std::string_view>& uuids);
    void cancelAll();

    struct Job
    {
        std::string uuid;
        std::string path;
    };

private:
    // Both run on "vantic-analyzer".
    void workerLoop();
    // Analyses one job and reports it; catches and logs whatever the
    // analysis or the result callback throws.
    void runJob(const Job& job);

    ResultCallback m_resultCallback;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_condition;      // signals m_queue and m_stop
    std::deque<Job> m_queue;                  // guarded by m_mutex
    std::unordered_set<std::string> m_pending; // guarded by m_mutex: queued or running
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cancelCurrent{false};
    std::string m_currentUuid;                // guarded by m_mutex
    LoudnessAnalyzer m_analyzer;
};

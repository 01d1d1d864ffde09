#include "TrackAnalyzer.h"

#include <algorithm>
#include <exception>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Logger.h"
#include "Utils.h"

TrackAnalyzer::TrackAnalyzer(ResultCallback callback) : m_resultCallback(std::move(callback))
{
    m_thread = std::thread([this] { workerLoop(); });
}

TrackAnalyzer::~TrackAnalyzer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_cancelCurrent = true;
        m_queue.clear();
    }
    m_condition.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void TrackAnalyzer::submit(const std::string& uuid, const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pending.insert(uuid).second)
            return;
        m_queue.push_back(Job{uuid, path});
    }
    m_condition.notify_one();
}

void TrackAnalyzer::cancel(const std::string& uuid)
{
    cancel(std::vector<std::string_view>{uuid});
}

void TrackAnalyzer::cancel(const std::vector<std::string_view>& uuids)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (uuids.empty() || (m_pending.empty() && m_currentUuid.empty())) return;
    if (!m_queue.empty())
    {
        // The queue holds a uuid at most once (m_pending): one pass drops them all.
        const std::unordered_set<std::string_view> gone(uuids.begin(), uuids.end());
        std::erase_if(m_queue, [&](const Job& job) { return gone.count(job.uuid) != 0; });
    }
    if (!m_currentUuid.empty() && std::find(uuids.begin(), uuids.end(), m_currentUuid) != uuids.end())
    {
        // The running analysis stops at its next block. The uuid is no longer
        // wanted, so a submit from here on queues it afresh (it runs once this
        // one has wound down).
        m_cancelCurrent = true;
    }
    if (!m_pending.empty())
        for (const std::string_view uuid : uuids) m_pending.erase(std::string(uuid));
}

void TrackAnalyzer::cancelAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelCurrent = true;
    m_queue.clear();
    // The running job keeps its place until it has wound down, so that a
    // submit meanwhile cannot queue the same uuid a second time.
    m_pending.clear();
    if (!m_currentUuid.empty())
        m_pending.insert(m_currentUuid);
}

void TrackAnalyzer::workerLoop()
{
    Utils::SetThreadName("vantic-analyzer");
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);

    while (true)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
            if (m_stop)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_currentUuid = job.uuid;
            m_cancelCurrent = false;
        }

        runJob(job);
    }
}

void TrackAnalyzer::runJob(const Job& job)
{
    VLOG(LogLevel::Info, "Analyzer: Starting analysis of %s.", job.uuid);
    // Nothing thrown here may end the thread (and with it the process): a
    // failed analysis counts as invalid, and the next job runs.
    AnalysisResult result;
    try
    {
        result = m_analyzer.analyzeFile(job.path, m_cancelCurrent);
    }
    catch (const std::exception& error)
    {
        VLOG(LogLevel::Error, "Analyzer: Analysis of %s failed: %s", job.uuid, error.what());
    }
    catch (...)
    {
        VLOG(LogLevel::Error, "Analyzer: Analysis of %s failed: unknown exception", job.uuid);
    }

    bool cancelled = m_cancelCurrent.load();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A uuid submitted again after its cancel is queued: it stays pending.
        const bool queuedAgain = std::any_of(m_queue.begin(), m_queue.end(),
                                             [&](const Job& queued) { return queued.uuid == job.uuid; });
        if (!queuedAgain) m_pending.erase(job.uuid);
        m_currentUuid.clear();
    }

    if (cancelled || !result.valid)
    {
        VLOG(LogLevel::Info, "Analyzer: Skipped result for %s (cancelled=%d valid=%d).", job.uuid, cancelled ? 1 : 0,
             result.valid ? 1 : 0);
        return;
    }
    if (!m_resultCallback) return;
    try
    {
        m_resultCallback(job.uuid, result);
    }
    catch (const std::exception& error)
    {
        VLOG(LogLevel::Error, "Analyzer: Result callback for %s failed: %s", job.uuid, error.what());
    }
    catch (...)
    {
        VLOG(LogLevel::Error, "Analyzer: Result callback for %s failed: unknown exception", job.uuid);
    }
}

/*
 * Records a reader's callbacks for later checks and reads a reader to its end under a time limit.
 * The callbacks may come on other threads, so the lists are guarded by a mutex and handed out as
 * copies.
 */
#include "ReaderFixtures.h"

#include <condition_variable>
#include <pthread.h>
#include <thread>

namespace test_support
{
void RecordingObserver::onBuffering(bool buffering)
{
    // Linux thread names have at most 15 characters plus the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(buffering);
    m_threads.emplace_back(name);
}

std::vector<std::string> RecordingObserver::bufferingThreads() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_threads;
}

void RecordingObserver::onCachingComplete(const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_keys.push_back(key);
    }
    // Counted after the key is stored, so the list is never behind the count.
    ++completed;
}

void RecordingObserver::onCachingErrored(const std::string&)
{
    ++errored;
}

std::vector<bool> RecordingObserver::bufferingEvents() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingObserver::completedKeys() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_keys;
}

ReadResult readToEnd(CachingFileReader& reader, size_t chunk, std::chrono::milliseconds limit, size_t maxBytes)
{
    ReadResult result;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false; // guarded by mutex
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, limit, [&] { return finished; }))
        {
            result.timedOut = true;
            // Unlocked before close(), so the reading loop can take the mutex to finish while
            // close() still runs.
            lock.unlock();
            reader.close();
        }
    });
    std::vector<char> buffer(chunk);
    while (result.data.size() < maxBytes)
    {
        // The last request is trimmed to the limit: with chunk 4096 and maxBytes 10000 it asks for
        // 4096, 4096 and 1808 if reads come back full.
        const long n = reader.read(std::min(chunk, maxBytes - result.data.size()), buffer.data());
        result.last = n;
        if (n <= 0) break;
        result.data.append(buffer.data(), static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    // The watchdog refers to locals of this function, so it must end before they do.
    watchdog.join();
    return result;
}
} // namespace test_support

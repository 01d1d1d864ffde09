#pragma once

// Helpers for tests of CachingFileReader: an observer that records what it
// is told, and a bounded read of a whole resource.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CachingFileReader.h"
#include "CachingFileReaderObserver.h"

namespace test_support
{
class RecordingObserver : public CachingFileReaderObserver
{
public:
    bool onBufferingEnabled() override { return enabled.load(); }
    void onBuffering(bool buffering) override;
    void onCachingComplete(const std::string& key) override;
    void onCachingErrored(const std::string& key) override;
    std::vector<bool> bufferingEvents() const;
    // The names of the threads that delivered the buffering changes.
    std::vector<std::string> bufferingThreads() const;
    std::vector<std::string> completedKeys() const;

    std::atomic<bool> enabled{true};
    std::atomic<int> completed{0};
    std::atomic<int> errored{0};

private:
    mutable std::mutex m_mutex; // guards m_events and m_keys
    std::vector<bool> m_events;
    std::vector<std::string> m_threads;
    std::vector<std::string> m_keys;
};

struct ReadResult
{
    std::string data;
    long last = 0;     // the last result of read: 0 at the end, -1 when closed
    bool timedOut = false;
};

// Reads from the reader's position until read returns 0 or -1, in chunks;
// the reader is closed if it takes longer than the limit.
ReadResult readToEnd(CachingFileReader& reader, size_t chunk = 65536,
                     std::chrono::milliseconds limit = std::chrono::seconds(30), size_t maxBytes = SIZE_MAX);
} // namespace test_support

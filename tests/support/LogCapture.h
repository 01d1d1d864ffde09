#pragma once

#include <string>
#include <vector>

namespace test_support
{
struct CapturedLine
{
    std::string message;
    std::string threadName; // the thread that logged it
};

// Routes the engine's log sink into a list while the object lives (one at a
// time per process).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // Lines containing the text.
    std::vector<CapturedLine> matching(const std::string& text) const;
    bool contains(const std::string& text) const { return !matching(text).empty(); }
    void clear();
};
} // namespace test_support

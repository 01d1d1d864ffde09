/*
 * Tests for the logging code at three levels: the credential filter on its own, the shared Logger
 * with a callback sink, and FileLogger writing to real files. Sink tests send lines through the
 * process-wide Logger and collect them in static storage, which the fixture empties and attaches
 * before a test and detaches after it. FileLogger hands lines to a background writer, so tests
 * either end the logger in an inner scope before reading the file or poll handledCount() until the
 * writer has caught up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "FileLogger.h"
#include "FileUtils.h"
#include "Logger.h"
#include "TestSupport.h"

using test_support::readFile;
using test_support::TempDir;
using test_support::waitUntil;
using test_support::writeFile;

namespace
{
// A final newline adds no empty last line, so the size of the result equals the number of lines
// logged. Empty text gives an empty list.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects what the host sink receives.
struct Sink
{
    static std::mutex mutex; // guards entries
    static std::vector<std::pair<int, std::string>> entries;
    // The level is stored as a plain int so that values outside the enum can be compared too. The
    // lock is needed because one test below logs from four threads at once.
    static void callback(LogLevel level, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_back(static_cast<int>(level), message);
    }
    // Hands over the entries and leaves the list empty in one step under the lock, so no line is
    // lost or seen twice.
    static std::vector<std::pair<int, std::string>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(entries, {});
    }
};
std::mutex Sink::mutex;
std::vector<std::pair<int, std::string>> Sink::entries;

class LoggerSink : public testing::Test
{
protected:
    void SetUp() override
    {
        // The entries are static and outlive a test, so leftovers go before the sink is attached.
        Sink::take();
        Logger::GetShared()->setCallback(&Sink::callback);
    }
    // The shared logger outlives the fixture. Without this, lines logged by later tests would
    // still land in the sink.
    void TearDown() override { Logger::GetShared()->setCallback(nullptr); }
};

// A scoped enum does not convert to int by itself, so the formatter has to do it for %d. The value
// 4 is what must be printed.
enum class Colour { Red = 4 };
} // namespace

struct MaskCase
{
    std::string input;
    std::string expected;
};

// The plain test further down shares only the name: the parameterised ones run under
// Cases/Masking, so gtest does not see two fixtures in one suite.
class Masking : public testing::TestWithParam<MaskCase>
{
};

TEST_P(Masking, ReplacesCredentialValues)
{
    EXPECT_EQ(Logger::FilterMessage(GetParam().input), GetParam().expected);
    // Masking a masked text changes nothing.
    EXPECT_EQ(Logger::FilterMessage(GetParam().expected), GetParam().expected);
}

// A value runs up to & or ) or the end of the text, spaces included: in "Token=a
// token=b&password=c" the first value is "a token=b", so one mask replaces both. An encoded %3D is
// accepted as the equals sign and comes out as "=". "Token" matches but "TOKEN" and "Password" do
// not, a longer key ending in "token" does, and an empty value stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, Masking,
    testing::Values(
        MaskCase{"GET /a?X-Orvo-Token=abc123&x=1", "GET /a?X-Orvo-Token=<token>&x=1"},
        MaskCase{"login(password%3Dhunter2) done", "login(password=<token>) done"},
        MaskCase{"Password=abc TOKEN=def", "Password=abc TOKEN=def"},
        MaskCase{"u?accesstoken=zz&a=b", "u?accesstoken=<token>&a=b"},
        MaskCase{"Token=a token=b&password=c", "Token=<token>&password=<token>"},
        MaskCase{"token= at end", "token=<token>"},
        MaskCase{"token=", "token="},
        MaskCase{"no secrets here", "no secrets here"},
        MaskCase{"X-Orvo-Token%3Dq)r", "X-Orvo-Token=<token>)r"},
        // The value is masked whole whatever its bytes are.
        MaskCase{"u?token=\xffsecret&a=1", "u?token=<token>&a=1"},
        MaskCase{"X-Orvo-Token=ab\xc3" "cd", "X-Orvo-Token=<token>"},
        MaskCase{"password=\xe2\x82 x) y", "password=<token>) y"}));

TEST(Masking, LinearOnAVeryLongLine)
{
    // Two values of 8 MiB make a line of over 16 MiB. A filter with quadratic cost or with one
    // stack frame per character would hang or crash here.
    const std::string value(8 * 1024 * 1024, 'v');
    const std::string line = "url?X-Orvo-Token=" + value + "&next=1 password=" + value;
    EXPECT_EQ(Logger::FilterMessage(line), "url?X-Orvo-Token=<token>&next=1 password=<token>");
}

// Five lines go out and three arrive. The string given to %d and the lone % at the end of "100%"
// do not fit their formats, so those lines are dropped whole rather than printed in part.
TEST_F(LoggerSink, FormatsTypeSafelyAndDropsMismatches)
{
    auto* log = Logger::GetShared();
    const char chars[] = "arr";
    int value = 0;
    log->output(LogLevel::Info, "", "s=%s i=%d z=%zu ll=%lld f=%.2f b=%d e=%d c=%s", std::string("str"), -5,
                size_t(7), static_cast<long long>(1) << 40, 2.5, true, Colour::Red, chars);
    log->output(LogLevel::Info, "", "%d", std::string("not a number"));
    log->output(LogLevel::Info, "", "p=%p", &value);
    log->output(LogLevel::Warning, "", "100%");
    log->output(LogLevel::Debug, "", "plain");
    const auto got = Sink::take();
    ASSERT_EQ(got.size(), 3u);
    // 1 << 40 is 1099511627776, which shows that %lld keeps all 64 bits. The bool prints as 1 and
    // the enum as its number.
    EXPECT_EQ(got[0].second, "s=str i=-5 z=7 ll=1099511627776 f=2.50 b=1 e=4 c=arr");
    // The address differs from run to run, so only its prefix is checked.
    EXPECT_EQ(got[1].second.rfind("p=0x", 0), 0u);
    EXPECT_EQ(got[2], (std::pair<int, std::string>{3, "plain"}));
}

TEST_F(LoggerSink, SinkGetsMaskedTextAndRawLevel)
{
    // The token comes in through the %s argument, so masking has to run on the finished text and
    // not on the format string. Level 7 has no name, yet it must reach the sink unchanged.
    Logger::GetShared()->output(static_cast<LogLevel>(7), "Vantic", "%s", std::string("a?X-Orvo-Token=s3&b=1"));
    const auto got = Sink::take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[0].second, "a?X-Orvo-Token=<token>&b=1");
    EXPECT_EQ(Logger::ToString(static_cast<LogLevel>(7)), "?");
    EXPECT_EQ(Logger::ToString(LogLevel::Warning), "WARNING");
}

TEST_F(LoggerSink, NullSinkStopsDelivery)
{
    Logger::GetShared()->setCallback(nullptr);
    Logger::GetShared()->output(LogLevel::Info, "", "unseen");
    EXPECT_TRUE(Sink::take().empty());
}

TEST(FileLogger, WritesLinesInTheLogFormat)
{
    TempDir dir;
    const std::string base = dir.file("app");
    {
        // The inner scope ends the logger before the file is read. Its destructor writes out what
        // is still queued, so no waiting is needed.
        FileLogger logger(base);
        logger.log(LogLevel::Info, "Vantic", "hello");
        logger.log(LogLevel::Error, "", "engine line");
        logger.log(static_cast<LogLevel>(7), "LongerTagName", "odd level");
    }
    const auto lines = splitLines(readFile(base + ".log"));
    ASSERT_EQ(lines.size(), 3u);
    // Month name, day, year and time with milliseconds. regex_match must cover the whole line, so
    // nothing may stand before the time or after the message.
    const std::string time = R"([A-Z][a-z]{2} \d{2}, \d{4} \d{2}:\d{2}:\d{2}\.\d{3})";
    // Tags are padded on the left to eight characters, so "Vantic" gets two spaces. Longer tags
    // are not cut, and an empty tag is replaced by 0x and eight hex digits.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + R"( \[  Vantic\] INFO - hello)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + R"( \[0x[0-9a-f]{8}\] ERROR - engine line)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + R"( \[LongerTagName\] \? - odd level)"))) << lines[2];
}

TEST(FileLogger, StartingShiftsEarlierFiles)
{
    TempDir dir;
    const std::string base = dir.file("app");
    writeFile(base + ".log", "current\n");
    // All five numbered names are taken, so the shift has to give one up: "old1" moves to .2.log,
    // "old4" to .5.log, and "old5" disappears instead of becoming .6.log.
    for (int n = 1; n <= 5; ++n) writeFile(base + "." + std::to_string(n) + ".log", "old" + std::to_string(n) + "\n");
    {
        FileLogger logger(base);
        logger.log(LogLevel::Info, "T", "fresh");
    }
    EXPECT_EQ(readFile(base + ".1.log"), "current\n");
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(readFile(base + "." + std::to_string(n) + ".log"), "old" + std::to_string(n - 1) + "\n");
    EXPECT_FALSE(FileUtils::Exists(base + ".6.log"));
    const auto lines = splitLines(readFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fresh"), std::string::npos);
}

TEST(FileLogger, RotatesAfterTheLineThatCrossesFiveMiB)
{
    TempDir dir;
    const std::string base = dir.file("app");
    const std::string big(1024 * 1024, 'x');
    {
        FileLogger logger(base);
        // Five texts of 1 MiB are already 5242880 bytes, and the line prefixes push the fifth line
        // over the limit. That line stays whole in the old file, and the sixth opens the new one
        // together with "after".
        for (int i = 0; i < 6; ++i) logger.log(LogLevel::Info, "T", big);
        logger.log(LogLevel::Info, "T", "after");
    }
    const auto first = splitLines(readFile(base + ".1.log"));
    EXPECT_EQ(first.size(), 5u);
    const auto info = FileUtils::GetInfo(base + ".1.log");
    EXPECT_GE(info.size, 5242880u);
    EXPECT_LT(info.size, 5242880u + big.size() + 100);
    const auto current = splitLines(readFile(base + ".log"));
    ASSERT_EQ(current.size(), 2u);
    EXPECT_NE(current[1].find("after"), std::string::npos);
}

// A file that cannot be opened is tried again on later lines, both when
// logging starts and at a rotation.
TEST(FileLogger, MissingDirectoryDropsLinesUntilItExists)
{
    TempDir dir;
    const std::string base = dir.file("later/app");
    {
        FileLogger logger(base);
        logger.log(LogLevel::Info, "T", "lost");
        // The count includes lines that could not be written. Waiting for it matters: if the
        // directory appeared earlier, the writer might still open the file in time and keep
        // "lost".
        ASSERT_TRUE(waitUntil([&] { return logger.handledCount() == 1; }));
        EXPECT_FALSE(FileUtils::Exists(base + ".log"));
        ASSERT_TRUE(FileUtils::MakeDirectory(dir.file("later")));
        logger.log(LogLevel::Info, "T", "kept");
    }
    const auto lines = splitLines(readFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST(FileLogger, FailedOpenAtRotationIsRetriedOnLaterLines)
{
    TempDir dir;
    ASSERT_TRUE(FileUtils::MakeDirectory(dir.file("logs")));
    const std::string base = dir.file("logs/app");
    const std::string big(1024 * 1024, 'x');
    {
        FileLogger logger(base);
        logger.log(LogLevel::Info, "T", "first");
        // The file has to be open before its directory moves, or the writer would find nothing to
        // open and "first" would be missing from the moved file.
        ASSERT_TRUE(waitUntil([&] { return logger.handledCount() == 1; }));
        // The open file moves away with its directory: the rotation that
        // follows the crossing line finds no directory to open the new file in.
        ASSERT_TRUE(FileUtils::Move(dir.file("logs"), dir.file("moved")));
        // The open descriptor follows the moved file, so these lines still reach it. The fifth one
        // crosses the limit and starts the rotation that fails.
        for (int i = 0; i < 5; ++i) logger.log(LogLevel::Info, "T", big);
        logger.log(LogLevel::Info, "T", "lost");
        // Seven is "first", five big lines and "lost". Only then may the directory come back, so
        // that "lost" meets the failed open.
        ASSERT_TRUE(waitUntil([&] { return logger.handledCount() == 7; }));
        ASSERT_TRUE(FileUtils::MakeDirectory(dir.file("logs")));
        logger.log(LogLevel::Info, "T", "kept");
    }
    EXPECT_EQ(splitLines(readFile(dir.file("moved/app.log"))).size(), 6u);
    const auto lines = splitLines(readFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

// A writer that cannot keep up: new records are dropped once the queue holds
// its bound, and the file tells how many went.
TEST(FileLogger, FullQueueDropsNewRecordsAndCountsThem)
{
    TempDir dir;
    const std::string base = dir.file("app");
    // The writer blocks opening the log file, a FIFO without a reader, and
    // the older names are full directories, so the FIFO stays in place.
    for (int n = 1; n <= 5; ++n)
    {
        const std::string older = base + "." + std::to_string(n) + ".log";
        ASSERT_TRUE(FileUtils::MakeDirectory(older));
        // An empty directory could be removed or replaced by a rename, which would free a name for
        // the FIFO to move to.
        writeFile(older + "/keep", "x");
    }
    ASSERT_EQ(mkfifo((base + ".log").c_str(), 0600), 0);

    constexpr size_t kBound = 64 * 1024;
    constexpr int kRecords = 2000;
    const std::string padding(100, 'p');
    std::optional<FileLogger> logger(std::in_place, base, kBound);
    // No reader exists yet, so log() has to return while the writer is stuck. The 2000 records
    // hold over 200000 bytes against a bound of 65536, so some must be dropped.
    for (int i = 0; i < kRecords; ++i) logger->log(LogLevel::Info, "T", "m" + std::to_string(i) + padding);
    // Read until the logger closes the file as it ends.
    auto reader = std::async(std::launch::async, [&] { return readFile(base + ".log"); });
    // The reader has to be started first: ending the logger waits for a writer that cannot open
    // the FIFO alone. Closing the FIFO then gives the reader its end of file.
    logger.reset();
    const auto lines = splitLines(reader.get());
    ASSERT_GE(lines.size(), 2u);
    // The last line is the note about dropped records, not a record.
    const size_t kept = lines.size() - 1;
    EXPECT_LE(kept * padding.size(), kBound);
    // The kept records are the oldest ones without a gap. The "p" after the number keeps m1 from
    // matching m10.
    for (size_t i = 0; i < kept; ++i)
        EXPECT_NE(lines[i].find(" - m" + std::to_string(i) + "p"), std::string::npos) << lines[i];
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines.back(), match, std::regex(R"(WARNING - Logger: Dropped (\d+) line\(s\))")))
        << lines.back();
    // Each record is either in the file or in the dropped count.
    EXPECT_EQ(kept + std::stoul(match[1]), static_cast<size_t>(kRecords));
}

TEST(LoggerFileLogging, FirstNonEmptyPathWins)
{
    TempDir dir;
    auto* log = Logger::GetShared();
    // An empty path must not use up the one chance to choose a file.
    log->initializeFileLogging("");
    log->initializeFileLogging(dir.file("first"));
    log->initializeFileLogging(dir.file("second"));
    log->output(LogLevel::Info, "", "to the file %d", 42);
    // The shared logger does not end with this test, so no destructor flushes the line and the
    // file has to be polled.
    EXPECT_TRUE(waitUntil([&] { return readFile(dir.file("first.log")).find("to the file 42") != std::string::npos; }));
    EXPECT_FALSE(FileUtils::Exists(dir.file("second.log")));
}

TEST(LoggerConcurrency, ManyThreadsKeepTheirOrder)
{
    TempDir dir;
    const std::string base = dir.file("app");
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    {
        FileLogger logger(base);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                // The tag points into a temporary that dies with the call, so log() may not keep
                // the pointer for the writer thread.
                for (int i = 0; i < kLines; ++i)
                    logger.log(LogLevel::Info, ("t" + std::to_string(t)).c_str(), std::to_string(i));
            });
        for (auto& th : threads) th.join();
    }
    const auto lines = splitLines(readFile(base + ".log"));
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // Holds the number expected next from each thread. Threads may mix freely in the file, but
    // each one's own lines must count up from 0 without gaps or repeats.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[ +t(\d)\] INFO - (\d+)$)"))) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
}

TEST(LoggerConcurrency, SinkChangesWhileThreadsLog)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) Logger::GetShared()->output(LogLevel::Debug, "", "token=%d", 1);
        });
    for (int i = 0; i < 200; ++i)
    {
        // Odd rounds attach the sink and even rounds detach it, while four threads may be in the
        // middle of a call.
        Logger::GetShared()->setCallback(i % 2 ? &Sink::callback : nullptr);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& th : threads) th.join();
    Logger::GetShared()->setCallback(nullptr);
    // How many lines arrive depends on timing, so only the text is checked: a line that got
    // through must be complete and masked.
    for (const auto& entry : Sink::take()) EXPECT_EQ(entry.second, "token=<token>");
}

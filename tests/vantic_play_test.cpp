// The command-line player (tools/vantic_play) run as a user runs it: on
// generated files, a loopback server and bad items, under a pseudo-terminal
// of a given width where the terminal matters, what it plays heard through
// the platform's WAV capture device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "TestServers.h"
#include "TestSupport.h"

using namespace test_support;

namespace
{
constexpr int kRate = 48000;
// An item started in the mix ramps in over 5 ms.
constexpr int64_t kRampFrames = kRate * 5 / 1000;

std::vector<std::string> outputLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Columns of UTF-8 text.
size_t columns(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// The status lines a terminal was shown: each redraw starts with a carriage
// return and an erase to the end of the line.
std::vector<std::string> statusLines(const std::string& output)
{
    std::vector<std::string> out;
    const std::string redraw = "\r\033[K";
    for (size_t at = output.find(redraw); at != std::string::npos;)
    {
        const size_t from = at + redraw.size();
        const size_t next = output.find_first_of("\r\n", from);
        std::string text = output.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (text.rfind("[", 0) == 0) out.push_back(text);
        at = output.find(redraw, from);
    }
    return out;
}

// A loopback port where nothing listens.
int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

class VanticPlayTest : public ::testing::Test
{
protected:
    // The player on the arguments with the device playing into the capture
    // file, its standard input not a terminal; ended by timeout(1) after a
    // minute.
    CommandResult play(const std::string& arguments)
    {
        return runCommand(environment() + "timeout -k 5 60 " + player() + " " + arguments + " 2>&1 </dev/null");
    }

    // The same under a pseudo-terminal of the width, with the steps of
    // tests/support/run_in_pty.py (--when TEXT --resize N | --send BYTES).
    CommandResult playInTerminal(int width, const std::string& steps, const std::string& arguments)
    {
        return runCommand(environment() + "python3 " + shellQuote(std::string(VANTIC_SOURCE_DIR) +
                                                                  "/tests/support/run_in_pty.py") +
                          " " + std::to_string(width) + " " + steps + " -- " + player() + " " + arguments);
    }

    std::string toneFile(const std::string& name, double seconds)
    {
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(writeSignalFile(path, {ChannelSignal::counter(0), ChannelSignal::tone(0.25, 1000)},
                                    static_cast<size_t>(seconds * kRate), kRate));
        return path;
    }

    std::string capturePath() const { return m_dir.file("capture.wav"); }

    TempDir m_dir;

private:
    std::string environment() const
    {
        // Under the sanitizers the leak check at exit trips over the loaded
        // library's dynamic TLS (a fault of that toolchain's leak checker).
        const std::string options =
            std::string(VANTIC_SANITIZE) == "address" ? "ASAN_OPTIONS=detect_leaks=0 " : "";
        return options + "HOME=" + shellQuote(m_dir.path()) + " TMPDIR=" + shellQuote(m_dir.path()) +
               " VANTIC_BASS_CAPTURE=" + shellQuote(capturePath()) + " ";
    }
    std::string player() const
    {
        return shellQuote(VANTIC_PLAY_PATH) + " --lib " + shellQuote(VANTIC_LIBRARY_PATH);
    }
};

// The end of the queue is heard to its last frame: the player lets the
// output play out before it frees the engine. The mix runs at another rate
// than the capture, so the tone is found by its level, not by counters.
TEST_F(VanticPlayTest, TheQueueIsHeardToItsLastFrame)
{
    constexpr double kSeconds = 2.0;
    const std::string path = m_dir.file("level.wav");
    ASSERT_TRUE(writeSignalFile(path, {ChannelSignal::level(0.5), ChannelSignal::level(0.5)},
                                static_cast<size_t>(kSeconds * kRate), kRate));
    const CommandResult result = play(shellQuote(path));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const Capture capture = readCapture(capturePath());
    const std::vector<float> left = capture.channel(0);
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < left.size(); ++i)
        if (left[i] > 0.25f)
        {
            if (first < 0) first = static_cast<int64_t>(i);
            last = static_cast<int64_t>(i);
        }
    ASSERT_GE(first, 0) << result.output;
    const double heard = static_cast<double>(last - first + 1) / capture.rate;
    // Within 2 ms of the whole (the cut was 0.24 to 0.42 s).
    EXPECT_NEAR(heard, kSeconds, 0.002) << "the end of the queue was cut\n" << result.output;
}

struct WidthCase
{
    const char* name;
    int width;       // the terminal's at the start
    int resizedTo;   // after the first status line, 0: not resized
};

class VanticPlayWidthTest : public VanticPlayTest, public ::testing::WithParamInterface<WidthCase>
{
};

// Every status line fits the terminal (one column to spare, so that no
// terminal wraps it), also after a resize; the file name is shortened first.
TEST_P(VanticPlayWidthTest, TheStatusLineFitsTheTerminal)
{
    const WidthCase& c = GetParam();
    const std::string name = "a-rather-long-name-of-a-test-tone-that-needs-shortening.wav";
    const std::string tone = toneFile(name, 2.5);
    const std::string steps =
        c.resizedTo ? "--when " + shellQuote("[playing]") + " --resize " + std::to_string(c.resizedTo) : "";
    const CommandResult result = playInTerminal(c.width, steps, shellQuote(tone));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::vector<std::string> statuses = statusLines(result.output);
    ASSERT_GE(statuses.size(), 2u) << result.output;
    // After a resize, the lines from the last one drawn at the old width on.
    const int last = c.resizedTo ? c.resizedTo : c.width;
    // The last line drawn while the tone played, once its length was known.
    std::string final;
    for (const auto& status : statuses)
        if (status.rfind("[playing]", 0) == 0 && status.find(" / 0:02.5") != std::string::npos) final = status;
    ASSERT_FALSE(final.empty()) << result.output;
    for (const auto& status : statuses)
        EXPECT_LT(columns(status), static_cast<size_t>(std::max(c.width, last))) << status;
    EXPECT_LT(columns(final), static_cast<size_t>(last)) << final;
    EXPECT_NE(final.find("a-rat"), std::string::npos) << final;
    if (last >= 120)
        EXPECT_NE(final.find("vol 100"), std::string::npos) << "a field went that had room\n" << final;
    else
        EXPECT_NE(final.find("..."), std::string::npos) << "the name was not shortened\n" << final;
}

INSTANTIATE_TEST_SUITE_P(Widths, VanticPlayWidthTest,
                         ::testing::Values(WidthCase{"Narrow", 60, 0}, WidthCase{"Wide", 120, 0},
                                           WidthCase{"NarrowedWhilePlaying", 120, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// Items that cannot be played are skipped at once, each with the reason the
// engine gave, and the queue goes on to the item that plays.
TEST_F(VanticPlayTest, BadItemsAreSkippedAtOnceWithTheirReason)
{
    std::filesystem::create_directories(m_dir.file("served"));
    std::filesystem::create_directories(m_dir.file("folder.flac"));
    writeFile(m_dir.file("empty.mp3"), "");
    FakeMediaServer server(m_dir.file("served"));
    ASSERT_TRUE(server.ok());
    const int port = closedPort();
    ASSERT_GT(port, 0);
    const std::string tone = toneFile("tone.wav", 0.5);

    const auto start = std::chrono::steady_clock::now();
    const CommandResult result =
        play(shellQuote(m_dir.file("missing.flac")) + " " + shellQuote(m_dir.file("empty.mp3")) + " " +
             shellQuote(m_dir.file("folder.flac")) + " " + shellQuote(server.url() + "/gone.flac") + " " +
             shellQuote("http://127.0.0.1:" + std::to_string(port) + "/nobody.flac") + " " + shellQuote(tone));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitCode, 1) << result.output;
    const auto got = outputLines(result.output);
    auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
    EXPECT_TRUE(has("cannot play missing.flac: no such file, skipping it")) << result.output;
    EXPECT_TRUE(has("cannot play empty.mp3: not an audio file, skipping it")) << result.output;
    EXPECT_TRUE(has("cannot play folder.flac: is a directory, skipping it")) << result.output;
    EXPECT_TRUE(has("cannot play gone.flac: HTTP 404, skipping it")) << result.output;
    EXPECT_TRUE(has("cannot play nobody.flac: connection refused, skipping it")) << result.output;
    EXPECT_EQ(got.back(), "[stopped] end of the queue") << result.output;
    // Each used to wait 2 s in its error before it was skipped (and the
    // unreachable server for good); with room for a loaded machine.
    EXPECT_LT(seconds, 8.0) << result.output;
}

// --help is an answer, not a mistake: exit 0, the keys listed.
TEST_F(VanticPlayTest, HelpListsTheKeys)
{
    const CommandResult result = runCommand(shellQuote(VANTIC_PLAY_PATH) + " --help 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    for (const char* key : {"space", "left", "right", "next track", "volume", "quit"})
        EXPECT_NE(result.output.find(key), std::string::npos) << key << "\n" << result.output;
}

// Ctrl-C ends the player with the status line ended, so that the shell's
// prompt starts on a line of its own.
TEST_F(VanticPlayTest, CtrlCEndsTheStatusLine)
{
    const std::string tone = toneFile("tone.wav", 20.0);
    const CommandResult result = playInTerminal(80, "--when " + shellQuote("[playing]") + " --send '\\x03'", shellQuote(tone));
    EXPECT_EQ(result.exitCode, 130) << result.output;
    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.back(), '\n') << result.output;
    EXPECT_EQ(statusLines(result.output).back().find("[playing]"), 0u) << result.output;
}
} // namespace

// The output probe run as a program, as a developer runs it: generated files
// and a loopback media server as inputs, what it plays heard through the
// platform's WAV capture device, its exit status and its lines. The items
// carry counters (every frame its own number) on the left, so a frame that
// sounds twice, early or not at all shows in the capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "TestServers.h"
#include "TestSupport.h"

using namespace test_support;

namespace
{
constexpr int kRate = 48000;
constexpr int kTimedOut = 124; // the exit status of timeout(1)
// An item started in the mix (not joined gaplessly) ramps in over 5 ms.
constexpr int64_t kRampFrames = kRate * 5 / 1000;

struct ProbeRun
{
    int exitCode = -1;
    std::string output; // standard output and error
};

class ProbeOutputTest : public ::testing::Test
{
protected:
    // Runs the probe on the inputs with the device playing into the capture
    // file, ended by timeout(1) when it has not finished after a minute.
    ProbeRun run(const std::vector<std::string>& inputs, const std::string& environment = "")
    {
        std::string command = environment + " VANTIC_BASS_CAPTURE=" + shellQuote(capturePath()) +
                              " timeout -k 5 60 " + shellQuote(VANTIC_PROBE_OUTPUT_PATH) + " --quiet";
        for (const auto& input : inputs) command += " " + shellQuote(input);
        const CommandResult result = runCommand(command + " 2>&1");
        return {result.exitCode, result.output};
    }

    // A counter on the left from a first frame, a tone on the right (which
    // makes the file large enough to take a while through a slow server).
    std::string signalFile(const std::string& path, double seconds, int64_t firstFrame)
    {
        EXPECT_TRUE(writeSignalFile(path, {ChannelSignal::counter(firstFrame), ChannelSignal::tone(0.25, 1000)},
                                    static_cast<size_t>(seconds * kRate), kRate));
        return path;
    }

    std::string capturePath() const { return m_dir.file("capture.wav"); }

    TempDir m_dir;
};

// Where a line of the probe's output is, or npos.
size_t lineAt(const std::string& output, const std::string& text)
{
    return output.find(text);
}

// A device that fails while the probe plays ends the probe: it says so,
// exits with a failure, and the capture it leaves is finished (its header
// tells the size of what was heard).
TEST_F(ProbeOutputTest, ADeviceThatFailsEndsTheProbeWithItsCaptureFinished)
{
    const std::string file = signalFile(m_dir.file("long.flac"), 10.0, 0);
    // The device keeps half a second queued: the fault comes after about a
    // second of the item was heard.
    const ProbeRun probe = run({file}, "VANTIC_BASS_FAULT=device:1500");
    ASSERT_NE(probe.exitCode, kTimedOut) << "the probe went on waiting after the device failed\n" << probe.output;
    EXPECT_EQ(probe.exitCode, 1) << probe.output;
    EXPECT_NE(lineAt(probe.output, "the output device failed; stopping"), std::string::npos) << probe.output;
    EXPECT_NE(lineAt(probe.output, "played 0 of 1 items to their end"), std::string::npos) << probe.output;

    const std::string data = readFile(capturePath());
    ASSERT_GT(data.size(), 58u);
    uint32_t told = 0;
    for (int i = 3; i >= 0; --i) told = told << 8 | static_cast<unsigned char>(data[54 + i]);
    EXPECT_EQ(told, data.size() - 58) << "the capture's header was never finished";
    const Capture capture = readCapture(capturePath());
    const std::vector<float> left = capture.channel(0);
    EXPECT_GE(lastFrame(left), kRate / 2) << "what played before the fault was not kept";
    EXPECT_TRUE(countsThrough(left, 0, lastFrame(left)));
}

// The second item, from a slow server, is joined gaplessly to the first and
// comes out of buffering while the first still plays: its own channel stays
// paused in the mix, so it is heard only when the first ends, from its first
// frame on, without a frame lost or heard twice.
TEST_F(ProbeOutputTest, AGaplessNextItemThatBuffersIsHeardOnlyAfterTheFirst)
{
    constexpr double kSeconds = 5.0;
    constexpr int64_t kFirstFrames = static_cast<int64_t>(kSeconds * kRate);
    const std::string first = signalFile(m_dir.file("first.flac"), kSeconds, 0);
    std::filesystem::create_directories(m_dir.file("served"));
    signalFile(m_dir.file("served/second.flac"), kSeconds, kFirstFrames);
    FakeMediaServer server(m_dir.file("served"));
    ASSERT_TRUE(server.ok());

    const ProbeRun probe = run({first, server.url() + "/_b/throttle=50000/second.flac"});
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    const size_t joined = lineAt(probe.output, "item 1: joins item 2 gaplessly");
    const size_t buffered = lineAt(probe.output, "item 2: buffering ended");
    const size_t firstEnded = lineAt(probe.output, "item 1: ended");
    ASSERT_NE(joined, std::string::npos) << probe.output;
    ASSERT_NE(buffered, std::string::npos) << probe.output;
    ASSERT_LT(buffered, firstEnded) << "the second item's buffering did not end while the first played\n"
                                    << probe.output;

    const Capture capture = readCapture(capturePath());
    EXPECT_TRUE(countsThrough(capture.channel(0), 0, 2 * kFirstFrames - 1)) << probe.output;
}

// The second item takes longer to open than the first plays: once it is
// open it still gets its turn, and the probe ends with both played.
TEST_F(ProbeOutputTest, ANextItemOpenedAfterTheFirstEndedStillPlays)
{
    const std::string first = signalFile(m_dir.file("first.flac"), 1.0, 0);
    std::filesystem::create_directories(m_dir.file("served"));
    signalFile(m_dir.file("served/second.flac"), 1.0, kRate);
    FakeMediaServer server(m_dir.file("served"));
    ASSERT_TRUE(server.ok());

    const ProbeRun probe = run({first, server.url() + "/_b/stall=2500/second.flac"});
    ASSERT_NE(probe.exitCode, kTimedOut) << "the second item never got its turn\n" << probe.output;
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(lineAt(probe.output, "played 2 of 2 items to their end"), std::string::npos) << probe.output;
    const std::vector<float> left = readCapture(capturePath()).channel(0);
    EXPECT_TRUE(countsThrough(left, 0, kRate - 1));
    EXPECT_TRUE(countsThrough(left, kRate + kRampFrames, 2 * kRate - 1)) << "the second item was not heard whole";
}
} // namespace

// The library installed as a user installs it (cmake --install into a
// prefix of its own) and used from a host compiled with pkg-config: the
// engine finds its platform library and format plug-ins in its private
// directory on its own, and the host finds libvantic.so through the
// prefix's library path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace test_support;

namespace
{
std::vector<std::string> outputLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class InstalledLibrary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::string(VANTIC_SANITIZE) != "")
            GTEST_SKIP() << "an installed copy is not built with the sanitizers' runtime in its host";
        m_prefix = m_dir.file("prefix");
        const CommandResult install = runCommand("cmake --install " + shellQuote(VANTIC_BINARY_DIR) + " --prefix " +
                                                 shellQuote(m_prefix) + " 2>&1");
        ASSERT_EQ(install.exitCode, 0) << install.output;
        // The host: the command-line player, compiled against the installed
        // header and library by what pkg-config says.
        const std::string pc = "PKG_CONFIG_PATH=" + shellQuote(m_prefix + "/lib/pkgconfig") + " pkg-config";
        const CommandResult build =
            runCommand("cc -o " + shellQuote(m_dir.file("host")) + " " +
                       shellQuote(std::string(VANTIC_SOURCE_DIR) + "/tools/vantic_play.c") + " $(" + pc +
                       " --cflags vantic) $(" + pc + " --libs vantic) -ldl -lpthread -lm 2>&1");
        ASSERT_EQ(build.exitCode, 0) << build.output;
        for (const char* tone : {"tone.flac", "tone.m4a", "tone.mp3"})
            ASSERT_EQ(runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -ac 2 -y " +
                                 shellQuote(m_dir.file(tone)) + " 2>&1")
                          .exitCode,
                      0)
                << tone;
        ASSERT_EQ(runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -ac 2 "
                             "-ar 48000 -c:a libopus -y " +
                             shellQuote(m_dir.file("tone.opus")) + " 2>&1")
                      .exitCode,
                  0);
    }

    // The host on the four files, the library found through the prefix's
    // library path (the engine's own directory is not named anywhere).
    CommandResult play()
    {
        std::string files;
        for (const char* tone : {"tone.flac", "tone.m4a", "tone.mp3", "tone.opus"})
            files += " " + shellQuote(m_dir.file(tone));
        return runCommand("HOME=" + shellQuote(m_dir.path()) + " VANTIC_LIBRARY= LD_LIBRARY_PATH=" +
                          shellQuote(m_prefix + "/lib") + " VANTIC_BASS_CAPTURE=" +
                          shellQuote(m_dir.file("capture.wav")) + " timeout -k 5 60 " +
                          shellQuote(m_dir.file("host")) + " --verbose" + files + " 2>&1 </dev/null");
    }

    static long count(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    TempDir m_dir;
    std::string m_prefix;
};

// Every format plays, no plug-in fails to load, and the only library in the
// shared library directory is the engine's.
TEST_F(InstalledLibrary, PlaysFlacAacMp3AndOpusFromAHostBuiltWithPkgConfig)
{
    EXPECT_FALSE(std::filesystem::exists(m_prefix + "/lib/libbass.so")) << "the platform library is the engine's own";
    EXPECT_TRUE(std::filesystem::exists(m_prefix + "/lib/vantic/libbass.so"));
    const CommandResult result = play();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto lines = outputLines(result.output);
    EXPECT_EQ(count(lines, "cannot play"), 0) << result.output;
    EXPECT_EQ(count(lines, "BASS_PluginLoad"), 0) << result.output;
    EXPECT_EQ(lines.back(), "[stopped] end of the queue") << result.output;
}

// Without the FLAC plug-in its format cannot be played, said in one error
// line at the start, while the others play.
TEST_F(InstalledLibrary, AMissingPluginLeavesOnlyItsFormatUnplayable)
{
    ASSERT_TRUE(std::filesystem::remove(m_prefix + "/lib/vantic/libbassflac.so"));
    const CommandResult result = play();
    EXPECT_EQ(result.exitCode, 1) << result.output;
    const auto lines = outputLines(result.output);
    EXPECT_EQ(count(lines, "error: BASS: Error [plugin = BASS_PluginLoad(file, flags)] - 2"), 1) << result.output;
    EXPECT_EQ(count(lines, "cannot play tone.flac"), 1) << result.output;
    EXPECT_EQ(count(lines, "cannot play"), 1) << result.output;
    EXPECT_EQ(count(lines, "join tone.m4a -> tone.mp3"), 1) << result.output;
    EXPECT_EQ(count(lines, "join tone.mp3 -> tone.opus"), 1) << result.output;
}
} // namespace

// Drives the library as a host does: the command-line host loads
// libvantic.so with dlopen and calls its exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>
#include <set>
#include <sstream>

#include "CacheFixtures.h"
#include "FileUtils.h"
#include "PlayQueueFixtures.h"
#include "TestServers.h"
#include "TestSupport.h"

using test_support::readFile;
using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;

namespace
{
// Runs one host process and returns its output with stderr folded in. A nonzero exit fails the
// test but still returns the text. The arguments go to the shell as they are, so callers must
// quote paths and special characters themselves.
std::string host(const std::string& args)
{
    auto result = runCommand(std::string(VANTIC_HOST_PATH) + " --lib " + shellQuote(VANTIC_LIBRARY_PATH) + " " +
                             args + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// The line ends are dropped and a final newline adds no empty last line, so "a\nb\n" gives two
// entries and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
} // namespace

// The functions the public header declares.
std::set<std::string> declaredExports()
{
    const std::string header = readFile(std::string(VANTIC_SOURCE_DIR) + "/include/vantic.h");
    // The name is the first vantic_ word that is followed by an opening bracket. Excluding ';' and
    // '(' before it keeps a match within one declaration, so "VANTIC_EXPORT void vantic_free("
    // yields vantic_free.
    const std::regex declaration(R"(VANTIC_EXPORT\s[^;(]*?\b(vantic_\w+)\s*\()");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(HostApi, ExportsAreExactlyThoseTheHeaderDeclares)
{
    // This lists only the dynamic symbols that the library itself defines; what it imports from
    // other libraries stays out.
    auto result = runCommand("nm -D --defined-only " + shellQuote(VANTIC_LIBRARY_PATH));
    ASSERT_EQ(result.exitCode, 0);
    std::set<std::string> names;
    for (const auto& line : lines(result.output))
    {
        std::istringstream in(line);
        std::string addr, kind, name;
        in >> addr >> kind >> name;
        // A line with fewer than three fields leaves the name empty and is passed over.
        if (name.empty()) continue;
        EXPECT_EQ(name.rfind("vantic_", 0), 0u) << "exported: " << name;
        // "T" marks a global symbol in the code section, so an exported variable or a weak symbol
        // fails even with the right prefix.
        EXPECT_EQ(kind, "T") << name;
        names.insert(name);
    }
    const std::set<std::string> declared = declaredExports();
    // If the pattern found nothing, the check for missing exports below would pass without
    // comparing anything.
    ASSERT_FALSE(declared.empty());
    std::vector<std::string> undeclared, missing;
    // set_difference needs sorted ranges, which std::set provides. It runs both ways because each
    // direction finds a different mistake: a leaked symbol or a declared function that was never
    // exported.
    std::set_difference(names.begin(), names.end(), declared.begin(), declared.end(), std::back_inserter(undeclared));
    std::set_difference(declared.begin(), declared.end(), names.begin(), names.end(), std::back_inserter(missing));
    EXPECT_TRUE(undeclared.empty()) << "exported but not declared: " << ::testing::PrintToString(undeclared);
    EXPECT_TRUE(missing.empty()) << "declared but not exported: " << ::testing::PrintToString(missing);
}

// The engine hands its settings to the disk cache when it is made: before
// that no offline download is adopted, whatever the policy would say.
TEST(HostApi, OfflineDownloadsAreAdoptedOnceTheEngineExists)
{
    test_support::ScopedHome home;
    TempDir offline;
    const std::string key = test_support::cacheKey(0x5ab);
    // A download lies under media/, in a folder named after the first two characters of its key,
    // with the whole key as the file name.
    ASSERT_TRUE(FileUtils::CreateDirectories(offline.file("media/" + key.substr(0, 2))));
    test_support::writeFile(offline.file("media/" + key.substr(0, 2) + "/" + key), std::string(4000, 'a'));
    ASSERT_TRUE(FileUtils::CreateDirectories(home.cacheDir()));
    const std::string target = home.cacheDir() + "/" + key;
    const std::string paths = "[\"" + offline.path() + "\"]";
    // The host carries out its arguments from left to right. The same assimilate call stands
    // before and after prefer-downloaded, so the engine's settings are the only thing that differs
    // between the expected 0 and 1.
    const std::string out = host("offline-paths " + shellQuote(paths) + " assimilate " + key + " " +
                                 shellQuote(target) + " prefer-downloaded 2 assimilate " + key + " " +
                                 shellQuote(target));
    EXPECT_EQ(lines(out), (std::vector<std::string>{"ASSIMILATE 0", "ASSIMILATE 1"})) << out;
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes; the message
    // gives the size instead.
    EXPECT_TRUE(readFile(target) == std::string(4000, 'a')) << "the cache file holds " << readFile(target).size()
                                                             << " bytes";
}

// The command-line player with no files: its three generated tracks played
// through to the end of the queue, the joins shown as they happen.
TEST(HostApi, PlayerPlaysItsDemonstrationQueueToTheEnd)
{
    TempDir dir;
    // Under the sanitizers the leak check at the player's exit stops its
    // threads and trips over the dynamic TLS of the loaded library (a fault
    // of that toolchain's leak checker); the player's own errors still end it.
    const std::string options = std::string(VANTIC_SANITIZE) == "address" ? "ASAN_OPTIONS=detect_leaks=0 " : "";
    // With stdin at /dev/null the player gets no key presses. The sound goes to a capture file
    // that is measured below.
    const auto result = runCommand(options + "TMPDIR=" + shellQuote(dir.path()) + " VANTIC_BASS_CAPTURE=" +
                                   shellQuote(dir.file("out.wav")) + " " + shellQuote(VANTIC_PLAY_PATH) +
                                   " --lib " + shellQuote(VANTIC_LIBRARY_PATH) + " 2>&1 </dev/null");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto got = lines(result.output);
    auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
    // These are whole-line matches, so the wording of the player's join lines is part of what is
    // tested, including the two decimals of the overlap.
    EXPECT_TRUE(has("join 1-sweep-first-half.flac -> 2-sweep-second-half.flac: gapless")) << result.output;
    EXPECT_TRUE(has("join 2-sweep-second-half.flac -> 3-chord.flac: crossfade, 4.00 s overlap")) << result.output;
    EXPECT_EQ(got.back(), "[stopped] end of the queue") << result.output;
    // The capture holds the whole queue: 6 + 6 + 8 s less the 4 s overlap.
    const auto frames = readFile(dir.file("out.wav")).size() / 8;
    // The queue lasts 16 s. At 8 bytes a frame and 48000 frames a second, the bound of 15.5 s is
    // 744000 frames, which leaves half a second of slack but would catch a lost track.
    EXPECT_GT(frames, static_cast<size_t>(48000 * 15.5)) << result.output;
}

// The command-line player given the fake media server's play queue: while
// it holds the current and the next track the engine caches the two after
// them ahead, the status line shows it, and the player's own streams of
// those items play from the cache (one download of each).
TEST(HostApi, PlayerCachesAheadFromAPlayQueue)
{
    TempDir dir;
    TempDir served;
    std::vector<test_support::WindowEntry> window;
    for (int n = 1; n <= 4; ++n)
    {
        const std::string name = std::to_string(n) + ".flac";
        ASSERT_EQ(runCommand("sox -q -n -r 48000 -c 2 -b 16 " + shellQuote(served.file(name)) + " synth 3 sine " +
                             std::to_string(220 * n) + " vol 0.3")
                      .exitCode,
                  0);
        // The part path is the file's name below the served folder, so the queue's entries and the
        // track addresses given to the player lead to the same files.
        window.push_back({.id = std::to_string(n), .part = "/" + name, .container = "flac", .codec = "flac",
                          .bitrate = 1411});
    }
    test_support::FakeMediaServer server(served.path());
    ASSERT_TRUE(server.ok());
    // The queue must be in place before the player starts, since the player is pointed at it on
    // its command line.
    server.setPlayQueue(test_support::playQueueWindowJson(window));
    const std::string url = server.url(0);
    std::string tracks;
    for (int n = 1; n <= 4; ++n) tracks += " " + shellQuote(url + "/" + std::to_string(n) + ".flac");
    const std::string options = std::string(VANTIC_SANITIZE) == "address" ? "ASAN_OPTIONS=detect_leaks=0 " : "";
    // HOME points to a fresh folder, so no cache from another run can hide a download. The queue
    // address and the four tracks are passed together, with two tracks to be cached ahead.
    const auto result = runCommand(options + "HOME=" + shellQuote(dir.path()) + " VANTIC_BASS_CAPTURE=" +
                                   shellQuote(dir.file("out.wav")) + " " + shellQuote(VANTIC_PLAY_PATH) + " --lib " +
                                   shellQuote(VANTIC_LIBRARY_PATH) + " --play-queue " +
                                   shellQuote(url + "/playQueues/1") + " --cache-ahead 2" + tracks + " 2>&1 </dev/null");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto got = lines(result.output);
    // One status line must show both things at once: the first track still playing and two tracks
    // cached ahead. Other status lines may show less, hence any_of.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& line) {
        return line.rfind("[playing] 1/4 1.flac", 0) == 0 && line.find("  cached ahead 2") != std::string::npos;
    })) << result.output;
    EXPECT_EQ(got.back(), "[stopped] end of the queue") << result.output;

    // The window is fetched again as each track becomes current.
    std::map<std::string, int> gets;
    for (const auto& request : server.requests())
    {
        // (A range from a track's end only confirms its length.)
        if (request.method != "GET" || request.path == "/playQueues/1" || request.pastEnd) continue;
        ++gets[request.path];
        // rfind with position 0 tests only the start of the query, so the download flag has to
        // come first.
        EXPECT_EQ(request.query.rfind("download=1&", 0), 0u) << request.query;
    }
    // Comparing the whole map catches a second download of a track, a track never fetched and a
    // request for some other path.
    EXPECT_EQ(gets, (std::map<std::string, int>{{"/1.flac", 1}, {"/2.flac", 1}, {"/3.flac", 1}, {"/4.flac", 1}}))
        << result.output;
}

// The command-line player is killed (SIGKILL) at a random point while it
// caches a track from a server that sends it slowly, twenty times over one
// cache home: every entry that its sidecar says is complete is the served
// file, byte for byte, and whatever an entry holds is the file's start.
TEST(HostApi, KilledWhileCachingEveryCompleteEntryIsIntact)
{
    // This folder is made once, outside the loop, so later trials go on from whatever the killed
    // ones left in the cache.
    TempDir dir;
    TempDir served;
    ASSERT_EQ(runCommand("sox -q -n -r 48000 -c 2 -b 16 " + shellQuote(served.file("k.flac")) +
                         " synth 6 whitenoise vol 0.3")
                  .exitCode,
              0);
    // The served bytes are the reference for each comparison below.
    const std::string file = readFile(served.file("k.flac"));
    test_support::FakeMediaServer server(served.path());
    ASSERT_TRUE(server.ok());
    // The throttle is a third of the file's size, so it keeps its proportion to the file however
    // well sox compresses the noise.
    const std::string url = server.url(0) + "/_b/throttle=" + std::to_string(file.size() / 3) + "/k.flac";
    const std::string cacheDir = dir.path() + "/Library/Caches/Media";
    // The fixed seed draws the same delays on each run, though the exact point a kill hits still
    // depends on timing.
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> killAfterMs(100, 4500);
    int complete = 0;
    for (int trial = 0; trial < 20; ++trial)
    {
        SCOPED_TRACE(trial);
        test_support::ChildProcess player;
        // The player is started through env, which replaces itself with the program it runs. The
        // process id is therefore the player's own, and the kill does not hit a wrapper instead.
        ASSERT_TRUE(player.start({"/usr/bin/env", "HOME=" + dir.path(), "VANTIC_BASS_CAPTURE=" + dir.file("out.wav"),
                                  VANTIC_PLAY_PATH, "--lib", VANTIC_LIBRARY_PATH, url},
                                 false));
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        // SIGKILL cannot be caught, so the player gets no chance to flush or tidy up; the cache
        // must hold with whatever had been written by then.
        kill(player.pid(), SIGKILL);
        player.stop();
        for (const auto& item : std::filesystem::directory_iterator(cacheDir))
        {
            const std::string name = item.path().filename().string();
            // Sidecars are not entries in their own right; each is read below together with the
            // file it describes.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) continue;
            const std::string bytes = readFile(item.path().string());
            const std::string sidecar = readFile(item.path().string() + ".dat");
            // The record stays all zero when the sidecar is missing or has another size than five
            // 64-bit values. Such an entry vouches for nothing and does not count as complete.
            uint64_t record[5] = {};
            if (sidecar.size() == sizeof(record)) memcpy(record, sidecar.data(), sizeof(record));
            // Only the bytes that the record claims and the file really has are compared. If the
            // record says 5000 and the file holds 4096, the first 4096 must match.
            const uint64_t vouched = std::min<uint64_t>(record[1], bytes.size());
            EXPECT_EQ(bytes.substr(0, vouched), file.substr(0, vouched)) << name;
            // An entry is held to the full comparison when its second and third values agree, the
            // third is not zero and the bit of value 2 in the fourth is clear. It must then equal
            // the served file in length as well as content.
            if (record[2] != 0 && record[1] == record[2] && (record[3] & 2) == 0)
            {
                // The cache is shared, so an entry that survives from an earlier trial is counted
                // again in later ones.
                ++complete;
                EXPECT_EQ(bytes, file) << name;
            }
        }
    }
    // Without this the test would pass even if the kills all came too early for the full
    // comparison to run.
    EXPECT_GT(complete, 0) << "no trial got as far as a complete entry";
}

TEST(HostApi, NetworkCostIsReportedOnceAtRegistration)
{
    // The wait leaves time for a second report, which would add a line and break the exact
    // comparison.
    EXPECT_EQ(lines(host("cost-callback sleep 100")), std::vector<std::string>{"COST 0 0"});
}

TEST(HostApi, LogLinesReachTheCallbackAndTheFilesMasked)
{
    TempDir dir;
    const std::string base = dir.file("host");
    // Both outputs are switched on before the first message. The three messages cover an ordinary
    // line, one with a token in its query and a level that has no name.
    const std::string out = host("log-callback file-log " + shellQuote(base) +
                                 " send 2 hello"
                                 " send 1 " + shellQuote("GET /p?X-Orvo-Token=abc&x=1") +
                                 " send 7 odd"
                                 " sleep 300");
    const auto got = lines(out);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(got[0], "LOG 2 hello");
    // Only the token's value is replaced; the parameter's name and the rest of the query stay
    // readable.
    EXPECT_EQ(got[1], "LOG 1 GET /p?X-Orvo-Token=<token>&x=1");
    EXPECT_EQ(got[2], "LOG 7 odd");

    const auto file = lines(readFile(base + ".log"));
    ASSERT_EQ(file.size(), 3u);
    // This matches the month's short name, day and year, then the time down to milliseconds. The
    // value itself changes with each run, so only its form is checked.
    const std::string time = R"([A-Z][a-z]{2} \d{2}, \d{4} \d{2}:\d{2}:\d{2}\.\d{3})";
    // regex_match must cover the whole line, so extra text before or after the message fails too.
    EXPECT_TRUE(std::regex_match(file[0], std::regex(time + R"( \[  Vantic\] INFO - hello)"))) << file[0];
    EXPECT_TRUE(std::regex_match(
        file[1], std::regex(time + R"( \[  Vantic\] WARNING - GET /p\?X-Orvo-Token=<token>&x=1)")))
        << file[1];
    // The file shows "?" for a level it has no word for, while the callback above still receives
    // the number 7.
    EXPECT_TRUE(std::regex_match(file[2], std::regex(time + R"( \[  Vantic\] \? - odd)"))) << file[2];
}

TEST(HostApi, UnregisteredCallbackStopsHostLinesButNotTheFile)
{
    TempDir dir;
    const std::string base = dir.file("host");
    const std::string out =
        host("file-log " + shellQuote(base) + " log-callback send 2 one log-callback-off send 2 two sleep 300");
    // "two" is sent after the callback was taken off, so only "one" may appear in the host's
    // output.
    EXPECT_EQ(lines(out), std::vector<std::string>{"LOG 2 one"});
    const auto file = lines(readFile(base + ".log"));
    ASSERT_EQ(file.size(), 2u);
    // The file log is independent of the callback, so its second line is the message the host no
    // longer saw.
    EXPECT_NE(file[1].find("INFO - two"), std::string::npos);
}

TEST(HostApi, FileLoggingRotatesAcrossRuns)
{
    TempDir dir;
    const std::string base = dir.file("host");
    // Each host call is a process of its own, so the second run finds the log that the first one
    // left behind.
    host("file-log " + shellQuote(base) + " send 2 first-run sleep 200");
    // The second file-log names another base in the same process. It must have no effect: the
    // message still goes to the first base and other.log is never created.
    host("file-log " + shellQuote(base) + " file-log " + shellQuote(dir.file("other")) +
         " send 2 second-run sleep 200");
    // Opening the log moves the earlier one to ".1.log" and begins a new file, so the two runs'
    // messages must not share a file.
    EXPECT_NE(readFile(base + ".1.log").find("first-run"), std::string::npos);
    EXPECT_NE(readFile(base + ".log").find("second-run"), std::string::npos);
    EXPECT_EQ(readFile(base + ".log").find("first-run"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.log")));
}

TEST(HostApi, HostBuildsAgainstAnInstalledCopy)
{
    if (std::string(VANTIC_SANITIZE) != "")
        GTEST_SKIP() << "a plain host cannot load a sanitizer build of the library";
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    auto install = runCommand("cmake --install " + shellQuote(VANTIC_BINARY_DIR) + " --prefix " +
                              shellQuote(prefix) + " 2>&1");
    ASSERT_EQ(install.exitCode, 0) << install.output;
    // The program is plain C, so it also shows that the installed header compiles outside C++. The
    // "ud" string checks that the user pointer comes back to the callback unchanged.
    test_support::writeFile(dir.file("host.c"), R"(#include <stdio.h>
#include <vantic.h>
static void on_log(int level, const char* message, void* user) { printf("%d %s %s\n", level, message, (const char*)user); }
int main(void) {
    vantic_set_logger_callback(on_log, "ud");
    vantic_send_log(VANTIC_LOG_DEBUG, "linked");
    vantic_free(NULL);
    return 0;
}
)");
    // The search path leads pkg-config to the installed copy, so the build takes its flags from
    // the installed .pc file and not from the source tree.
    const std::string pc = "PKG_CONFIG_PATH=" + shellQuote(prefix + "/lib/pkgconfig") + " pkg-config";
    // The rpath lets the finished program find the shared library under the prefix when it runs,
    // with no library path set in the environment.
    auto build = runCommand("cc -o " + shellQuote(dir.file("host")) + " " + shellQuote(dir.file("host.c")) +
                            " $(" + pc + " --cflags --libs vantic) -Wl,-rpath," + shellQuote(prefix + "/lib") +
                            " 2>&1");
    ASSERT_EQ(build.exitCode, 0) << build.output;
    auto run = runCommand(shellQuote(dir.file("host")));
    EXPECT_EQ(run.exitCode, 0);
    // The line holds the level, the message and the user pointer's text. The zero exit also shows
    // that vantic_free(NULL) returned normally.
    EXPECT_EQ(run.output, "3 linked ud\n");
}

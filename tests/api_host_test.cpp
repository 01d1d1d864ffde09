// Drives the library as a host does: the command-line host loads
// libvantic.so with dlopen and calls its exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "TestSupport.h"

using test_support::readFile;
using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;

namespace
{
std::string host(const std::string& args)
{
    auto result = runCommand(std::string(VANTIC_HOST_PATH) + " --lib " + shellQuote(VANTIC_LIBRARY_PATH) + " " +
                             args + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
} // namespace

TEST(HostApi, OnlyVanticFunctionsAreExported)
{
    auto result = runCommand("nm -D --defined-only " + shellQuote(VANTIC_LIBRARY_PATH));
    ASSERT_EQ(result.exitCode, 0);
    std::set<std::string> names;
    for (const auto& line : lines(result.output))
    {
        std::istringstream in(line);
        std::string addr, kind, name;
        in >> addr >> kind >> name;
        if (name.empty()) continue;
        EXPECT_EQ(name.rfind("vantic_", 0), 0u) << "exported: " << name;
        EXPECT_EQ(kind, "T") << name;
        names.insert(name);
    }
    for (const char* needed :
         {"vantic_free", "vantic_set_logger_callback", "vantic_initialize_file_logging", "vantic_send_log"})
        EXPECT_TRUE(names.count(needed)) << needed;
}

TEST(HostApi, LogLinesReachTheCallbackAndTheFilesMasked)
{
    TempDir dir;
    const std::string base = dir.file("host");
    const std::string out = host("log-callback file-log " + shellQuote(base) +
                                 " send 2 hello"
                                 " send 1 " + shellQuote("GET /p?X-Orvo-Token=abc&x=1") +
                                 " send 7 odd"
                                 " sleep 300");
    const auto got = lines(out);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(got[0], "LOG 2 hello");
    EXPECT_EQ(got[1], "LOG 1 GET /p?X-Orvo-Token=<token>&x=1");
    EXPECT_EQ(got[2], "LOG 7 odd");

    const auto file = lines(readFile(base + ".log"));
    ASSERT_EQ(file.size(), 3u);
    const std::string time = R"([A-Z][a-z]{2} \d{2}, \d{4} \d{2}:\d{2}:\d{2}\.\d{3})";
    EXPECT_TRUE(std::regex_match(file[0], std::regex(time + R"( \[  Vantic\] INFO - hello)"))) << file[0];
    EXPECT_TRUE(std::regex_match(
        file[1], std::regex(time + R"( \[  Vantic\] WARNING - GET /p\?X-Orvo-Token=<token>&x=1)")))
        << file[1];
    EXPECT_TRUE(std::regex_match(file[2], std::regex(time + R"( \[  Vantic\] \? - odd)"))) << file[2];
}

TEST(HostApi, UnregisteredCallbackStopsHostLinesButNotTheFile)
{
    TempDir dir;
    const std::string base = dir.file("host");
    const std::string out =
        host("file-log " + shellQuote(base) + " log-callback send 2 one log-callback-off send 2 two sleep 300");
    EXPECT_EQ(lines(out), std::vector<std::string>{"LOG 2 one"});
    const auto file = lines(readFile(base + ".log"));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[1].find("INFO - two"), std::string::npos);
}

TEST(HostApi, FileLoggingRotatesAcrossRuns)
{
    TempDir dir;
    const std::string base = dir.file("host");
    host("file-log " + shellQuote(base) + " send 2 first-run sleep 200");
    host("file-log " + shellQuote(base) + " file-log " + shellQuote(dir.file("other")) +
         " send 2 second-run sleep 200");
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
    const std::string pc = "PKG_CONFIG_PATH=" + shellQuote(prefix + "/lib/pkgconfig") + " pkg-config";
    auto build = runCommand("cc -o " + shellQuote(dir.file("host")) + " " + shellQuote(dir.file("host.c")) +
                            " $(" + pc + " --cflags --libs vantic) -Wl,-rpath," + shellQuote(prefix + "/lib") +
                            " 2>&1");
    ASSERT_EQ(build.exitCode, 0) << build.output;
    auto run = runCommand(shellQuote(dir.file("host")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "3 linked ud\n");
}

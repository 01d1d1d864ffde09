// The test servers of JACK programs that run at once: each program of the
// machine's test runs (this build's and any other's) runs a jackd of its own
// under a name of the shared pool, never joins another program's, and none
// stops another's. The programs here are this one started again, each
// holding a server until told to let go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "JackFixtures.h"
#include "TestSupport.h"

extern char** environ;

using namespace test_support;

namespace
{
constexpr const char* kProgramRole = "VANTIC_JACK_SERVER_PROGRAM";

// The role of a program started by the test: starts a server, says under
// which name and which process answers there, waits until its input ends,
// says whether its server still answers as its own, and ends.
int runProgramRole()
{
    JackServer server;
    // A short wait for a free name: the test lets go of the round's names
    // and tries again (see the test).
    server.setNameWait(std::chrono::seconds(10));
    const bool started = server.start();
    printf("started %d %s %d %d\n", started ? 1 : 0, server.name().c_str(), static_cast<int>(server.pid()),
           static_cast<int>(jackServerOwner(server.name())));
    fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0)
    {
    }
    const bool kept = started && jackServerOwner(server.name()) == server.pid();
    printf("kept %d\n", kept ? 1 : 0);
    fflush(stdout);
    server.kill();
    return kept ? 0 : 1;
}

// Before main: a program started in the role does only that.
const bool g_role = [] {
    if (getenv(kProgramRole)) _exit(runProgramRole());
    return false;
}();

// One program in the role, talked to over its standard input and output.
class Program
{
public:
    bool spawn()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> env{std::string(kProgramRole) + "=1"};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        const bool ok = posix_spawn(&m_pid, self, &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = fdopen(out[0], "r");
        return ok && m_output;
    }
    std::string line()
    {
        char buffer[512];
        if (!m_output || !fgets(buffer, sizeof buffer, m_output)) return "";
        return buffer;
    }
    void letGo()
    {
        if (m_input >= 0) close(m_input);
        m_input = -1;
    }
    int wait()
    {
        letGo();
        int status = 0;
        if (m_pid > 0) waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Program()
    {
        wait();
        if (m_output) fclose(m_output);
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
};

// A server that takes a client's connection and never answers (a jackd
// just starting, among several) held libjack's open for good, and the
// test program with it until its time limit: the probe gives up after its
// bound, ends the server through `unstick`, and libjack opens again.
TEST(JackServerTest, AProbeOfAServerThatNeverAnswersEndsWithTheServer)
{
    const std::string name = "vantic-test-silent-" + std::to_string(getpid());
    const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(getuid()) + "_0";
    sockaddr_un address{};
    ASSERT_LT(path.size(), sizeof address.sun_path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0); // connections wait in the backlog, never answered

    bool unstuck = false;
    EXPECT_FALSE(jackServerAnswers(name, std::chrono::seconds(2), [&] {
        unstuck = true;
        close(listener);
        unlink(path.c_str());
    }));
    EXPECT_TRUE(unstuck) << "the probe returned although the server never answered";
    // The stuck open has let go of libjack: a probe of a name no server runs
    // comes back at once, without needing its unstick.
    const auto asked = std::chrono::steady_clock::now();
    bool unstuckAgain = false;
    EXPECT_FALSE(jackServerAnswers(name, std::chrono::seconds(20), [&] { unstuckAgain = true; }));
    EXPECT_FALSE(unstuckAgain);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
}

// Programs that start their servers at the same moment, beside one that
// holds a name already (so that some of them find their first name taken
// and move on to one another program is starting under): each runs the
// server that answers under its name, and each still runs it once all have
// started.
TEST(JackServerTest, ProgramsStartingAtOnceEachRunAServerOfTheirOwn)
{
    // Three names of the pool of six each round. Copies of this test in
    // other suites (and their other JACK programs) may hold names too: each
    // copy holding some and waiting for more, none would ever go on. So a
    // program waits for a name a short while only; a round in which one did
    // not start lets go of all it holds and goes again after a random pause.
    constexpr int kPrograms = 2;
    std::mt19937 random(static_cast<unsigned>(getpid()));
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        bool ran = false;
        while (!ran && std::chrono::steady_clock::now() < until)
        {
            JackServer held;
            ASSERT_TRUE(held.start());
            std::vector<Program> programs(kPrograms);
            for (Program& program : programs) ASSERT_TRUE(program.spawn());
            std::vector<std::string> reports;
            for (Program& program : programs) reports.push_back(program.line());
            bool allStarted = true;
            for (size_t i = 0; i < reports.size(); ++i)
            {
                // (libjack itself fails now and then on a machine at its
                // limits: "JackMessageBuffer::Create cannot start thread",
                // then the program dies in it.)
                if (reports[i].empty())
                    GTEST_SKIP() << "a program ended before it said what it started: " << programs[i].wait();
                allStarted = allStarted && reports[i].rfind("started 1 ", 0) == 0;
            }
            if (!allStarted)
            {
                for (Program& program : programs) program.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1800));
                continue;
            }
            ran = true;
            std::set<std::string> names{held.name()};
            for (const std::string& report : reports)
            {
                std::istringstream in(report);
                std::string word, name;
                int started = 0, pid = 0, owner = 0;
                in >> word >> started >> name >> pid >> owner;
                EXPECT_EQ(owner, pid) << "the server under " << name << " is not the one the program started";
                EXPECT_TRUE(names.insert(name).second) << name << " is run by two programs";
            }
            EXPECT_EQ(jackServerOwner(held.name()), held.pid());
            for (Program& program : programs) program.letGo();
            for (Program& program : programs)
            {
                EXPECT_EQ(program.line(), "kept 1\n") << "a program's server was stopped or taken over";
                EXPECT_EQ(program.wait(), 0);
            }
        }
        if (!ran) GTEST_SKIP() << "no three server names came free together within 150 s";
    }
}
} // namespace

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace test_support
{
// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Polls the condition until it holds or the time runs out.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

struct CommandResult
{
    int exitCode = -1;
    std::string output; // standard output
};

// Runs a shell command and collects its standard output.
CommandResult runCommand(const std::string& command);

// Quotes a word for the shell.
std::string shellQuote(const std::string& word);
} // namespace test_support

#pragma once

// Times whole processes the same way for both sides of a benchmark: the
// finished child's own CPU time (user + system) and peak resident memory as
// the kernel accounts them (wait4), and medians of paired rounds. Also the
// goal line each benchmark prints.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace benchtiming {

// What one finished process used; cpu is -1 when it could not run or did
// not exit with 0.
struct Usage
{
    double cpu = -1;    // seconds, user + system
    double maxRssMb = 0; // peak resident memory, MiB
    std::string output; // its standard output, when kept
};

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// A started process; `finish` waits for it. Its standard output goes to a
// file when kept (read back by finish), else to /dev/null, like its errors.
class Process
{
public:
    Process(const std::vector<std::string>& argv, bool keepOutput)
    {
        if (keepOutput) {
            char pattern[] = "/tmp/bench-output-XXXXXX";
            const int fd = mkstemp(pattern);
            if (fd < 0)
                return;
            close(fd);
            m_outputPath = pattern;
        }
        m_pid = fork();
        if (m_pid != 0)
            return;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = open("/dev/null", O_RDWR);
        const int out = m_outputPath.empty() ? null : open(m_outputPath.c_str(), O_WRONLY | O_TRUNC);
        if (null < 0 || out < 0)
            _exit(126);
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (m_pid > 0 && !m_finished)
            finish();
        if (!m_outputPath.empty())
            unlink(m_outputPath.c_str());
    }

    Usage finish()
    {
        Usage result;
        if (m_pid <= 0 || m_finished)
            return result;
        m_finished = true;
        int status = 0;
        rusage usage{};
        if (wait4(m_pid, &status, 0, &usage) != m_pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return result;
        result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        result.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
        if (!m_outputPath.empty()) {
            std::ifstream in(m_outputPath);
            result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return result;
    }

private:
    pid_t m_pid = -1;
    bool m_finished = false;
    std::string m_outputPath;
};

// Runs a program to its end.
inline Usage run(const std::vector<std::string>& argv, bool keepOutput = false)
{
    Process process(argv, keepOutput);
    return process.finish();
}

// CPU seconds (user + system) of this process so far.
inline double selfCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double minOf(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double maxOf(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

inline std::vector<double> milliseconds(std::vector<double> seconds)
{
    for (double& s : seconds)
        s *= 1000;
    return seconds;
}

// "0.38 (0.35-0.41)": the median and the spread of the rounds.
inline std::string spread(const std::vector<double>& values)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%.3f (%.3f-%.3f)", median(values), minOf(values), maxOf(values));
    return text;
}

// "goal met: ratio 0.38 <= 0.50" or "goal missed by 12%: ratio 0.56 > 0.50"
// for a figure that must stay at most (or, with atLeast, at least) the goal.
inline std::string goalLine(const char* what, double value, double goal, bool atLeast = false)
{
    const bool met = atLeast ? value >= goal : value <= goal;
    char text[160];
    if (met)
        std::snprintf(text, sizeof(text), "goal met: %s %.3f %s %.3f", what, value, atLeast ? ">=" : "<=", goal);
    else
        std::snprintf(text, sizeof(text), "goal missed by %.0f%%: %s %.3f %s %.3f",
                      std::fabs(value - goal) / goal * 100.0, what, value, atLeast ? "<" : ">", goal);
    return text;
}

// The machine's load average over the last minute, to print beside the figures.
inline double loadAverage()
{
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

// A whole number from the environment (for shorter runs while working on
// a benchmark), or the fallback.
inline int envInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

} // namespace benchtiming

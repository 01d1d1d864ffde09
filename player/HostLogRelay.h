#pragma once

#include <string>
#include <thread>
#include <vector>

#include "LogLevel.h"

// Hands the engine's log lines to the host's log callback where calling the
// host is safe. The engine logs on every thread, also while it holds its own
// locks, inside the creation of its singletons and on the real-time mixing
// thread; a host callback that calls back into the library from there would
// wait for the engine's own locks, and a slow one would stall the output.
// So a line is handed to the host either
// - by the thread that logged it, when that thread runs an export of the
//   library (and is not inside a host callback): once the outermost export
//   has left the engine, just before it returns to the host, holding no
//   engine lock; the host thus sees the lines of its call before the call
//   returns, or
// - by the "Log Delivery" thread, which holds no engine lock, for lines
//   logged on any other thread (engine threads, the mixing thread, and host
//   callbacks, which the engine may call with its locks held).
// Each thread's lines keep their order. Queueing never waits for the host:
// the queue holds at most kMaxQueued lines, and lines past that are dropped
// and counted, the count told to the host once the queue has room again.
class HostLogRelay
{
public:
    // Hands one line to the host (the C interface's call of the host's
    // function, which drops the line when no function is registered).
    using Deliver = void (*)(LogLevel level, const std::string& message);

    static constexpr size_t kMaxQueued = 10000;

    // Host thread, at registration: sets the delivery and starts the
    // "Log Delivery" thread, once.
    static void Start(Deliver deliver);

    // The logger's host sink: any thread.
    static void Post(LogLevel level, const std::string& message);

    // Marks the calling thread as running an export while it lives (every
    // export's frame holds one). The outermost of a thread hands the lines
    // its thread logged meanwhile to the host when it goes.
    class ExportScope
    {
    public:
        ExportScope() noexcept;
        ~ExportScope();
        ExportScope(const ExportScope&) = delete;
        ExportScope& operator=(const ExportScope&) = delete;

        struct Line
        {
            LogLevel level;
            std::string message;
        };

    private:
        friend class HostLogRelay;
        const std::thread::id m_thread = std::this_thread::get_id();
        bool m_outermost = false;
        std::vector<Line> m_kept;      // guarded by the relay's lock
        ExportScope* m_previous = nullptr; // guarded by the relay's lock
        ExportScope* m_next = nullptr;     // guarded by the relay's lock
    };

private:
    // The outermost scope of the thread in the list from `first`; under the
    // relay's lock.
    static ExportScope* FindScope(ExportScope* first, std::thread::id thread);
};

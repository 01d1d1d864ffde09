#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "Mutex.h"

// The fourteen values of a state report, in report order.
struct StateSnapshot
{
    std::string identifier;
    std::string state;
    double position = 0;
    double duration = 0;
    double volume = 0;
    double buffered = 0;
    double rate = 0;
    bool dynamicBoost = false;
    bool silenceCompression = false;
    bool transcoding = false;
    std::string container;
    std::string codec;
    int bitrate = 0;
    bool looping = false;
};

// The player's state reports: the "Player State Thread", its wake-up and the
// engine-side callback slot. Each cycle waits at most 200 ms (or not at all
// after a forced kick), takes a snapshot through the player, and reports it
// when it changed in a way that matters, when a kick came, or when the
// longest interval has passed; the player is told after every report.
class StateReporter
{
public:
    // The context, then the fourteen values in report order.
    using Callback = void (*)(void* context, const std::string& identifier, const std::string& state, double position,
                              double duration, double volume, double buffered, double rate, bool dynamicBoost,
                              bool silenceCompression, bool transcoding, const std::string& container,
                              const std::string& codec, int bitrate, bool looping);
    // Fills a snapshot (the state thread).
    using TakeSnapshot = std::function<void(StateSnapshot&)>;
    // Delivers one report (the state thread).
    using Report = std::function<void(const StateSnapshot&)>;

    static constexpr std::chrono::milliseconds kCycle{200};

    StateReporter() = default;
    StateReporter(const StateReporter&) = delete;
    StateReporter& operator=(const StateReporter&) = delete;

    // Starts the detached thread; it runs until the process ends. Called once.
    void start(TakeSnapshot take, Report report);

    // Any thread. A kick ends a waiting cycle early (it then counts as
    // changed); one that comes while the thread is busy makes its next cycle
    // skip its wait and report, whatever kicks come after it. Forced or not,
    // a kick is reported within one cycle.
    void kick(bool force) EXCLUDES(m_wakeMutex);

    // Any thread; a null callback stops delivery. A non-null one is the
    // caller's to kick.
    void setCallback(Callback callback, void* context) EXCLUDES(m_slotMutex);
    void setMaxInterval(int seconds) { m_maxInterval = seconds; }
    int maxInterval() const { return m_maxInterval.load(); }
    // Host threads; never from inside the callback (it runs under this lock).
    void enable() EXCLUDES(m_callbackMutex);
    void disable() EXCLUDES(m_callbackMutex);

    // The state thread: calls the callback with the report when one is set
    // and reports are enabled.
    void deliver(const StateSnapshot& report) EXCLUDES(m_callbackMutex, m_slotMutex);

    // Whether a cycle reports: kicked, or the snapshot moved from the last
    // report in one of the values that matter, or the interval has passed.
    static bool Changed(const StateSnapshot& last, const StateSnapshot& now, bool kicked, int maxIntervalSeconds,
                        int64_t msSinceLastReport);

private:
    void run(TakeSnapshot take, Report report);

    Mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
    bool m_kickPending GUARDED_BY(m_wakeMutex) = false;

    Mutex m_callbackMutex; // held while the callback runs
    bool m_enabled GUARDED_BY(m_callbackMutex) = true;

    Mutex m_slotMutex; // a leaf: the callback and its context, stored and read together
    Callback m_callback GUARDED_BY(m_slotMutex) = nullptr;
    void* m_context GUARDED_BY(m_slotMutex) = nullptr;

    std::atomic<int> m_maxInterval{5};
    std::atomic<bool> m_started{false};
};

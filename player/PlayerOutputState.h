#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "Mutex.h"

// The player's idle and output state: whether the output is (or is to be)
// idle, the pending idle request, whether the output went quiescent or the
// device was suspended, whether the device was lost, and the silent input.
// The player's idle operations (AudioPlayerIdle.cpp) read and change it
// under the locks named on each field.
//
// Lock order: silenceMutex before idleMutex (playing silence changes the
// idle state); idleMutex before the player's reconfigure, stream-list and
// mixer locks (leaving idle may rebuild the device).
struct PlayerOutputState
{
    using Clock = std::chrono::steady_clock;

    Mutex silenceMutex ACQUIRED_BEFORE(idleMutex);
    // The mixer's silent input is unpaused; written under silenceMutex.
    std::atomic<bool> playingSilence{false};

    Mutex idleMutex;
    // Wakes a waiting idle entry when a newer request or a leave comes.
    std::condition_variable idleCondition;
    // The output is, or is to be, idle. Read anywhere; changed under
    // idleMutex, except by the device-failure callback (a plain store).
    std::atomic<bool> idle{true};
    // An idle entry task is running (it serves the latest request).
    bool enteringIdle GUARDED_BY(idleMutex) = false;
    // The latest idle request: its number, when it came and whether the
    // output goes down 3 s after it or at once.
    uint64_t idleGeneration GUARDED_BY(idleMutex) = 0;
    Clock::time_point idleRequestedAt GUARDED_BY(idleMutex){};
    bool idleAfterDelay GUARDED_BY(idleMutex) = true;

    // The idle entry paused the output and nothing restarted it since.
    std::atomic<bool> quiescent{true};
    Clock::time_point quiescentSince GUARDED_BY(idleMutex){Clock::now()};
    // The device was suspended after a long quiet spell.
    std::atomic<bool> suspended{false};
    // The output was started with a restart (what the device held was
    // dropped) and no stream has been heard since: what the device holds
    // is silence the mix made while the first stream opened. Set by leaving
    // idle, cleared when a stream sprang to life or play resumed one.
    std::atomic<bool> mixSilent{false};
    // The output device failed; leaving idle rebuilds it.
    std::atomic<bool> deviceLost{false};
    // The host is in the background (nothing on this platform reports the
    // foreground, so an idle entry ends with a suspension).
    std::atomic<bool> inBackground{true};
};

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "PointerTracker.h"
#include "TestSupport.h"
#include "ThreadPool.h"
#include "Utils.h"

using namespace std::chrono_literals;
using test_support::waitUntil;

namespace
{
class Guarded : public PointerTracker
{
public:
    ~Guarded() override { PointerTracker::Destroy(this); }
    std::atomic<int> uses{0};
};

// A callback as a foreign library would call it: only the raw pointer.
bool callbackUses(void* user)
{
    PointerTracker::ScopedLock lock(static_cast<PointerTracker*>(static_cast<Guarded*>(user)));
    if (!lock.isValid()) return false;
    static_cast<Guarded*>(user)->uses++;
    return true;
}
} // namespace

TEST(PointerTracker, CallbackAfterDestroyTouchesNothing)
{
    auto* object = new Guarded();
    void* user = object;
    EXPECT_TRUE(callbackUses(user));
    EXPECT_EQ(object->uses, 1);
    PointerTracker::Destroy(object);
    EXPECT_FALSE(callbackUses(user));
    EXPECT_EQ(object->uses, 1);
    delete object; // Destroy again from the destructor is harmless
}

TEST(PointerTrackerDeathTest, DestroyingWithoutDestroyEndsTheProcess)
{
    struct Careless : PointerTracker
    {
    };
    EXPECT_DEATH({ delete new Careless(); }, "");
}

TEST(PointerTrackerConcurrency, DestroyWaitsForARunningCallback)
{
    auto* object = new Guarded();
    std::atomic<bool> inside{false};
    std::atomic<bool> callbackDone{false};
    std::thread callback([&] {
        PointerTracker::ScopedLock lock(object);
        ASSERT_TRUE(lock.isValid());
        inside = true;
        std::this_thread::sleep_for(200ms);
        callbackDone = true;
    });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    delete object; // must wait for the callback's lock
    EXPECT_TRUE(callbackDone);
    callback.join();
}

TEST(PointerTrackerConcurrency, ManyObjectsAndCallbacks)
{
    std::vector<Guarded*> objects;
    for (int i = 0; i < 16; ++i) objects.push_back(new Guarded());
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            size_t i = t;
            while (!stop)
            {
                PointerTracker::ScopedLock lock(objects[i % objects.size()]);
                if (lock.isValid()) objects[i % objects.size()]->uses++;
                ++i;
            }
        });
    std::this_thread::sleep_for(50ms);
    // Unregister them all while callbacks run; memory stays valid until joined.
    for (auto* o : objects) PointerTracker::Destroy(o);
    stop = true;
    for (auto& c : callers) c.join();
    for (auto* o : objects) delete o;
}

TEST(ThreadPoolConcurrency, RunsFiveAtATimeInSubmissionOrder)
{
    auto& pool = ThreadPool::Get()->pool();
    EXPECT_EQ(pool.threadCount(), 5u);
    std::mutex mutex; // guards started
    std::vector<int> started;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i)
        done.push_back(pool.submit([&, i, gate] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                started.push_back(i);
            }
            const int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {}
            if (i < 5) gate.wait();
            --running;
        }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return started.size() == 5;
    }));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(started.size(), 5u); // the sixth waits for a free worker
        std::vector<int> first = started;
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    release.set_value();
    for (auto& f : done) f.wait();
    EXPECT_EQ(peak.load(), 5);
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> tail(started.begin() + 5, started.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<int>{5, 6, 7}));
}

TEST(ThreadPoolConcurrency, ATaskExceptionStaysInItsFuture)
{
    auto& pool = ThreadPool::Get()->pool();
    auto failing = pool.submit([]() -> int { throw std::runtime_error("lost"); });
    auto fine = pool.submit([] { return 7; });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(fine.get(), 7);
}

TEST(ThreadPoolConcurrency, ADroppedFutureDoesNotBlockTheSubmitter)
{
    auto& pool = ThreadPool::Get()->pool();
    std::promise<void> release;
    std::once_flag opened;
    auto open = [&] { std::call_once(opened, [&] { release.set_value(); }); };
    std::promise<void> submitted;
    std::atomic<bool> openedByWatchdog{false};
    // Should the submitter hang on the dropped future, the watchdog frees the
    // task after a while so the test can fail instead of hanging.
    std::thread watchdog([&, done = submitted.get_future()] {
        if (done.wait_for(10s) == std::future_status::ready) return;
        openedByWatchdog = true;
        open();
    });
    std::atomic<bool> finished{false};
    pool.submit([gate = release.get_future().share(), &finished] {
        gate.wait();
        finished = true;
    }); // the future is dropped here
    submitted.set_value();
    EXPECT_FALSE(openedByWatchdog.load());
    EXPECT_FALSE(finished.load());
    open();
    EXPECT_TRUE(waitUntil([&] { return finished.load(); }));
    watchdog.join();
}

// Made before the statics of the library and so torn down after them: at
// exit it holds the process for a moment in which those statics are gone.
struct LastToGo
{
    bool hold = false;
    ~LastToGo()
    {
        if (hold) std::this_thread::sleep_for(50ms);
    }
};
__attribute__((init_priority(101))) LastToGo g_lastToGo;

// The engine's threads run until the process ends, so they may still make
// and destroy tracked objects while it exits and its statics are torn down.
TEST(PointerTracker, UsableWhileTheProcessExits)
{
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::atomic<bool> started{false};
        std::thread([&started] {
            for (;;)
            {
                auto* object = new Guarded();
                started = true;
                callbackUses(object);
                delete object;
            }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        g_lastToGo.hold = true;
        exit(0); // static destruction runs while the thread goes on
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}

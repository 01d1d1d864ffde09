/*
 * Frees streams while their procedures are running, from another thread, from inside the procedure
 * itself and during process exit, and checks that nothing is called once the free has returned.
 * Gate holds a stream procedure inside its call and records late calls and free syncs. Other tests
 * check which thread runs a sync, in what order and how often, and that the channel lock is
 * counted. Tests with a puller thread rely on BASS_ChannelGetData giving DWORD(-1) for a freed
 * handle, which ends the thread's loop.
 */
#include "bass.h"

#include "BassTestUtil.h"
#include "core/SyncThread.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stream procedure that can be held inside its call, and records whether
// it was called after the close.
struct Gate
{
    // Guards inside and release; the other fields that change while threads run are atomic.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    // True by default, so the procedure passes straight through unless a test closes the gate
    // first.
    bool release = true;
    std::atomic<bool> freed{false};
    std::atomic<bool> calledAfterFree{false};
    std::atomic<int> calls{0};
    std::atomic<int> freeSyncs{0};
    std::atomic<bool> freeSyncBeforeReturn{false};
    // When set, the procedure frees this handle from within its own call.
    HSTREAM freeSelf = 0;

    static DWORD CALLBACK proc(HSTREAM handle, void* buffer, DWORD length, void* user)
    {
        auto* gate = static_cast<Gate*>(user);
        // Checked on entry, so a call that began before the free returned is not counted as late.
        if (gate->freed.load())
            gate->calledAfterFree = true;
        ++gate->calls;
        {
            // The block drops the mutex before the free and the sleep below, so the gate is not
            // locked while BASS runs.
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->inside = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->release; });
        }
        if (gate->freeSelf) {
            EXPECT_TRUE(BASS_StreamFree(gate->freeSelf));
            // The free finishes after this call returns.
            if (gate->freeSyncs.load() != 0)
                gate->freeSyncBeforeReturn = true;
        }
        // Keeps the call running a little longer, so that a free on another thread is likely to
        // come in the middle of it.
        std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->inside = false;
        return length;
    }

    static void CALLBACK onFree(HSYNC, DWORD, DWORD, void* user)
    {
        ++static_cast<Gate*>(user)->freeSyncs;
    }
};

// With no extra flags the free sync is queued to the sync thread and has to be waited for;
// BASS_SYNC_MIXTIME makes it run directly.
basstest::Stream createGated(Gate& gate, DWORD syncFlags = 0)
{
    basstest::Stream stream(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Gate::proc, &gate));
    EXPECT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_FREE | syncFlags, 0, Gate::onFree, &gate), 0u);
    return stream;
}

TEST(ChannelLifetimeConcurrency, FreeWaitsForTheProcedureOnAnotherThreadAndNothingRunsAfter)
{
    Gate gate;
    gate.release = false;
    basstest::Stream stream = createGated(gate);
    // The handle is copied, since the stream object is freed on another thread while this loop
    // runs.
    std::thread puller([&, handle = stream.get()] {
        std::vector<float> buffer(1024);
        while (BASS_ChannelGetData(handle, buffer.data(), 4096) != DWORD(-1)) {
        }
    });
    {
        // The free must start while the procedure is held in its call, or there would be nothing
        // for it to wait for.
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.inside; });
    }
    std::atomic<bool> freeReturned{false};
    std::thread freer([&] {
        EXPECT_TRUE(stream.free());
        freeReturned = true;
        // Set only once the free has returned; a procedure call that starts later is an error.
        gate.freed = true;
    });
    // The free waits for the running call of the procedure.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(freeReturned.load());
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.release = true;
        gate.changed.notify_all();
    }
    freer.join();
    puller.join();
    EXPECT_TRUE(freeReturned.load());
    EXPECT_FALSE(gate.calledAfterFree.load());
    EXPECT_TRUE(basstest::waitUntil([&] { return gate.freeSyncs.load() == 1; }, 2000ms));
    // Leaves time for a second, unwanted free sync to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.freeSyncs.load(), 1);
}

TEST(ChannelLifetimeConcurrency, ManyFreesWhilePullingNeverHangOrCallLate)
{
    for (int round = 0; round < 30; ++round) {
        Gate gate;
        basstest::Stream stream = createGated(gate, BASS_SYNC_MIXTIME);
        std::thread puller([&, handle = stream.get()] {
            std::vector<float> buffer(256);
            while (BASS_ChannelGetData(handle, buffer.data(), 1024) != DWORD(-1)) {
            }
        });
        // Moves the free by 0 to 600 microseconds from round to round, so that it meets the puller
        // at different points of a call, which lasts at least a millisecond.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        EXPECT_TRUE(stream.free());
        gate.freed = true;
        puller.join();
        EXPECT_FALSE(gate.calledAfterFree.load());
        // No waiting is needed: the sync is a mixtime one, and both the free and the puller are
        // done.
        EXPECT_EQ(gate.freeSyncs.load(), 1);
    }
}

TEST(ChannelLifetime, FreeFromInsideItsOwnProcedureFinishesAfterTheCallReturns)
{
    Gate gate;
    basstest::Stream stream = createGated(gate, BASS_SYNC_MIXTIME);
    gate.freeSelf = stream;
    std::vector<float> buffer(64);
    // The procedure frees the stream during this pull. The free sync must not have run while the
    // procedure was still inside, yet must have run once by the time the pull returns.
    BASS_ChannelGetData(stream, buffer.data(), 256);
    EXPECT_FALSE(gate.freeSyncBeforeReturn.load());
    EXPECT_EQ(gate.freeSyncs.load(), 1);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 256), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
}

TEST(ChannelLifetimeConcurrency, FreeingADecodeStreamWhileItsFileProceduresRunClosesOnceAndCallsNothingAfter)
{
    basstest::TempDir dir;
    const std::string wav = dir.file("a.wav");
    // Four seconds of stereo, 352800 samples.
    ASSERT_TRUE(basstest::writeWav16(wav, 44100, 2, std::vector<int16_t>(44100 * 2 * 4, 123)));
    const std::string bytes = basstest::readAll(wav);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        basstest::ChunkedFile file;
        file.data = bytes;
        BASS_FILEPROCS procs = file.procs();
        // Odd rounds read the file asynchronously, even ones within the pull.
        const DWORD async = (round % 2) ? BASS_ASYNCFILE : 0;
        basstest::Stream stream(
            BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | async, &procs, &file));
        ASSERT_NE(stream, 0u);
        std::thread puller([&, handle = stream.get()] {
            std::vector<float> buffer(2048);
            while (BASS_ChannelGetData(handle, buffer.data(), 8192) != DWORD(-1)) {
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        EXPECT_TRUE(stream.free());
        // The file must be closed by the time the free returns, though the puller may still be in
        // its loop; the second check shows that the puller's end does not close it again.
        EXPECT_EQ(file.closeCount(), 1);
        puller.join();
        EXPECT_EQ(file.closeCount(), 1);
        EXPECT_EQ(file.callsAfterClose, 0);
    }
}

// Notes the data and the thread of each sync call, which tells mixtime syncs from queued ones.
struct SyncLog
{
    std::mutex mutex;
    std::vector<std::pair<DWORD, std::thread::id>> calls;
    static void CALLBACK proc(HSYNC, DWORD, DWORD data, void* user)
    {
        auto* log = static_cast<SyncLog*>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->calls.emplace_back(data, std::this_thread::get_id());
    }
    size_t size()
    {
        // The sync thread may be adding a call while a test polls the size.
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// Delivers as many stereo float frames as the counter behind user has left, 8 bytes each. With 100
// left and 2048 bytes asked for, it fills 800 bytes, brings the counter to 0 and returns 800 with
// BASS_STREAMPROC_END, so the end comes along with the last data.
DWORD CALLBACK shortStream(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* left = static_cast<int*>(user);
    DWORD bytes = std::min<DWORD>(length, static_cast<DWORD>(*left) * 8);
    std::fill_n(static_cast<float*>(buffer), bytes / 4, 0.5f);
    *left -= static_cast<int>(bytes / 8);
    return *left == 0 ? (bytes | BASS_STREAMPROC_END) : bytes;
}

// A sync of a block an output took ahead of its time is delivered at that
// time, and the syncs after it wait for it: they stay in the order fired.
TEST(ChannelSyncs, ATimedSyncRunsNoEarlierThanItsTimeAndTheOthersAfterIt)
{
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> ran; // guarded by mutex
    auto record = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back(n, Clock::now());
    };
    const auto due = Clock::now() + std::chrono::milliseconds(150);
    bassimpl::SyncThread::get().postAt(due, [&] { record(1); });
    // Has no time of its own and could run at once, but must stay behind the timed one posted
    // before it.
    bassimpl::SyncThread::get().post([&] { record(2); });
    ASSERT_TRUE(basstest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ran.size() == 2;
        },
        std::chrono::milliseconds(10000)));
    // Both entries are in, but the vector is still read under its mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_GE(ran[0].second, due);
}

TEST(ChannelSyncs, MixtimeRunsOnThePullingThreadOthersOnTheSyncThreadOnetimeOnce)
{
    int left = 100;
    basstest::Stream stream(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, shortStream, &left));
    SyncLog mixtime, queued, onetime;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, SyncLog::proc, &mixtime), 0u);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, SyncLog::proc, &queued), 0u);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_ONETIME | BASS_SYNC_MIXTIME, 0, SyncLog::proc,
                                  &onetime),
              0u);
    std::vector<float> buffer(512);
    for (int end = 0; end < 2; ++end) {
        // The counter is refilled and the stream set back to the start, so that it reaches its end
        // a second time: the plain syncs fire twice, the onetime one once.
        left = 100;
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE));
        while (BASS_ChannelGetData(stream, buffer.data(), 2048) != DWORD(-1)) {
        }
    }
    ASSERT_EQ(mixtime.size(), 2u);
    EXPECT_EQ(mixtime.calls[0].second, std::this_thread::get_id());
    EXPECT_EQ(onetime.size(), 1u);
    // These calls come from the sync thread, so they may arrive after the pulls have finished.
    ASSERT_TRUE(basstest::waitUntil([&] { return queued.size() == 2; }, 2000ms));
    EXPECT_NE(queued.calls[0].second, std::this_thread::get_id());
    EXPECT_EQ(queued.calls[0].second, queued.calls[1].second);

    HSYNC removable = BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, SyncLog::proc, &onetime);
    EXPECT_TRUE(BASS_ChannelRemoveSync(stream, removable));
    // The first removal has used up the sync handle, so a second one must fail.
    EXPECT_FALSE(BASS_ChannelRemoveSync(stream, removable));
    EXPECT_EQ(BASS_ChannelSetSync(stream, 0x7777, 0, SyncLog::proc, &onetime), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ILLTYPE);
}

TEST(ChannelLockConcurrency, IsCountedAndHoldsOffOtherThreadsPulls)
{
    // Far more frames than the test reads, so the stream does not end during it.
    int left = 1000000;
    basstest::Stream stream(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, shortStream, &left));
    ASSERT_TRUE(BASS_ChannelLock(stream, TRUE));
    // Locked twice, so the other thread's pull must wait for two unlocks.
    ASSERT_TRUE(BASS_ChannelLock(stream, TRUE));
    std::atomic<bool> pulled{false};
    std::thread other([&] {
        float buffer[16];
        BASS_ChannelGetData(stream, buffer, sizeof(buffer));
        pulled = true;
    });
    // The locking thread still reads its own channel.
    float buffer[16];
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer, sizeof(buffer)), sizeof(buffer));
    EXPECT_TRUE(BASS_ChannelLock(stream, FALSE));
    // One of the two locks is still held; the pause gives the other thread time to get through if
    // the count were ignored.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(pulled.load());
    EXPECT_TRUE(BASS_ChannelLock(stream, FALSE));
    other.join();
    EXPECT_TRUE(pulled.load());
    // Both locks are gone, so one more unlock is refused.
    EXPECT_FALSE(BASS_ChannelLock(stream, FALSE));
}

} // namespace

namespace {

DWORD CALLBACK silenceProc(HSTREAM, void* buffer, DWORD length, void*)
{
    std::memset(buffer, 0, length);
    return length;
}

// Made before the layer's statics and so torn down after them: at exit it
// holds the process for a moment in which those statics are gone.
struct LastToGo
{
    // Stays false in the parent, so the test program's own exit is not delayed.
    bool hold = false;
    ~LastToGo()
    {
        if (hold)
            std::this_thread::sleep_for(50ms);
    }
};
// 101 is the first priority open to programs; lower ones are reserved for the implementation.
__attribute__((init_priority(101))) LastToGo g_lastToGo;

} // namespace

// A host may exit while its threads still make and free channels: what a
// free reads must outlast the static destructors.
TEST(ChannelLifetime, ChannelsFreedWhileTheProcessExits)
{
    // Output still buffered here would be copied into the child and written a second time by its
    // exit().
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A device listens for channels being freed, as in a host.
        BASS_Init(0, 48000, 0, nullptr, nullptr);
        std::atomic<bool> started{false};
        // Capturing started by reference holds for a detached thread here, as exit() does not
        // unwind this stack frame.
        std::thread([&started] {
            for (;;) {
                HSTREAM stream = BASS_StreamCreate(48000, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, silenceProc, nullptr);
                started = true;
                BASS_StreamFree(stream);
            }
        }).detach();
        // Waits until the thread has made its first stream, so that it is in its loop when the
        // exit begins.
        while (!started.load())
            std::this_thread::yield();
        g_lastToGo.hold = true;
        // exit() runs the static destructors while the detached thread goes on; _exit() would skip
        // them and test nothing.
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has not exited in this sense, so a crash during the teardown
    // fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}

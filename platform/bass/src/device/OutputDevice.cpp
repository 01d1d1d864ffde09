#include "device/OutputDevice.h"

#include "core/Log.h"
#include "device/FaultInjection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bassimpl {

namespace {

// The mixing threads alive in the process. Never destroyed: threads may
// still end while the process runs its exit handlers.
struct MixingThreads
{
    std::mutex mutex; // guards count
    std::condition_variable ended;
    int count = 0;
};

MixingThreads& mixingThreads()
{
    static MixingThreads* threads = new MixingThreads();
    return *threads;
}

// Periods the back-end can hold ahead of what is heard, and those the
// writer hands over at a time.
int periodsHeld(const OutputFormat& format)
{
    const int period = std::max(format.periodFrames, 1);
    return (format.bufferFrames + period - 1) / period + std::max(format.periodsPerWake, 1);
}

bool silent(const float* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (samples[i] != 0.0f)
            return false;
    return true;
}

} // namespace

struct OutputDevice::Shared
{
    std::mutex mutex; // guards: state, stopping, failReported, written, wakeups, fillDue, atExit,
                      // onlySilence, restartDue, awaitingReady
    std::condition_variable mixWake;   // the mixing thread waits here for a period or a state change
    std::condition_variable writeWake; // the writer waits here for a state change
    State state = Running;
    bool stopping = false;
    bool failReported = false;
    uint64_t written = 0;
    uint64_t wakeups = 0; // bumped to make the mixing thread top up at once
    bool fillDue = false; // the writer found the source running low
    // Only silence has been written since the back-end was last empty (it
    // opened, or dropped what it held): the lead-in of a start. Silence in
    // the middle of playing (a starved source, a quiet passage) never counts.
    bool onlySilence = true;
    bool restartDue = false; // the writer drops what the back-end holds and waits for the source
    bool awaitingReady = false; // the writer waits for the source to be ready
    std::function<void()> atExit; // run by the mixing thread as it ends

    // Set before the threads start, then read-only.
    std::string name;
    std::string driver;
    OutputFormat format;
    DeviceTiming timing;
    std::shared_ptr<DeviceSource> source;
    FailHandler onFail;
    std::unique_ptr<Output> output; // used by the writer thread only
};

OutputDevice::OutputDevice(std::string name, std::unique_ptr<Output> output, std::shared_ptr<DeviceSource> source, FailHandler onFail,
                           std::string driver)
    : m_name(std::move(name)), m_driver(std::move(driver)), m_shared(std::make_shared<Shared>())
{
    m_shared->output = std::move(output);
    m_shared->source = std::move(source);
    m_shared->onFail = std::move(onFail);
}

OutputDevice::~OutputDevice() { close(); }

bool OutputDevice::open(OutputFormat format, const DeviceTiming& timing) { return open(format, timing, nullptr); }

bool OutputDevice::open(OutputFormat format, const DeviceTiming& timing, const SourceFactory& makeSource)
{
    m_timing = timing;
    m_timing.periodMs = std::max(m_timing.periodMs, 1);
    m_timing.updateMs = std::max(m_timing.updateMs, 1);
    m_timing.bufferMs = std::max(m_timing.bufferMs, m_timing.periodMs + m_timing.updateMs);
    format.periodFrames = std::max(format.rate * m_timing.periodMs / 1000, 16);
    format.bufferFrames = format.periodFrames * 4;
    if (m_writer || !m_shared->output || !m_shared->output->open(format))
        return false;
    if (makeSource)
        m_shared->source = makeSource(format);
    if (!m_shared->source) {
        m_shared->output->close();
        return false;
    }
    m_format = format;

    Shared& s = *m_shared;
    s.name = m_name;
    s.driver = m_driver;
    s.format = format;
    s.timing = m_timing;
    s.state = Running;
    s.onlySilence = true; // the back-end holds nothing yet
    // The writer first: a failure handler on the mixing thread may close the device at once.
    m_writer = std::make_unique<std::thread>(writeLoop, m_shared);
    {
        std::lock_guard lock(mixingThreads().mutex);
        ++mixingThreads().count;
    }
    std::thread([shared = m_shared]() mutable {
        mixLoop(std::move(shared));
        MixingThreads& threads = mixingThreads();
        std::lock_guard lock(threads.mutex);
        --threads.count;
        threads.ended.notify_all();
    }).detach();
    return true;
}

bool OutputDevice::start()
{
    if (!m_writer)
        return false;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->state == Lost || FaultInjection::armed(m_driver))
        return false;
    m_shared->state = Running;
    m_shared->mixWake.notify_all();
    m_shared->writeWake.notify_all();
    return true;
}

void OutputDevice::pause()
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->state == Running)
        m_shared->state = Paused;
    m_shared->writeWake.notify_all();
}

void OutputDevice::stop()
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->state != Lost)
            m_shared->state = Stopped;
        m_shared->writeWake.notify_all();
    }
    if (m_shared->source)
        m_shared->source->discard();
}

void OutputDevice::wake()
{
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->wakeups;
    m_shared->mixWake.notify_all();
}

bool OutputDevice::restartIfSilent()
{
    if (!m_writer)
        return false;
    std::lock_guard lock(m_shared->mutex);
    Shared& s = *m_shared;
    if (s.state != Running || s.stopping || !s.onlySilence)
        return false;
    s.restartDue = true;
    s.output->interrupt();
    return true;
}

void OutputDevice::close(std::function<void()> atExit)
{
    if (!m_writer) {
        if (atExit)
            atExit();
        return;
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->atExit = std::move(atExit);
        m_shared->stopping = true;
        m_shared->mixWake.notify_all();
        m_shared->writeWake.notify_all();
        // Not a period's wait more: the back-end is closed next.
        m_shared->output->interrupt();
    }
    // The writer runs no user code, so waiting for it cannot deadlock; the
    // mixing thread is never waited for.
    m_writer->join();
    m_writer.reset();
}

bool OutputDevice::waitForMixingThreads(std::chrono::milliseconds limit)
{
    MixingThreads& threads = mixingThreads();
    std::unique_lock lock(threads.mutex);
    return threads.ended.wait_for(lock, limit, [&] { return threads.count == 0; });
}

OutputDevice::State OutputDevice::state() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->state;
}

uint64_t OutputDevice::framesWritten() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->written;
}

int OutputDevice::latencyMs() const
{
    if (m_format.rate <= 0)
        return 0;
    return m_timing.bufferMs + m_format.bufferFrames * 1000 / m_format.rate;
}

void OutputDevice::mixLoop(std::shared_ptr<Shared> shared)
{
    Shared& s = *shared;
    setThreadName((s.name + " mix").c_str());
    const int chunk = std::max(s.format.rate * s.timing.updateMs / 1000, 1);
    // At the latest this often, even when nothing asked (a source that
    // stalled is asked again at least every period by the writer).
    const auto longestSleep = std::chrono::milliseconds(std::max(s.timing.bufferMs / 2, s.timing.updateMs));
    std::unique_lock lock(s.mutex);
    uint64_t wakeups = s.wakeups;
    while (!s.stopping) {
        if (s.state == Lost) {
            if (!s.failReported) {
                s.failReported = true;
                lock.unlock();
                if (s.onFail)
                    s.onFail();
                lock.lock();
                continue;
            }
            s.mixWake.wait(lock);
            continue;
        }
        if (s.state != Running) {
            s.mixWake.wait(lock);
            continue;
        }
        lock.unlock();
        bool added = s.source->fill(chunk);
        lock.lock();
        if (added && s.awaitingReady)
            s.writeWake.notify_all();
        // Keep topping up while there is room; then sleep until the writer
        // finds the source low, a wake-up, or a state change. Each wake-up
        // thus tops up a large part of the buffer at once.
        if (!added) {
            s.mixWake.wait_for(lock, longestSleep, [&] {
                return s.fillDue || wakeups != s.wakeups || s.stopping || s.state != Running;
            });
            s.fillDue = false;
            wakeups = s.wakeups;
        }
    }
    std::function<void()> atExit = std::move(s.atExit);
    lock.unlock();
    if (atExit)
        atExit();
}

void OutputDevice::writeLoop(std::shared_ptr<Shared> shared)
{
    Shared& s = *shared;
    setThreadName((s.name + " out").c_str());
    const int period = s.format.periodFrames;
    const size_t channels = static_cast<size_t>(s.format.channels);
    std::vector<float> buffer(static_cast<size_t>(period) * channels);
    bool flowing = true; // the back-end has audio in it that a pause must drop
    bool leadIn = true; // s.onlySilence as this thread last set it (only it clears it)
    const int held = periodsHeld(s.format);
    // Never longer than the back-end's buffer would have kept the writer.
    const auto readyBound = std::chrono::milliseconds(static_cast<int64_t>(held) * period * 1000 / std::max(s.format.rate, 1));
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        if (s.state != Running) {
            if (flowing) {
                flowing = false;
                lock.unlock();
                s.output->drop();
                lock.lock();
                s.onlySilence = true; // nothing in the back-end
                leadIn = true;
                s.restartDue = false;
                continue;
            }
            s.writeWake.wait(lock);
            continue;
        }
        int failAfterMs = FaultInjection::failAfterMs(s.driver);
        bool fault = failAfterMs >= 0 && s.written * 1000 >= static_cast<uint64_t>(failAfterMs) * static_cast<uint64_t>(s.format.rate);
        lock.unlock();
        const bool fillDue = s.source->take(buffer.data(), period, s.output->handOverTime());
        if (leadIn && !silent(buffer.data(), buffer.size())) {
            // Sound from here on: no wait of the writer may be cut short
            // any more (the time line would run ahead of the clock), also
            // not by a restart asked for while there was only silence.
            leadIn = false;
            lock.lock();
            s.onlySilence = false;
            lock.unlock();
            s.output->keepPace();
        }
        bool ok = !fault && s.output->write(buffer.data(), period);
        flowing = true;
        lock.lock();
        if (!ok) {
            if (fault) {
                logLine("%s: output failed (injected fault)", s.name.c_str());
                FaultInjection::markFailed(s.driver);
            }
            s.state = Lost;
            s.mixWake.notify_all();
            continue;
        }
        s.written += static_cast<uint64_t>(period);
        if (fillDue && !s.fillDue) {
            s.fillDue = true;
            s.mixWake.notify_all();
        }
        if (std::exchange(s.restartDue, false) && s.onlySilence) {
            // Only silence is in the back-end (the period just written,
            // which may have been taken before the restart was asked for,
            // was silence too): it goes, and the time line begins again
            // with the source's first ready period, so that what has just
            // started is not queued behind it.
            lock.unlock();
            s.output->drop();
            lock.lock();
            s.awaitingReady = true;
            s.mixWake.notify_all();
            s.writeWake.wait_for(lock, readyBound, [&] {
                return s.stopping || s.state != Running || s.restartDue || s.source->ready();
            });
            s.awaitingReady = false;
        }
    }
    lock.unlock();
    s.output->close();
}

} // namespace bassimpl

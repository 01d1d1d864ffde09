#include "OutputDevice.h"

#include "DeviceLog.h"
#include "DeviceThreadName.h"
#include "FaultInjection.h"
#include "FrameRing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bassimpl {

struct OutputDevice::Shared
{
    std::mutex mutex; // guards: ring, state, stopping, generation, failReported, written
    std::condition_variable mixWake;   // the mixing thread waits here for space or a state change
    std::condition_variable writeWake; // the writer waits here for data or a state change
    FrameRing ring;
    State state = Running;
    bool stopping = false;
    uint64_t generation = 0; // bumped whenever the buffered mix is thrown away
    bool failReported = false;
    uint64_t written = 0;

    // Set before the threads start, then read-only.
    std::string name;
    OutputFormat format;
    DeviceTiming timing;
    Render render;
    FailHandler onFail;
    std::unique_ptr<Output> output; // used by the writer thread only
};

OutputDevice::OutputDevice(std::string name, std::unique_ptr<Output> output, Render render, FailHandler onFail)
    : m_name(std::move(name)), m_shared(std::make_shared<Shared>())
{
    m_shared->output = std::move(output);
    m_shared->render = std::move(render);
    m_shared->onFail = std::move(onFail);
}

OutputDevice::~OutputDevice() { close(); }

bool OutputDevice::open(OutputFormat format, const DeviceTiming& timing)
{
    m_timing = timing;
    m_timing.periodMs = std::max(m_timing.periodMs, 1);
    m_timing.updateMs = std::max(m_timing.updateMs, 1);
    m_timing.bufferMs = std::max(m_timing.bufferMs, m_timing.periodMs + m_timing.updateMs);
    format.periodFrames = std::max(format.rate * m_timing.periodMs / 1000, 16);
    format.bufferFrames = format.periodFrames * 4;
    if (!m_shared->output || !m_shared->output->open(format))
        return false;
    m_format = format;

    Shared& s = *m_shared;
    s.name = m_name;
    s.format = format;
    s.timing = m_timing;
    s.ring.reset(static_cast<int>(static_cast<int64_t>(format.rate) * m_timing.bufferMs / 1000), format.channels);
    s.state = Running;
    std::thread(mixLoop, m_shared).detach();
    m_writer = std::make_unique<std::thread>(writeLoop, m_shared);
    return true;
}

bool OutputDevice::start()
{
    if (!m_writer)
        return false;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->state == Lost || FaultInjection::armed())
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
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->state != Lost)
        m_shared->state = Stopped;
    m_shared->ring.clear();
    ++m_shared->generation;
    m_shared->writeWake.notify_all();
}

void OutputDevice::close()
{
    if (!m_writer)
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->mixWake.notify_all();
        m_shared->writeWake.notify_all();
    }
    // The writer runs no user code, so waiting for it cannot deadlock; the
    // mixing thread is never waited for.
    m_writer->join();
    m_writer.reset();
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
    setDeviceThreadName(s.name + " mix");
    const int chunk = std::max(s.format.rate * s.timing.updateMs / 1000, 1);
    std::vector<float> buffer(static_cast<size_t>(chunk) * static_cast<size_t>(s.format.channels));
    std::unique_lock lock(s.mutex);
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
        // Top up once a whole update's worth fits, or at once when the ring ran dry.
        if (s.state != Running || (s.ring.space() < chunk && s.ring.size() > 0) || s.ring.space() == 0) {
            s.mixWake.wait_for(lock, std::chrono::milliseconds(s.timing.updateMs));
            continue;
        }
        int frames = std::min(chunk, s.ring.space());
        uint64_t generation = s.generation;
        lock.unlock();
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        s.render(buffer.data(), frames);
        lock.lock();
        // A stop while this block was made threw the buffer away; the block goes too.
        if (generation == s.generation && !s.stopping) {
            s.ring.write(buffer.data(), frames);
            s.writeWake.notify_all();
        }
    }
}

void OutputDevice::writeLoop(std::shared_ptr<Shared> shared)
{
    Shared& s = *shared;
    setDeviceThreadName(s.name + " out");
    const int period = s.format.periodFrames;
    const size_t channels = static_cast<size_t>(s.format.channels);
    std::vector<float> buffer(static_cast<size_t>(period) * channels);
    bool flowing = true; // the back-end has audio in it that a pause must drop
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        if (s.state != Running) {
            if (flowing) {
                flowing = false;
                lock.unlock();
                s.output->drop();
                lock.lock();
                continue;
            }
            s.writeWake.wait(lock);
            continue;
        }
        if (s.ring.size() < period)
            s.writeWake.wait_for(lock, std::chrono::milliseconds(s.timing.updateMs + s.timing.periodMs),
                                 [&] { return s.stopping || s.state != Running || s.ring.size() >= period; });
        if (s.stopping || s.state != Running)
            continue;
        int got = s.ring.read(buffer.data(), period);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(got) * channels), buffer.end(), 0.0f);
        s.mixWake.notify_all();
        int failAfterMs = FaultInjection::failAfterMs();
        bool fault = failAfterMs >= 0 && s.written * 1000 >= static_cast<uint64_t>(failAfterMs) * static_cast<uint64_t>(s.format.rate);
        lock.unlock();
        bool ok = !fault && s.output->write(buffer.data(), period);
        flowing = true;
        lock.lock();
        if (!ok) {
            if (fault)
                deviceLogError("%s: output failed (injected fault)", s.name.c_str());
            s.state = Lost;
            s.mixWake.notify_all();
            continue;
        }
        s.written += static_cast<uint64_t>(period);
    }
    lock.unlock();
    s.output->close();
}

} // namespace bassimpl

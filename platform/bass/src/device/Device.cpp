/*
 * Runs one output device: picks a back-end, opens it with a playing set that matches the granted
 * format, and routes play, pause and stop requests to the pair. Replacing the output, whether for
 * a new initialisation or for a channel with more channels, opens a new pair, swaps it in and
 * moves the channels over. m_openMutex keeps such replacements apart from changes to what plays,
 * while m_mutex is held for short reads and swaps of the shared fields. A failure of the output
 * comes back through a callback, which tells the device's channels.
 */
#include "device/Device.h"

#include "device/AlsaOutput.h"
#include "device/DeviceManager.h"
#include "device/FaultInjection.h"
#include "device/NullOutput.h"
#include "device/PlayingSet.h"
#include "device/WavCaptureOutput.h"

#include "core/Channel.h"
#include "core/Config.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Registry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace bassimpl {

namespace {

// The capture file of the n-th opening in this process: the path itself,
// then "<stem>-2.wav" and so on, so a re-opened device never overwrites
// what an earlier opening captured.
std::string capturePath(const char* path)
{
    // Shared by all devices and counted for each capture output made, so attempts that fail to
    // open and widenings use up a number too.
    static std::atomic<int> openings{0};
    int n = ++openings;
    std::string p(path);
    if (n == 1)
        return p;
    std::string stem = p, ext;
    auto dot = p.rfind('.');
    // A dot followed by a slash belongs to a directory: "out.wav" becomes "out-2.wav", but
    // "a.b/out" becomes "a.b/out-2".
    if (dot != std::string::npos && p.find('/', dot) == std::string::npos) {
        stem = p.substr(0, dot);
        ext = p.substr(dot);
    }
    return stem + "-" + std::to_string(n) + ext;
}

} // namespace

Device::Device(int index, const DeviceEntry& entry) : m_index(index), m_entry(entry) {}

// Weak references no longer lock at this point, so a failure reported during the close does not
// reach onFail.
Device::~Device() { close(); }

std::unique_ptr<Output> Device::makeOutput(const std::string& capture)
{
    // Tested before the capture path, so a no-sound device is never captured, while a capture
    // takes the place of both the null and the ALSA output.
    if (m_entry.kind == DeviceEntry::Kind::NoSound)
        return std::make_unique<NullOutput>();
    if (!capture.empty())
        return std::make_unique<WavCaptureOutput>(capturePath(capture.c_str()));
    if (m_entry.kind == DeviceEntry::Kind::Null)
        return std::make_unique<NullOutput>();
    return std::make_unique<AlsaOutput>(m_entry.driver);
}

bool Device::open(int rate, bool exactRate, DWORD initFlags)
{
    FaultInjection::loadFromEnvironment();
    // A card the fault switch broke does not open again.
    if (FaultInjection::refusesOpening(m_entry.driver))
        return fail(BASS_ERROR_DRIVER, false);
    std::lock_guard openLock(m_openMutex);
    const char* capture = getenv("VANTIC_BASS_CAPTURE");
    m_capture = capture ? capture : "";
    // A re-opened device keeps as many channels as what it plays needs.
    int channels = kStereo;
    // If a six-channel channel is still in the set, six channels are tried first and stereo only
    // when that fails.
    if (const auto [output, playing] = current(); playing)
        for (const auto& channel : playing->channels())
            channels = std::max(channels, channel->channels());
    // The old output stays open until the new one has opened, so a failure here leaves the device
    // as it was.
    if (replaceOutput(rate, exactRate, initFlags, channels, false))
        return true;
    if (channels > kStereo && replaceOutput(rate, exactRate, initFlags, kStereo, false))
        return true;
    return fail(BASS_ERROR_DRIVER, false);
}

void Device::widenFor(const Channel& channel)
{
    const int wanted = channel.channels();
    // For 6 wanted channels, an output playing 2 that can take 8 is widened; one that can take
    // only 2 is left alone, and so is one already playing 6 or more. The output is never narrowed
    // here.
    auto takes = [wanted](const std::shared_ptr<OutputDevice>& output) {
        return output && wanted > output->channels() && wanted <= output->maxChannels();
    };
    const auto [output, playing] = current();
    if (!takes(output))
        return;
    const int channels = output->channels();
    int rate;
    bool exactRate;
    DWORD initFlags;
    {
        // Copied out and the lock released, because replaceOutput takes m_mutex itself and the
        // mutex is not recursive.
        std::lock_guard lock(m_mutex);
        rate = m_rate;
        exactRate = m_exactRate;
        initFlags = m_initFlags;
    }
    // A sound card may be open only once: the old output goes first.
    if (replaceOutput(rate, exactRate, initFlags, wanted, true) || replaceOutput(rate, exactRate, initFlags, channels, false))
        return;
    logLine("bass dev%d: cannot open the output again with %d or %d channels", m_index, wanted, channels);
    // The old output is already closed and nothing took its place, so both pointers are cleared;
    // play then finds no output and fails with BASS_ERROR_INIT.
    std::lock_guard lock(m_mutex);
    m_output.reset();
    m_playing.reset();
}

// The caller holds m_openMutex. The fields change only after the new output has opened, so a
// failure leaves the old pair in them, although its output is closed by then if closeOldFirst was
// set.
bool Device::replaceOutput(int rate, bool exactRate, DWORD initFlags, int channels, bool closeOldFirst)
{
    const Config& config = Config::get();
    DeviceTiming timing;
    timing.bufferMs = static_cast<int>(config.value(BASS_CONFIG_BUFFER));
    timing.periodMs = static_cast<int>(config.value(BASS_CONFIG_DEV_PERIOD));
    timing.updateMs = static_cast<int>(config.value(BASS_CONFIG_UPDATEPERIOD));
    const int quality = static_cast<int>(config.value(BASS_CONFIG_SRC));

    if (closeOldFirst)
        if (const auto [old, playing] = current(); old)
            old->close();

    // The output keeps this callback and the device keeps the output, so a shared pointer here
    // would form a cycle and neither would be freed.
    std::weak_ptr<Device> weak = weak_from_this();
    auto output = std::make_shared<OutputDevice>("bass dev" + std::to_string(m_index), makeOutput(m_capture), nullptr, [weak] {
        if (auto self = weak.lock())
            self->onFail();
    }, m_entry.driver);
    std::shared_ptr<PlayingSet> playing;
    OutputFormat format;
    format.rate = rate;
    format.channels = channels;
    format.exactRate = exactRate;
    // The playing set is built inside the opening, from the format actually granted, so it mixes
    // at the device's real rate and channel count.
    bool opened = output->open(format, timing, [&](const OutputFormat& actual) {
        // 500 ms at 48000 Hz gives 24000 frames. The product is taken in 64 bits, since 192000 Hz
        // times 12000 ms would overflow an int.
        int bufferFrames = static_cast<int>(static_cast<int64_t>(actual.rate) * std::max(timing.bufferMs, 1) / 1000);
        // A channel joins once it holds what the writer takes before its
        // first wait: the back-end's buffer and one wake-up's periods.
        const int prime = actual.bufferFrames + actual.periodFrames * std::max(actual.periodsPerWake, 1);
        // A back-end buffer of 1920 frames with periods of 480 and two periods per wake-up gives a
        // prime of 2880 frames. The channel buffer is never shorter than one period.
        playing = std::make_shared<PlayingSet>(actual.rate, actual.channels, std::max(bufferFrames, actual.periodFrames),
                                               prime, quality);
        return playing;
    });
    if (!opened)
        return false;

    // The old pair is taken out under the lock but closed after it is released, so threads that
    // only read the device's state do not wait for the close.
    std::shared_ptr<OutputDevice> oldOutput;
    std::shared_ptr<PlayingSet> oldPlaying;
    {
        std::lock_guard lock(m_mutex);
        oldOutput = std::exchange(m_output, output);
        oldPlaying = std::exchange(m_playing, playing);
        // The rate granted, not the one asked for; a later widening asks for this one again.
        m_rate = output->rate();
        m_exactRate = exactRate;
        m_initFlags = initFlags;
    }
    if (oldOutput)
        oldOutput->close();
    // A re-opened device carries on with the channels it had.
    if (oldPlaying) {
        for (const auto& channel : oldPlaying->channels()) {
            // Read before the channel is removed and played again, so that a paused channel can be
            // paused again in the new set. It is played without a restart.
            bool paused = channel->playState.load() == BASS_ACTIVE_PAUSED;
            oldPlaying->remove(*channel);
            playing->play(channel, false, true);
            if (paused)
                playing->pause(*channel);
        }
        output->wake();
    }
    return true;
}

// The pair is moved out first, so other threads see no output while it shuts down, and a second
// call finds nothing to close. Without an output, atExit runs at once on the calling thread with
// m_openMutex still held, so it must not call back into a method that takes that mutex.
void Device::close(std::function<void()> atExit)
{
    std::lock_guard openLock(m_openMutex);
    std::shared_ptr<OutputDevice> output;
    std::shared_ptr<PlayingSet> playing;
    {
        std::lock_guard lock(m_mutex);
        output = std::move(m_output);
        playing = std::move(m_playing);
    }
    if (playing)
        for (const auto& channel : playing->channels())
            playing->remove(*channel);
    if (output)
        output->close(std::move(atExit));
    else if (atExit)
        atExit();
}

int Device::rate() const
{
    std::lock_guard lock(m_mutex);
    return m_rate;
}

int Device::channels() const
{
    std::lock_guard lock(m_mutex);
    return m_output ? m_output->channels() : 0;
}

DWORD Device::initFlags() const
{
    std::lock_guard lock(m_mutex);
    return m_initFlags;
}

int Device::latencyMs() const
{
    std::lock_guard lock(m_mutex);
    return m_output ? m_output->latencyMs() : 0;
}

int Device::minBufferMs() const
{
    std::lock_guard lock(m_mutex);
    // What the latency holds beyond the buffer: a latency of 60 ms with a buffer of 40 ms gives
    // 20.
    return m_output ? m_output->latencyMs() - m_output->bufferMs() : 0;
}

// The copies keep both objects alive for the caller even if another thread replaces the output
// meanwhile. The two are set and cleared together, so callers test only the output before using
// the set.
std::pair<std::shared_ptr<OutputDevice>, std::shared_ptr<PlayingSet>> Device::current() const
{
    std::lock_guard lock(m_mutex);
    return {m_output, m_playing};
}

bool Device::start()
{
    const auto [output, playing] = current();
    if (!output)
        return fail(BASS_ERROR_INIT, false);
    if (!output->start())
        return fail(BASS_ERROR_DRIVER, false);
    // The set is told only after the output has started, so a failed start leaves it as it was.
    playing->setDeviceRunning(true);
    output->wake();
    return true;
}

void Device::pause()
{
    // Held across both calls, so the output and its set cannot be swapped between them.
    std::lock_guard lock(m_mutex);
    if (!m_output)
        return;
    m_output->pause();
    m_playing->setDeviceRunning(false);
}

void Device::stop()
{
    std::lock_guard lock(m_mutex);
    if (!m_output)
        return;
    m_output->stop();
    m_playing->setDeviceRunning(false);
}

int Device::startedState() const
{
    std::lock_guard lock(m_mutex);
    return m_output ? static_cast<int>(m_output->state()) : 0;
}

void Device::adopt(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard lock(m_mutex);
    // Channels that are gone are pruned here, and the search below keeps a channel from being
    // listed twice.
    m_members.erase(std::remove_if(m_members.begin(), m_members.end(), [](const auto& w) { return w.expired(); }), m_members.end());
    for (const auto& w : m_members)
        if (w.lock() == channel)
            return;
    m_members.push_back(channel);
}

void Device::release(const Channel& channel)
{
    // Taken so that the channel is not removed from an old set while a replacement is carrying it
    // into the new one.
    std::lock_guard openLock(m_openMutex);
    std::shared_ptr<PlayingSet> playing;
    {
        std::lock_guard lock(m_mutex);
        m_members.erase(std::remove_if(m_members.begin(), m_members.end(),
                                       [&](const auto& w) {
                                           auto c = w.lock();
                                           return !c || c.get() == &channel;
                                       }),
                        m_members.end());
        // Only the pointer is taken under m_mutex; the removal itself runs without it.
        playing = m_playing;
    }
    if (playing)
        playing->remove(channel);
}

std::vector<std::shared_ptr<Channel>> Device::members() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<Channel>> result;
    for (const auto& w : m_members)
        if (auto c = w.lock())
            result.push_back(c);
    return result;
}

bool Device::play(const std::shared_ptr<Channel>& channel, bool restart)
{
    // Held to the end, so that the channel joins the playing set that a
    // widening (here or on another thread) carries over.
    std::lock_guard openLock(m_openMutex);
    if (const auto [output, playing] = current(); output && output->state() == OutputDevice::Running)
        widenFor(*channel);
    // Read again, because the widening may have put in a new pair or left none.
    const auto [output, playing] = current();
    if (!output)
        return fail(BASS_ERROR_INIT, false);
    // A paused, stopped or lost output refuses the channel instead of queueing it for a later
    // start.
    if (output->state() != OutputDevice::Running)
        return fail(BASS_ERROR_START, false);
    adopt(channel);
    playing->play(channel, restart, true);
    output->wake();
    return true;
}

bool Device::pauseChannel(const Channel& channel)
{
    std::lock_guard openLock(m_openMutex);
    std::shared_ptr<PlayingSet> playing;
    {
        std::lock_guard lock(m_mutex);
        playing = m_playing;
    }
    // Pausing a channel that is not in the set is an error, whereas stopChannel below succeeds for
    // one.
    if (!playing || !playing->pause(channel))
        return fail(BASS_ERROR_NOPLAY, false);
    return true;
}

bool Device::stopChannel(const Channel& channel)
{
    std::lock_guard openLock(m_openMutex);
    std::shared_ptr<PlayingSet> playing;
    {
        std::lock_guard lock(m_mutex);
        playing = m_playing;
    }
    if (playing)
        playing->remove(channel);
    return true;
}

bool Device::isPlaying(const Channel& channel) const
{
    std::lock_guard lock(m_mutex);
    return m_playing && m_playing->contains(channel);
}

void Device::restartIfSilent(const Channel& channel)
{
    if (const auto [output, playing] = current(); output && playing && playing->onlyOnePlaying(channel))
        output->restartIfSilent();
}

void Device::wake()
{
    if (const auto [output, playing] = current(); output)
        output->wake();
}

std::vector<std::shared_ptr<Channel>> Device::channelsOnIt() const
{
    // A channel that has not been played or moved yet plays on the device
    // that is current, so it belongs to that one.
    const bool current = DeviceManager::get().currentIndex() == m_index;
    std::vector<std::shared_ptr<Channel>> result;
    for (auto& channel : Registry::get().channels()) {
        // Decoding channels are pulled by the caller and play on no device.
        if (channel->isDecode())
            continue;
        int device = channel->device.load();
        if (device == m_index || (device < 0 && current))
            result.push_back(std::move(channel));
    }
    return result;
}

void Device::onFail()
{
    // The output is gone: what played on it reads "paused by the device",
    // and every channel of the device is told once.
    const auto [output, playing] = current();
    if (!output || output->state() != OutputDevice::Lost)
        return; // an output this device has already replaced
    // Done before the syncs fire, so a handler that asks for a channel's state already sees it
    // paused. No lock of this device is held here while they fire, so a handler may call back into
    // it.
    playing->setDeviceRunning(false);
    for (const auto& channel : channelsOnIt())
        channel->fireSyncs(BASS_SYNC_DEV_FAIL, 0);
}

} // namespace bassimpl

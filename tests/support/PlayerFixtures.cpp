/*
 * Runs the real player against a capture file and judges it by the frames found there. track() and
 * serverTrack() write a signal whose samples encode their frame number and wrap it in a queue
 * item. The waiting methods poll the length of the captures, so they measure time in frames heard
 * and use the clock only as a bound. watch() pairs state snapshots with those lengths, and
 * expectTimesFollowHeard() later turns the lengths into track times through the decoded counter.
 * SetUp() must prepare the environment before it asks for the player.
 */
#include "PlayerFixtures.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <thread>

#include "AudioPlayer.h"
#include "ItemFixtures.h"
#include "MediaItem.h"
#include "NetworkConnection.h"

namespace test_support
{
namespace
{
std::atomic<bool> g_playerMade{false};

// Gives the sort key of a capture: "capture.wav" has no dash and is 1, "capture-3.wav" is 3.
int captureNumber(const std::filesystem::path& path)
{
    const std::string name = path.stem().string();
    const auto dash = name.rfind('-');
    return dash == std::string::npos ? 1 : std::atoi(name.c_str() + dash + 1);
}

std::vector<std::string> capturesInOrder(const std::string& dir)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // With the error code, a directory that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("capture", 0) == 0 && entry.path().extension() == ".wav") found.push_back(entry.path());
    }
    // Sorted by number, since by name "capture-10.wav" would come before "capture-2.wav".
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return captureNumber(a) < captureNumber(b); });
    std::vector<std::string> paths;
    for (const auto& path : found) paths.push_back(path.string());
    return paths;
}
} // namespace

void PlayerTest::SetUp()
{
    // exchange() returns the old value, so just the first case goes on. A skipped case leaves
    // m_player null, which TearDown() checks.
    if (g_playerMade.exchange(true))
        GTEST_SKIP() << "the player lives for the process: one case per process (ctest runs each in its own)";
    std::filesystem::create_directories(m_dir.file("home"));
    setenv("HOME", m_dir.file("home").c_str(), 1);
    setenv("VANTIC_BASS_CAPTURE", m_dir.file("capture.wav").c_str(), 1);
    // Called after the variables are set, so an override can still replace them, and before Get(),
    // so it acts ahead of the player.
    beforePlayer();
    m_player = AudioPlayer::Get();
}

namespace
{
bool writeTrack(const std::string& path, const TrackRecipe& recipe)
{
    const auto frames = static_cast<size_t>(recipe.seconds * recipe.rate);
    const ChannelSignal counter = ChannelSignal::counter(recipe.firstFrame);
    // The level decides first: with otherLevel 0 the channel keeps the default signal even if
    // toneHz is set.
    const ChannelSignal other = recipe.otherLevel <= 0 ? ChannelSignal{}
                                : recipe.toneHz > 0    ? ChannelSignal::tone(recipe.otherLevel, recipe.toneHz)
                                                       : ChannelSignal::level(recipe.otherLevel);
    const std::vector<ChannelSignal> signal =
        recipe.counterOnRight ? std::vector<ChannelSignal>{other, counter} : std::vector<ChannelSignal>{counter, other};
    if (writeSignalFile(path, signal, frames, recipe.rate)) return true;
    // Marks the test as failed without ending it; the caller gets a null item and has to cope with
    // that.
    ADD_FAILURE() << "sox could not write " << path;
    return false;
}

std::shared_ptr<MediaItem> itemOf(const TrackRecipe& recipe, const std::string& endpoint,
                                  const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    const auto frames = static_cast<size_t>(recipe.seconds * recipe.rate);
    ItemRecipe item;
    item.identifier = recipe.identifier;
    item.endpoint = endpoint;
    item.container = recipe.format;
    item.codec = recipe.format == "wav" ? "pcm" : recipe.format;
    item.rate = recipe.rate;
    item.channels = 2;
    // Milliseconds, multiplied before dividing to keep the fraction: 2.0 s at 48000 is 96000
    // frames, so 2000. The size_t arithmetic matters because frames * 1000 passes the int range
    // after about 45 s at that rate.
    item.duration = static_cast<int>(frames * 1000 / static_cast<size_t>(recipe.rate));
    item.startOffset = recipe.startOffsetMs;
    item.bitrate = recipe.bitrate;
    auto made = makeItem(item, connections);
    made->startRamp = recipe.startRamp;
    made->endRamp = recipe.endRamp;
    made->longFormAudio = recipe.longForm;
    return made;
}
} // namespace

void PlayerTest::TearDown()
{
    if (!m_player) return;
    m_player->stop();
    // The result is ignored: a player that doesn't stop in time delays the teardown but doesn't
    // fail the test here.
    waitForState("stopped", std::chrono::seconds(10));
    // A fade ends once it is heard (while the output still runs).
    hearMore(kDeviceAhead + 0.3, std::chrono::seconds(2));
    drainPool();
    drainPool();
}

std::shared_ptr<MediaItem> PlayerTest::track(const TrackRecipe& recipe)
{
    const std::string path = m_dir.file(recipe.identifier + "." + recipe.format);
    if (!writeTrack(path, recipe)) return nullptr;
    return itemOf(recipe, "file://" + path, {});
}

std::shared_ptr<MediaItem> PlayerTest::serverTrack(const TrackRecipe& recipe, const std::string& serverPrefix)
{
    // Made on first use, so tests with local tracks alone start no server; later tracks are added
    // to the same root.
    if (!m_server)
    {
        m_server = std::make_unique<FakeMediaServer>(m_serverRoot.path());
        if (!m_server->ok())
        {
            ADD_FAILURE() << "the fake media server did not start";
            return nullptr;
        }
    }
    const std::string name = recipe.identifier + "." + recipe.format;
    if (!writeTrack(m_serverRoot.file(name), recipe)) return nullptr;
    // The endpoint is a path relative to the server, whose address comes from the connection.
    return itemOf(recipe, serverPrefix + "/" + name,
                  {std::make_shared<NetworkConnection>(m_server->url(0), true, false)});
}

std::string PlayerTest::capturePath() const
{
    const std::vector<std::string> paths = capturesInOrder(m_dir.path());
    // The highest number is the newest capture; the result is empty before the first one exists.
    return paths.empty() ? std::string() : paths.back();
}

size_t PlayerTest::heard() const
{
    size_t frames = 0;
    // Summed over all captures, so the count goes on when the device is opened again and a new
    // file begins.
    for (const std::string& path : capturesInOrder(m_dir.path())) frames += capturedFrames(path);
    return frames;
}

bool PlayerTest::hearMore(double seconds, std::chrono::seconds bound) const
{
    // The target is fixed at the call: 0.5 s more means 24000 frames beyond what was heard then.
    // If the output has stopped, the wait runs to its bound and returns false.
    const size_t until = heard() + static_cast<size_t>(seconds * kRate);
    return waitUntil([&] { return heard() >= until; }, bound);
}

Capture PlayerTest::captured() const
{
    Capture all;
    for (const std::string& path : capturesInOrder(m_dir.path()))
    {
        Capture one = readCapture(path);
        // The first capture with channels sets the format. One with another channel count is left
        // out below, as its interleaved samples would shift the channels of the rest.
        if (all.channels == 0)
        {
            all.rate = one.rate;
            all.channels = one.channels;
        }
        if (one.channels == all.channels) all.samples.insert(all.samples.end(), one.samples.begin(), one.samples.end());
    }
    return all;
}

StateSnapshot PlayerTest::snapshot()
{
    StateSnapshot s;
    m_player->state(s.identifier, s.state, s.position, s.duration, s.volume, s.buffered, s.rate, s.dynamicBoost,
                    s.silenceCompression, s.transcoding, s.container, s.codec, s.bitrate, s.looping);
    return s;
}

std::vector<PlayerTest::Look> PlayerTest::watch(const std::function<bool(const Look&)>& done, std::chrono::seconds bound)
{
    std::vector<Look> looks;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until)
    {
        Look look;
        // The order matters: the two counts enclose the snapshot, so the true position at that
        // moment lies between them.
        look.before = heard();
        look.state = snapshot();
        look.after = heard();
        // Stored before `done` is asked, so the look that ends the watch is part of the result.
        looks.push_back(look);
        if (done(look)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    return looks;
}

void PlayerTest::expectTimesFollowHeard(const std::vector<Look>& looks, const std::vector<float>& channel,
                                        const std::map<std::string, int64_t>& firstFrames, double rate, double slack)
{
    // The counter frame heard up to each capture frame (the latest; a
    // scaled or tempo-changed sample gives its nearest frame).
    std::vector<int64_t> heardUpTo(channel.size() + 1, -1);
    for (size_t i = 0; i < channel.size(); ++i)
    {
        int64_t frame = counterFrame(channel[i]);
        // Fallback for samples that don't decode exactly: frame n is taken as n + 1 counter steps,
        // so a value of 5.2 steps rounds to 5 and gives frame 4.
        if (frame < 0 && channel[i] > 0) frame = static_cast<int64_t>(std::lround(channel[i] / kCounterStep)) - 1;
        // Index i + 1 means "after i + 1 capture frames", and index 0 stays -1 for nothing heard.
        // Silence or an unreadable sample carries the last known frame forward.
        heardUpTo[i + 1] = frame >= 0 ? frame : heardUpTo[i];
    }
    // Clamped because a look's count plus the lag can lie past the end of the channel.
    auto frameAt = [&](size_t capture) { return heardUpTo[std::min(capture, channel.size())]; };
    // The capture file may lag what was handed to the output by its buffer.
    constexpr size_t kFileLag = 4096 / 8;
    // One device period in frames: 48000 * 30 / 1000 = 1440.
    const int64_t period = kRate * kPeriodMs / 1000;
    int counted = 0;
    for (const Look& look : looks)
    {
        const auto first = firstFrames.find(look.state.identifier);
        if (first == firstFrames.end()) continue;
        const int64_t low = frameAt(look.before);
        // The latest frame that may have been heard by the end of the look, allowing for file lag
        // and one period.
        const int64_t high = frameAt(look.after + kFileLag + static_cast<size_t>(period));
        if (high < first->second)
        {
            // Reported before any of it was heard (the one before still
            // sounds): it is at its start.
            EXPECT_LE(look.state.position, slack * rate)
                << look.state.identifier << " reported " << look.state.position << " s before it was heard";
            continue;
        }
        // Otherwise only while this track was what was heard.
        if (low < first->second + period) continue;
        // If a track that starts later may already sound at the upper bound, the counter no longer
        // belongs to this one alone, and the look is left out.
        bool sameTrack = true;
        for (const auto& [identifier, frame] : firstFrames)
            if (frame > first->second && high >= frame) sameTrack = false;
        if (!sameTrack) continue;
        ++counted;
        // Track time from the counter: with a first frame of 96000 and low at 144000, 1.0 s was
        // heard. Slack is real time, so it is scaled by the rate: the default 0.045 s allows 0.09
        // s of track at rate 2.
        const double lowTime = static_cast<double>(low - first->second) / kRate;
        const double highTime = static_cast<double>(high - first->second) / kRate;
        EXPECT_GE(look.state.position, lowTime - slack * rate)
            << look.state.identifier << " reported " << look.state.position << " s while " << lowTime << " s was heard";
        EXPECT_LE(look.state.position, highTime + slack * rate)
            << look.state.identifier << " reported " << look.state.position << " s while " << highTime << " s was heard";
    }
    // Without this the test would pass when every look was skipped above.
    EXPECT_GT(counted, 5) << "too few looks while a track was heard";
}

bool PlayerTest::waitForState(const std::string& state, std::chrono::seconds bound)
{
    return waitUntil([&] { return snapshot().state == state; }, bound);
}
} // namespace test_support

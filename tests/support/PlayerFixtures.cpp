#include "PlayerFixtures.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "AudioPlayer.h"
#include "ItemFixtures.h"
#include "MediaItem.h"

namespace test_support
{
namespace
{
std::atomic<bool> g_playerMade{false};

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
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("capture", 0) == 0 && entry.path().extension() == ".wav") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return captureNumber(a) < captureNumber(b); });
    std::vector<std::string> paths;
    for (const auto& path : found) paths.push_back(path.string());
    return paths;
}
} // namespace

void PlayerTest::SetUp()
{
    if (g_playerMade.exchange(true))
        GTEST_SKIP() << "the player lives for the process: one case per process (ctest runs each in its own)";
    std::filesystem::create_directories(m_dir.file("home"));
    setenv("HOME", m_dir.file("home").c_str(), 1);
    setenv("VANTIC_BASS_CAPTURE", m_dir.file("capture.wav").c_str(), 1);
    m_player = AudioPlayer::Get();
}

std::shared_ptr<MediaItem> PlayerTest::track(const TrackRecipe& recipe)
{
    const std::string path = m_dir.file(recipe.identifier + ".flac");
    const auto frames = static_cast<size_t>(recipe.seconds * recipe.rate);
    const std::vector<ChannelSignal> signal{ChannelSignal::counter(recipe.firstFrame),
                                            recipe.rightLevel > 0 ? ChannelSignal::level(recipe.rightLevel)
                                                                  : ChannelSignal{}};
    if (!writeSignalFile(path, signal, frames, recipe.rate))
    {
        ADD_FAILURE() << "sox could not write " << path;
        return nullptr;
    }
    ItemRecipe item;
    item.identifier = recipe.identifier;
    item.endpoint = "file://" + path;
    item.container = item.codec = "flac";
    item.rate = recipe.rate;
    item.channels = 2;
    item.duration = static_cast<int>(frames * 1000 / static_cast<size_t>(recipe.rate));
    item.startOffset = recipe.startOffsetMs;
    auto made = makeItem(item);
    made->startRamp = recipe.startRamp;
    made->endRamp = recipe.endRamp;
    made->longFormAudio = recipe.longForm;
    return made;
}

std::string PlayerTest::capturePath() const
{
    const std::vector<std::string> paths = capturesInOrder(m_dir.path());
    return paths.empty() ? std::string() : paths.back();
}

size_t PlayerTest::heard() const
{
    size_t frames = 0;
    for (const std::string& path : capturesInOrder(m_dir.path())) frames += capturedFrames(path);
    return frames;
}

bool PlayerTest::hearMore(double seconds, std::chrono::seconds bound) const
{
    const size_t until = heard() + static_cast<size_t>(seconds * kRate);
    return waitUntil([&] { return heard() >= until; }, bound);
}

Capture PlayerTest::captured() const
{
    Capture all;
    for (const std::string& path : capturesInOrder(m_dir.path()))
    {
        Capture one = readCapture(path);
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

bool PlayerTest::waitForState(const std::string& state, std::chrono::seconds bound)
{
    return waitUntil([&] { return snapshot().state == state; }, bound);
}
} // namespace test_support

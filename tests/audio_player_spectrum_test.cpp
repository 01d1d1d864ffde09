// The player's spectrum feed and the visualiser over it, on the real player
// playing a tone to the capture device: the first collection is empty, later
// ones carry the spectrum of what is heard, a collection that does not want
// spectrum gets zeros, the visualiser's band of the tone lights up, and a
// stop clears the visualiser's spectrum state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <memory>
#include <vector>

#include "AudioPlayer.h"
#include "LogCapture.h"
#include "PlayerFixtures.h"
#include "Utils.h"
#include "VisualizerHost.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
// Bin 12 of a 512-point FFT at 48000 Hz.
constexpr double kToneHz = 12 * 48000.0 / 512;
constexpr int kToneBin = 12;

int peakBin(const std::vector<float>& values)
{
    return static_cast<int>(std::max_element(values.begin() + 1, values.end()) - values.begin());
}

bool allZero(const std::vector<float>& values)
{
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

bool allZero(const std::shared_ptr<VisualizerTexture>& texture)
{
    return texture && std::all_of(texture->data(), texture->data() + texture->size(), [](uint8_t b) { return b == 0; });
}

double decode(const uint8_t* p)
{
    return p[0] / 255.0 + p[1] / (255.0 * 255.0) + p[2] / (255.0 * 255.0 * 255.0) +
           p[3] / (255.0 * 255.0 * 255.0 * 255.0);
}

class PlayerSpectrum : public PlayerTest
{
protected:
    // Collects (asking for spectrum data or not) until a set arrives that
    // matches.
    bool collectUntil(const std::function<bool(const std::vector<float>&)>& match, bool wanted = true,
                      std::chrono::seconds bound = 20s)
    {
        return waitUntil([&] {
            m_player->getLatestFrequencyValues(m_values, wanted);
            return !m_values.empty() && match(m_values);
        }, bound);
    }
    std::shared_ptr<MediaItem> toneTrack(double seconds = 20.0)
    {
        return track({.identifier = "tone", .seconds = seconds, .otherLevel = 0.5, .toneHz = kToneHz});
    }

    std::vector<float> m_values;
};

TEST_F(PlayerSpectrum, TheFirstCollectionIsEmptyAndLaterOnesFollowWhatIsHeard)
{
    // Before the pipeline (and the FFT thread) there is nothing.
    m_player->getLatestFrequencyValues(m_values, true);
    EXPECT_TRUE(m_values.empty());
    EXPECT_EQ(m_player->getLatestSampleRate(), 0);
    EXPECT_EQ(m_player->getLatestProgress(), 0);

    const auto tone = toneTrack();
    ASSERT_TRUE(tone);
    m_player->enqueue(tone, false);
    ASSERT_TRUE(collectUntil([](const auto& v) { return v.size() == 256; }));
    // One channel carries a tone of 0.5 (the other a counter near 0): the
    // channels' average is a tone of 0.25, a bin magnitude of about 0.125
    // once the whole 512 frames are of the tone.
    ASSERT_TRUE(collectUntil([](const auto& v) { return peakBin(v) == kToneBin && std::abs(v[kToneBin] - 0.125) < 0.02; }))
        << "the tone's bin peaks once it is heard; the peak was at " << peakBin(m_values) << ", "
        << m_values[peakBin(m_values)];
    EXPECT_EQ(m_player->getLatestSampleRate(), kRate);

    // Collections that do not want spectrum data get zeros; the rate stays.
    ASSERT_TRUE(collectUntil([](const auto& v) { return allZero(v); }, false));
    EXPECT_EQ(m_player->getLatestSampleRate(), kRate);
    ASSERT_TRUE(collectUntil([](const auto& v) { return peakBin(v) == kToneBin; }));

    // The progress follows the current stream.
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 2.0; }, 30s));
    ASSERT_TRUE(waitUntil([&] {
        m_player->getLatestFrequencyValues(m_values, true);
        const double percent = snapshot().position / 20.0 * 100.0;
        return std::abs(m_player->getLatestProgress() - percent) < 3.0;
    }, 10s)) << m_player->getLatestProgress() << "%";
}

// The tone lights the band the reduction maps its bin to, and a stop clears
// the visualiser's spectrum state at once (the palette stays).
TEST_F(PlayerSpectrum, TheVisualiserBandOfAToneLightsUpAndAStopClearsIt)
{
    std::vector<float> impulse(256, 0.0f);
    impulse[kToneBin] = 0.125f;
    std::vector<float> bands(VisualizerHost::kBands, 0.0f);
    Utils::ProcessFrequencyData(impulse, bands, kRate);
    const int band = static_cast<int>(std::max_element(bands.begin(), bands.end()) - bands.begin());

    VisualizerHost* host = VisualizerHost::Get();
    auto settings = std::make_shared<Visualizer>();
    settings->usesHistory = true;
    settings->usesFrequency = true;
    settings->smoothing = 1.0f;
    host->setVisualizer(settings);
    host->updatePalette(std::vector<int>(32, 0x336699));

    const auto tone = toneTrack();
    ASSERT_TRUE(tone);
    m_player->enqueue(tone, false);
    std::vector<double> levels(VisualizerHost::kBands);
    const bool lit = waitUntil([&] {
        if (host->tick())
        {
            if (auto texture = host->frequencyTexture(false))
                for (int j = 0; j < VisualizerHost::kBands; ++j) levels[j] = decode(texture->data() + 4 * j);
        }
        host->tickComplete();
        return std::max_element(levels.begin(), levels.end()) - levels.begin() == band && levels[band] > 0.3;
    }, 30s);
    ASSERT_TRUE(lit) << "band " << band << " at " << levels[band] << ", the highest is "
                     << std::max_element(levels.begin(), levels.end()) - levels.begin();
    // Far from the tone the bands stay dark.
    EXPECT_LT(levels[std::min(band + 20, VisualizerHost::kBands - 1)], levels[band] / 2);
    EXPECT_GE(host->historyIndex(), 0);

    m_player->stop();
    EXPECT_TRUE(allZero(host->frequencyTexture(true)));
    EXPECT_TRUE(allZero(host->frequencyHistoryTexture(true)));
    EXPECT_EQ(host->historyIndex(), -1);
    EXPECT_FALSE(allZero(host->paletteTexture(true)));
}

// The host's ticks against palettes and loudness curves from a second thread
// and the player's stops (each resets the visualiser) and queueing from a
// third, while the tone plays: no lock is taken in two orders, and the last
// palette sent arrives.
using PlayerSpectrumConcurrency = PlayerSpectrum;

TEST_F(PlayerSpectrumConcurrency, TicksAgainstSendsAndStops)
{
    VisualizerHost* host = VisualizerHost::Get();
    auto settings = std::make_shared<Visualizer>();
    settings->usesHistory = settings->usesFrequency = settings->usesPeaks = true;
    host->setVisualizer(settings);
    ASSERT_TRUE(toneTrack());

    std::atomic<bool> sent{false}, stopped{false};
    std::thread sender([&] {
        for (int i = 1; i <= 200; ++i)
        {
            host->updatePalette(std::vector<int>(32, i));
            host->updateLoudness(std::vector<float>(128, -20.0f - static_cast<float>(i % 7)));
            std::this_thread::sleep_for(1ms);
        }
        sent = true;
    });
    std::thread transport([&] {
        for (int i = 0; i < 6; ++i)
        {
            m_player->enqueue(toneTrack(2.0), false);
            waitUntil([&] { return snapshot().position > 0.1; }, 10s);
            m_player->stop();
        }
        stopped = true;
    });

    int lastSeen = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && !(sent && stopped && lastSeen == 200))
    {
        if (host->tick())
        {
            if (auto p = host->paletteTexture(false)) lastSeen = p->data()[2];
            host->frequencyTexture(false);
            host->frequencyHistoryTexture(false);
            host->loudnessTexture(false);
            EXPECT_LE(host->crossfade(), 1.0f);
        }
        host->tickComplete();
        std::this_thread::sleep_for(2ms);
    }
    sender.join();
    transport.join();
    EXPECT_EQ(lastSeen, 200) << "the last palette sent was delivered";
}

} // namespace

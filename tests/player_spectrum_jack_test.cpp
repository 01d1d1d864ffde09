// The player's spectrum feed while the mix plays to a JACK server on the
// dummy driver. The mix is then pulled decode-only by the renderer and the
// spectrum comes from the device manager, which has none: every set is
// zeros, while the rate is the JACK server's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "AudioPlayer.h"
#include "JackFixtures.h"
#include "PlayerFixtures.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
class PlayerSpectrumOnJack : public PlayerTest
{
protected:
    void beforePlayer() override
    {
        ASSERT_TRUE(m_jack.start(48000, 256)) << "jackd did not start";
        setenv("SENDARO_JACK", "", 1);
    }
    void TearDown() override
    {
        PlayerTest::TearDown();
        unsetenv("SENDARO_JACK");
        m_jack.kill();
    }
    JackServer m_jack;
};

TEST_F(PlayerSpectrumOnJack, TheSpectrumIsZero)
{
    const auto tone = track({.identifier = "tone", .seconds = 20.0, .otherLevel = 0.5, .toneHz = 1125.0});
    ASSERT_TRUE(tone);
    m_player->enqueue(tone, false);
    ASSERT_TRUE(waitUntil([&] { return snapshot().position > 1.0; }, 30s)) << "the tone plays to JACK";
    std::vector<float> values;
    for (int sets = 0; sets < 20;)
    {
        ASSERT_TRUE(waitUntil([&] {
            m_player->getLatestFrequencyValues(values, true);
            return !values.empty();
        }, 20s));
        ++sets;
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(m_player->getLatestSampleRate(), 48000);
}
} // namespace

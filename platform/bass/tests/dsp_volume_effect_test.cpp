/*
 * Measures the gain that VolumeEffect applies over time, by sending a constant signal through it
 * and reading the output as the gain curve. Each test sets parameters first and then processes
 * audio, because the slide advances with the frames processed and not with the clock. The tests
 * cover immediate changes, linear and logarithmic slides, reading back a slide in progress,
 * starting from the level reached and refusing invalid values.
 */
#include "dsp/VolumeEffect.h"
#include "bass_fx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace bassimpl;

namespace {

constexpr int kRate = 1000; // one frame per millisecond keeps checkpoints exact

// Runs `frames` frames of a constant 1.0 through the effect in blocks of 64
// and returns the gain of every frame (channel 0 of stereo).
std::vector<float> gains(VolumeEffect& fx, int frames)
{
    std::vector<float> data(static_cast<size_t>(frames) * 2, 1.0f);
    for (int at = 0; at < frames; at += 64)
        fx.process(data.data() + at * 2, std::min(64, frames - at), 2, kRate);
    std::vector<float> out(frames);
    for (int i = 0; i < frames; ++i) {
        // Both samples of a frame must get the same gain; a gain stepped per sample instead of per
        // frame would differ here.
        EXPECT_EQ(data[i * 2], data[i * 2 + 1]);
        out[i] = data[i * 2];
    }
    return out;
}

} // namespace

TEST(VolumeEffectTest, ZeroTimeSetsTheTargetAtOnce)
{
    VolumeEffect fx;
    // The fields are target, starting level, time in seconds and curve, so this goes from 1.0 to
    // 0.5 in no time.
    BASS_FX_VOLUME_PARAM p{0.5f, 1.0f, 0.0f, 0};
    ASSERT_TRUE(fx.setParameters(&p));
    auto g = gains(fx, 100);
    for (float v : g)
        ASSERT_EQ(v, 0.5f);
}

TEST(VolumeEffectTest, SlidesMatchTheirCurveAtCheckpoints)
{
    struct Case
    {
        const char* name;
        BASS_FX_VOLUME_PARAM p;
        // level after 250, 500 and 1000 ms, and after the slide
        double at250, at500, at1000;
    };
    const Case cases[] = {
        {"linear up", {1.0f, 0.0f, 1.0f, 0}, 0.25, 0.5, 1.0},
        {"linear down", {0.0f, 1.0f, 1.0f, 0}, 0.75, 0.5, 0.0},
        // 0 dB to -40 dB evenly in dB
        {"logarithmic down", {0.01f, 1.0f, 1.0f, 1}, std::pow(10.0, -10.0 / 20), 0.1, 0.01},
        // to silence: -100 dB floor, then exactly 0
        {"logarithmic to silence", {0.0f, 1.0f, 1.0f, 1}, std::pow(10.0, -25.0 / 20),
         std::pow(10.0, -50.0 / 20), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeEffect fx;
        ASSERT_TRUE(fx.setParameters(&c.p));
        auto g = gains(fx, 1500);
        // Index 249 is the 250th frame, so the tolerance of 1e-3 covers a curve that counts from 0
        // as well as one that counts from 1. The logarithmic slide to 0.01 stands at -10 dB here,
        // about 0.316.
        EXPECT_NEAR(g[249], c.at250, 1e-3);
        EXPECT_NEAR(g[499], c.at500, 1e-3);
        EXPECT_NEAR(g[999], c.at1000, 1e-4);
        // Well past the slide the level must rest on the target itself. For the slide to silence
        // this tells a true 0 from the -100 dB floor of 0.00001, which the check above would let
        // through.
        EXPECT_FLOAT_EQ(g[1400], static_cast<float>(c.at1000));
    }
}

TEST(VolumeEffectTest, ReadingShowsTheLevelReachedAndTheTimeLeft)
{
    VolumeEffect fx;
    BASS_FX_VOLUME_PARAM p{1.0f, 0.0f, 2.0f, 0};
    ASSERT_TRUE(fx.setParameters(&p));
    // Run only to advance the slide: 500 of its 2000 frames, hence level 0.25 and 1.5 seconds
    // left.
    gains(fx, 500);
    BASS_FX_VOLUME_PARAM read{};
    ASSERT_TRUE(fx.getParameters(&read));
    EXPECT_EQ(read.fTarget, 1.0f);
    EXPECT_NEAR(read.fCurrent, 0.25, 1e-3);
    EXPECT_NEAR(read.fTime, 1.5, 1e-3);
    EXPECT_EQ(read.lCurve, 0u);
}

TEST(VolumeEffectTest, MinusOneStartsFromTheLevelReached)
{
    VolumeEffect fx;
    BASS_FX_VOLUME_PARAM first{0.5f, 1.0f, 0.0f, 0};
    ASSERT_TRUE(fx.setParameters(&first));
    BASS_FX_VOLUME_PARAM slide{1.0f, -1.0f, 1.0f, 0};
    // No audio runs between the two calls, so the zero-time change must already count as the level
    // reached. The slide then goes from 0.5 to 1.0 and passes 0.75 halfway.
    ASSERT_TRUE(fx.setParameters(&slide));
    auto g = gains(fx, 1000);
    EXPECT_NEAR(g[499], 0.75, 1e-3);
    EXPECT_FLOAT_EQ(g[999], 1.0f);
}

TEST(VolumeEffectTest, BadParametersAreRefusedAndNotApplied)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row breaks one rule: values must be finite, target and time not negative, the start not
    // negative except for the special -1, and the curve 0 or 1.
    const BASS_FX_VOLUME_PARAM bad[] = {
        {nan, 1, 0, 0}, {0.5f, nan, 0, 0}, {0.5f, 1, inf, 0}, {inf, 1, 0, 0},
        {-1, 1, 0, 0},  {0.5f, -0.5f, 0, 0},  {0.5f, 1, -1, 0},  {0.5f, 1, 0, 2},
    };
    for (const auto& p : bad) {
        VolumeEffect fx;
        BASS_FX_VOLUME_PARAM good{0.5f, 1.0f, 0.0f, 0};
        ASSERT_TRUE(fx.setParameters(&good));
        EXPECT_FALSE(fx.setParameters(&p));
        auto g = gains(fx, 10);
        EXPECT_EQ(g[9], 0.5f);
    }
}

// The mixing core on scripted sources: delays, ramp-in, pause, stalls, ends,
// sums and channel conversion, all exact to the frame.
#include "mix/MixerCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <thread>
#include <vector>

using namespace bassimpl;

namespace {

// A mono or multichannel source of a counting signal: frame k of the source
// has the value base + k on every channel (times the channel number + 1).
// steps: how many frames each call may deliver; 0 is a stall, -1 the end.
// When the steps run out the source delivers whatever is asked.
struct Script
{
    int channels = 1;
    float base = 1.0f;
    std::deque<int> steps;
    // Frames delivered so far, and also the k of the signal. It moves only when frames are handed
    // out, so a frame lost or repeated by the mixer shows as a jump in the values.
    int64_t next = 0;
    int calls = 0;
    // Makes the source end for good when the steps run out, so later calls keep reporting the end
    // instead of delivering again.
    bool endAfterSteps = false;
    int64_t total = -1;  // frames before the end, -1 for no end

    int operator()(float* out, int frames)
    {
        // Counted before any return, so stalls and ends count as calls too.
        ++calls;
        int n = frames;
        if (!steps.empty()) {
            n = steps.front();
            steps.pop_front();
            if (n < 0)
                return kPullEnded;
            // A step larger than the request is cut, and its remainder is dropped, not saved: a
            // step of 100 asked for 40 frames gives 40, and the next call takes the next step.
            n = std::min(n, frames);
        } else if (endAfterSteps) {
            return kPullEnded;
        }
        if (total >= 0) {
            if (next >= total)
                return kPullEnded;
            // The total limits what a step or request allows: with 44100 in all and 44000
            // delivered, a request for 1024 gets 100 frames and the following call reports the
            // end.
            n = static_cast<int>(std::min<int64_t>(n, total - next));
        }
        for (int f = 0; f < n; ++f, ++next)
            for (int c = 0; c < channels; ++c)
                out[f * channels + c] = (base + static_cast<float>(next)) * static_cast<float>(c + 1);
        return n;
    }
};

// A mixer with a recorder for its stall notices. The handler holds a pointer to this object, so
// the fixture has to stay where it was built.
struct Fixture
{
    explicit Fixture(bool nonStop = false, int rate = 48000, int channels = 1) : mixer(rate, channels, nonStop)
    {
        mixer.setStallHandler([this](uint32_t handle, uint32_t data) { stalls.emplace_back(handle, data); });
    }

    // Adds a scripted input and returns its script. The input's callback shares ownership of it,
    // so a test can count calls or rewind the source while the mixer is using it.
    std::shared_ptr<Script> plug(uint32_t handle, Script script, uint32_t flags = 0, int64_t delay = 0, bool ramp = false,
                                 int rate = 48000)
    {
        auto s = std::make_shared<Script>(std::move(script));
        auto input = std::make_shared<MixerInput>(
            handle, [s](float* out, int frames) { return (*s)(out, frames); }, MixerInput::Format{rate, s->channels},
            MixerInput::Format{mixer.rate(), mixer.channels()}, flags, delay, ramp ? mixer.rampFrames() : 0, 2);
        EXPECT_TRUE(mixer.add(input));
        return s;
    }

    std::vector<float> pull(int frames, int* result = nullptr)
    {
        // The filler is a value no script produces, so a frame the mixer reports but did not write
        // fails the comparison instead of passing as silence.
        std::vector<float> out(static_cast<size_t>(frames * mixer.channels()), -7.0f);
        int r = mixer.pull(out.data(), frames);
        if (result)
            *result = r;
        // A short result keeps only the delivered frames and a negative one gives an empty vector;
        // the raw result goes out through the pointer.
        out.resize(static_cast<size_t>(std::max(r, 0) * mixer.channels()));
        return out;
    }

    MixerCore mixer;
    std::vector<std::pair<uint32_t, uint32_t>> stalls;
};

struct DelayCase
{
    int delay;
    int block;
};

class MixerDelay : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P(MixerDelay, FirstSampleLandsOnTheDelayFrame)
{
    const DelayCase c = GetParam();
    Fixture fx;
    fx.plug(7, Script{}, 0, c.delay);
    std::vector<float> all;
    // Runs at least three blocks past the delay, to check the blocks after the join too. With
    // delay 1000 and block 333 that takes 7 pulls, and the source starts at index 1 of the fourth.
    while (all.size() < static_cast<size_t>(c.delay + 3 * c.block)) {
        std::vector<float> b = fx.pull(c.block);
        ASSERT_EQ(b.size(), static_cast<size_t>(c.block));
        all.insert(all.end(), b.begin(), b.end());
    }
    for (int i = 0; i < c.delay; ++i)
        ASSERT_EQ(all[i], 0.0f) << i;
    for (size_t i = c.delay; i < all.size(); ++i)
        ASSERT_EQ(all[i], 1.0f + static_cast<float>(i - c.delay)) << i;
}

// The delays cover no delay, one frame, the last frame of the first block (255), the first of the
// second (256), a delay that is no multiple of the block, and one of many blocks.
INSTANTIATE_TEST_SUITE_P(Frames, MixerDelay,
                         ::testing::Values(DelayCase{0, 256}, DelayCase{1, 256}, DelayCase{255, 256}, DelayCase{256, 256},
                                           DelayCase{1000, 333}, DelayCase{48000, 4096}));

TEST(MixerDelay, CountsFromTheAddNotFromTheMixerStart)
{
    Fixture fx;
    fx.plug(1, Script{});
    // Moves the mixer 500 frames on, so a delay counted from the mixer's start would already be
    // over when input 2 is added.
    fx.pull(500);
    fx.plug(2, Script{.base = 1000.0f, .steps = {}}, 0, 100);
    std::vector<float> b = fx.pull(300);
    // Input 1 continues at 501; input 2 joins at frame 100 of this block.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(b[i], 501.0f + i + (i >= 100 ? 1000.0f + (i - 100) : 0.0f)) << i;
}

TEST(MixerRamp, RampsInLinearlyUnlessNoRampIn)
{
    Fixture fx;
    // A constant signal shows the gain curve itself.
    auto input = std::make_shared<MixerInput>(
        3, [](float* out, int frames) { std::fill_n(out, frames, 1.0f); return frames; }, MixerInput::Format{48000, 1},
        MixerInput::Format{48000, 1}, 0, 0, fx.mixer.rampFrames(), 2);
    ASSERT_TRUE(fx.mixer.add(input));
    const int ramp = fx.mixer.rampFrames();
    EXPECT_EQ(ramp, 48000 * MixerCore::kRampMilliseconds / 1000);
    std::vector<float> all;
    for (int i = 0; i < 4; ++i) {
        // Four blocks of a little over a third of the ramp put block boundaries inside it, so a
        // gain restarted with each block would show, and still reach past its end.
        auto b = fx.pull(ramp / 3 + 1);
        all.insert(all.end(), b.begin(), b.end());
    }
    ASSERT_GT(all.size(), static_cast<size_t>(ramp));
    // Frame 0 is silent and frame k has the gain k / ramp, which makes frame number ramp the first
    // at full level.
    for (int k = 0; k < ramp; ++k)
        ASSERT_FLOAT_EQ(all[k], static_cast<float>(k) / ramp) << k;
    for (size_t k = ramp; k < all.size(); ++k)
        ASSERT_EQ(all[k], 1.0f) << k;
}

// The sums are whole and half numbers small enough for a float to hold exactly, so equality can be
// demanded. The last frame is 1000 + 999.5 = 1999.5 on the left and twice that on the right.
TEST(MixerSum, TwoInputsAddExactly)
{
    Fixture fx(false, 48000, 2);
    fx.plug(1, Script{.channels = 2, .base = 1.0f, .steps = {}});
    fx.plug(2, Script{.channels = 2, .base = 0.5f, .steps = {}});
    auto b = fx.pull(1000);
    ASSERT_EQ(b.size(), 2000u);
    for (int f = 0; f < 1000; ++f) {
        ASSERT_EQ(b[2 * f], (1.0f + f) + (0.5f + f));
        ASSERT_EQ(b[2 * f + 1], 2 * (1.0f + f) + 2 * (0.5f + f));
    }
}

TEST(MixerPause, PausedInputIsNotPulledAndResumesWhereItWas)
{
    for (bool nonStop : {false, true}) {
        SCOPED_TRACE(nonStop ? "non-stop" : "stopping");
        Fixture fx(nonStop);
        auto s = fx.plug(1, Script{}, MixerCore::kPaused);
        int r = 0;
        auto b = fx.pull(100, &r);
        // A paused source must not even be asked, as asking would use up its frames.
        EXPECT_EQ(s->calls, 0);
        if (nonStop) {
            ASSERT_EQ(r, 100);
            EXPECT_EQ(b, std::vector<float>(100, 0.0f));
        } else {
            // With its only input paused, a mixer without non-stop has nothing to give and returns
            // 0, where the non-stop one fills the block with silence.
            EXPECT_EQ(r, 0);
        }
        // The second argument holds the new bits and the third says which bits to change; the
        // result is the flags after the change.
        EXPECT_EQ(fx.mixer.setFlags(1, 0, MixerCore::kPaused), 0);
        b = fx.pull(100, &r);
        ASSERT_EQ(r, 100);
        EXPECT_EQ(b[0], 1.0f);
        EXPECT_EQ(b[99], 100.0f);
        EXPECT_EQ(fx.mixer.setFlags(1, MixerCore::kPaused, MixerCore::kPaused), MixerCore::kPaused);
        // The source must stand still through this pull. It has delivered 1 to 100, so after
        // resuming the next value is 101.
        fx.pull(100, &r);
        EXPECT_EQ(fx.mixer.setFlags(1, 0, MixerCore::kPaused), 0);
        b = fx.pull(10, &r);
        EXPECT_EQ(b[0], 101.0f);
        // Paused inputs are not stalls.
        EXPECT_TRUE(std::none_of(fx.stalls.begin(), fx.stalls.end(), [](auto& s) { return s.first == 1; }));
    }
}

TEST(MixerPause, OnePausedInputDoesNotStopTheOthers)
{
    Fixture fx;
    fx.plug(1, Script{}, MixerCore::kPaused);
    fx.plug(2, Script{});
    int r = 0;
    auto b = fx.pull(64, &r);
    // The playing input alone fills the block; the paused one neither shortens it nor turns the
    // result into 0.
    EXPECT_EQ(r, 64);
    EXPECT_EQ(b[63], 64.0f);
}

TEST(MixerFlags, QueryChangeAndUnknownInput)
{
    Fixture fx;
    // The extra bit shows that a change touches only the bits in its mask: it is still there after
    // kPaused is cleared.
    fx.plug(9, Script{}, 0x800000 | MixerCore::kPaused);
    // An empty mask changes nothing and so serves as a query; -1 stands for a handle that is not
    // plugged in.
    EXPECT_EQ(fx.mixer.setFlags(9, 0, 0), 0x800000 | MixerCore::kPaused);
    EXPECT_EQ(fx.mixer.setFlags(9, 0, MixerCore::kPaused), 0x800000);
    EXPECT_EQ(fx.mixer.setFlags(10, 0, 0), -1);
    EXPECT_FALSE(fx.mixer.remove(10));
    EXPECT_TRUE(fx.mixer.remove(9));
    EXPECT_EQ(fx.mixer.setFlags(9, 0, 0), -1);
    EXPECT_TRUE(fx.mixer.handles().empty());
}

TEST(MixerStall, ShortInputGivesSilenceAndOneStallThenOneResume)
{
    Fixture fx;
    // Block 1 full; block 2: 30 frames then nothing; blocks 3, 4: nothing;
    // block 5 full again.
    fx.plug(4, Script{.steps = {100, 30, 0, 0, 0}});
    int r = 0;
    auto b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_TRUE(fx.stalls.empty());
    // After the 30 frames the mixer asks again within the same pull and takes the first 0 step, so
    // the next two pulls meet the other two zeros and the fifth one gets a full block.
    b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_EQ(b[29], 130.0f);
    for (int i = 30; i < 100; ++i)
        ASSERT_EQ(b[i], 0.0f) << i;
    // The input's stall; the mix itself still had data.
    ASSERT_EQ(fx.stalls.size(), 1u);
    EXPECT_EQ(fx.stalls[0], std::make_pair(4u, 0u));
    fx.pull(100, &r);
    EXPECT_EQ(r, 0);  // nothing delivered: a mixer without non-stop stalls
    fx.pull(100, &r);
    EXPECT_EQ(r, 0);
    b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_EQ(b[0], 131.0f);  // nothing skipped
    // The input stalls once and resumes once; the mix runs dry once and recovers once.
    std::vector<std::pair<uint32_t, uint32_t>> input, mix;
    // Notices with handle 0 concern the mix as a whole, the others the input of that handle. The
    // second value is 0 for a stall and 1 for a resume.
    for (auto& s : fx.stalls)
        (s.first ? input : mix).push_back(s);
    EXPECT_EQ(input, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0}, {4, 1}}));
    EXPECT_EQ(mix, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 1}}));
}

TEST(MixerEnd, EndIsNotAStallAndEndsTheMixWhenEveryInputEnded)
{
    Fixture fx;
    // Input 1 ends 40 frames into the second block and input 2 ten frames into the fourth. Both
    // keep reporting the end afterwards, so the final pull finds no source that could deliver.
    fx.plug(1, Script{.steps = {100, 40, -1}, .endAfterSteps = true});
    fx.plug(2, Script{.steps = {100, 100, 100, 10, -1}, .endAfterSteps = true});
    int r = 0;
    fx.pull(100, &r);
    auto b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    // Both sources have given 100 frames before this block, so index 39 is 140 from each.
    EXPECT_EQ(b[39], 140.0f + 140.0f);
    EXPECT_EQ(b[40], 141.0f);  // input 1 ended: only input 2
    fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    // Input 2 ends 10 frames into the block: the mix delivers those and ends.
    b = fx.pull(100, &r);
    EXPECT_EQ(r, 10);
    EXPECT_EQ(b[9], 310.0f);
    fx.pull(100, &r);
    // The end is reported only by the pull after the last frames, so a caller gets those 10 frames
    // before it sees the end.
    EXPECT_EQ(r, kPullEnded);
    EXPECT_TRUE(fx.stalls.empty());
    // Ended inputs stay plugged in.
    EXPECT_EQ(fx.mixer.handles(), (std::vector<uint32_t>{1, 2}));
}

TEST(MixerEnd, NonStopKeepsGoingAndAnEndedInputComesBack)
{
    Fixture fx(true);
    // The first end falls in the first block after 50 frames and the second takes up the whole
    // second block. An ended input is therefore asked again on each pull; otherwise the third
    // block could not continue at 51.
    auto s = fx.plug(1, Script{.steps = {50, -1, -1}});
    int r = 0;
    auto b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_EQ(b[49], 50.0f);
    EXPECT_EQ(b[50], 0.0f);
    b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_EQ(b, std::vector<float>(100, 0.0f));
    // The source delivers again (it was repositioned): the input plays on.
    b = fx.pull(100, &r);
    ASSERT_EQ(r, 100);
    EXPECT_EQ(b[0], 51.0f);
    EXPECT_EQ(b[99], 150.0f);
}

TEST(MixerConvert, DownmixesAndResamplesInputs)
{
    {
        // 6 channels into stereo: the channel values are 1..6 times the count.
        Fixture fx(false, 48000, 2);
        fx.plug(1, Script{.channels = 6, .base = 1.0f, .steps = {}});
        auto b = fx.pull(10);
        // 1 / sqrt(2), the -3 dB share of the centre and rear channels. For frame 0 the left side
        // is 1 + 0.7071 * (3 + 5), about 6.657. The fourth channel, LFE, is in neither sum.
        const float k = 0.70710678f;
        for (int f = 0; f < 10; ++f) {
            float v = 1.0f + f;
            ASSERT_NEAR(b[2 * f], v * (1 + k * 3 + k * 5), 1e-4);
            ASSERT_NEAR(b[2 * f + 1], v * (2 + k * 3 + k * 6), 1e-4);
        }
    }
    {
        Fixture fx(false, 48000, 1);
        // Stereo into mono is the average of both channels: (1 + 2) / 2 = 1.5 times the count.
        fx.plug(1, Script{.channels = 2, .base = 1.0f, .steps = {}});
        auto b = fx.pull(10);
        for (int f = 0; f < 10; ++f)
            ASSERT_EQ(b[f], 1.5f * (1.0f + f));
    }
    {
        // One second at 44.1 kHz becomes exactly one second at 48 kHz.
        Fixture fx(false, 48000, 2);
        fx.plug(1, Script{.channels = 2, .steps = {}, .total = 44100},
                0, 0, false, 44100);
        int64_t total = 0;
        int r = 0;
        std::vector<float> block(2 * 1024);
        // The limit on pulls keeps a mixer that never ends from hanging the test; 48000 frames
        // need just 47 pulls of up to 1024 and one more for the end.
        for (int i = 0; i < 1000 && (r = fx.mixer.pull(block.data(), 1024)) > 0; ++i)
            total += r;
        EXPECT_EQ(r, kPullEnded);
        // An exact total requires the resampler to give out its held-back tail when the source
        // ends, without adding frames of padding.
        EXPECT_EQ(total, 48000);
    }
}

TEST(MixerClear, ClearDropsTheResamplerState)
{
    // After a clear the resampled input starts like a fresh one.
    auto run = [](bool clearFirst) {
        Fixture fx(true, 48000, 1);
        auto s = fx.plug(1, Script{}, 0, 0, false, 44100);
        if (clearFirst) {
            fx.pull(500);
            fx.mixer.clearBuffers();
            // Clearing the mixer does not rewind the source, which has already counted past the
            // frames pulled. Starting it at 0 again leaves leftover resampler state as the only
            // thing that could make the two runs differ.
            s->next = 0;
        }
        std::vector<float> all;
        for (int i = 0; i < 4; ++i) {
            auto b = fx.pull(1000);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    };
    auto fresh = run(false);
    auto cleared = run(true);
    ASSERT_EQ(fresh.size(), cleared.size());
    for (size_t i = 0; i < fresh.size(); ++i)
        ASSERT_FLOAT_EQ(fresh[i], cleared[i]) << i;
}

// One thread pulls without a break while another adds, flags, removes and clears. The inputs also
// call the mixer from their own pull, so a mixer that held a plain lock across that callback would
// block on itself, and the test would hang rather than fail an expectation.
TEST(MixerCoreConcurrency, ListAndFlagChangesNeverWaitForAPass)
{
    MixerCore mixer(48000, 2, true);
    std::atomic<bool> stop{false};
    std::atomic<int> pulls{0};
    std::atomic<uint32_t> nextHandle{100};
    auto makeInput = [&](uint32_t handle) {
        // Each input, from inside its own pull, changes the mixer: flags of
        // itself, a new input, removal of another.
        return std::make_shared<MixerInput>(
            handle,
            [&mixer, &nextHandle, handle](float* out, int frames) {
                mixer.setFlags(handle, 0, MixerCore::kPaused);
                // The neighbour may be gone already or never have been added; remove then just
                // returns false, so the result is not checked.
                if (handle % 3 == 0)
                    mixer.remove(handle - 1);
                std::fill_n(out, frames * 2, 0.25f);
                return frames;
            },
            MixerInput::Format{44100, 2}, MixerInput::Format{48000, 2}, 0, 0, 0, 1);
    };
    std::thread puller([&] {
        std::vector<float> block(2 * 512);
        while (!stop) {
            mixer.pull(block.data(), 512);
            ++pulls;
        }
    });
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) {
            uint32_t h = nextHandle++;
            mixer.add(makeInput(h));
            mixer.setFlags(h, MixerCore::kPaused, MixerCore::kPaused);
            mixer.setFlags(h, 0, MixerCore::kPaused);
            // Every second round removes an input added five rounds earlier, so the list shrinks
            // as well as grows while passes run.
            if (i % 2)
                mixer.remove(h - 5);
            mixer.clearBuffers();
            (void)mixer.handles();
        }
    });
    // The changer finishes first and only then is the puller stopped, so passes can go on for as
    // long as changes are made. Both must be joined before the mixer they refer to goes out of
    // scope.
    changer.join();
    stop = true;
    puller.join();
    EXPECT_GT(pulls.load(), 0);
}

} // namespace

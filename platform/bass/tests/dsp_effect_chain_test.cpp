/*
 * Checks the effect chain with recording fakes and with real effects: higher priorities run first,
 * that order changes the samples, and an unknown effect type yields null. The chain tests add
 * effects under an integer id with a priority, then call process, which works in place on
 * interleaved floats. Recorders share one log by reference, so the order of its entries is the
 * order of the calls. The last test changes parameters and chain members while another thread
 * processes audio.
 */
#include "core/EffectChain.h"
#include "dsp/Effects.h"
#include "bass_fx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace bassimpl;

namespace {

// Writes its name into a shared log when it runs.
class Recorder final : public Effect
{
public:
    Recorder(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    bool setParameters(const void*) override { return true; }
    bool getParameters(void*) const override { return true; }
    void process(float*, int, int, int) override { m_log.push_back(m_name); }
    void reset() override { m_log.push_back(m_name + " reset"); }

private:
    std::string m_name;
    // Held by reference, so the log has to outlive the recorder. The test declares it before the
    // chain, which is therefore destroyed first.
    std::vector<std::string>& m_log;
};

} // namespace

TEST(EffectChainTest, RunsHigherPriorityFirstAndEqualPrioritiesInAddOrder)
{
    std::vector<std::string> log;
    EffectChain chain;
    chain.add(1, 1, std::make_shared<Recorder>("eq", log));
    chain.add(2, 5, std::make_shared<Recorder>("volume", log));
    chain.add(3, 2, std::make_shared<Recorder>("preamp", log));
    chain.add(4, 5, std::make_shared<Recorder>("volume 2", log));
    // A negative priority is accepted and sorts below the positive ones, so this effect runs after
    // "eq" at 1.
    chain.add(5, -3, std::make_shared<Recorder>("last", log));
    float frame[2] = {0, 0};
    chain.process(frame, 1, 2, 48000);
    EXPECT_EQ(log, (std::vector<std::string>{"volume", "volume 2", "preamp", "eq", "last"}));

    log.clear();
    EXPECT_TRUE(chain.remove(2));
    // The id is already gone, so a second removal reports false.
    EXPECT_FALSE(chain.remove(2));
    EXPECT_EQ(chain.find(2), nullptr);
    EXPECT_NE(chain.find(3), nullptr);
    chain.process(frame, 1, 2, 48000);
    EXPECT_EQ(log, (std::vector<std::string>{"volume 2", "preamp", "eq", "last"}));

    log.clear();
    chain.reset();
    EXPECT_EQ(log.size(), 4u);
    chain.clear();
    EXPECT_TRUE(chain.empty());
}

TEST(EffectChainTest, OrderChangesTheResult)
{
    // A compressor before a volume cut differs from one after it: the chain
    // must run them in the order of their priorities.
    auto run = [](int compressorPriority, int volumePriority) {
        EffectChain chain;
        auto comp = createEffect(BASS_FX_BFX_COMPRESSOR2);
        auto vol = createEffect(BASS_FX_VOLUME);
        // Threshold -6 dB with ratio 1000 acts almost as a limiter: a sample at 0 dB is 6 dB over,
        // of which 0.006 dB remains, giving about 0.5. Attack 0 makes this hold from the first
        // sample, the only one processed here.
        BASS_BFX_COMPRESSOR2 cp{0, -6, 1000, 0, 0, BASS_BFX_CHANALL};
        // Target 0.25 with a ramp time of 0, so the cut applies in full to the first sample.
        BASS_FX_VOLUME_PARAM vp{0.25f, 1.0f, 0, 0};
        EXPECT_TRUE(comp->setParameters(&cp));
        EXPECT_TRUE(vol->setParameters(&vp));
        chain.add(1, compressorPriority, std::move(comp));
        chain.add(2, volumePriority, std::move(vol));
        float frame[1] = {1.0f};
        chain.process(frame, 1, 1, 48000);
        return frame[0];
    };
    // Compressed to -6 dB, then quartered; or quartered (below threshold) only.
    EXPECT_NEAR(run(10, 1), 0.5f * 0.25f, 0.01f);
    // 0.25 is about -12 dB, under the -6 dB threshold, so the compressor changes nothing and the
    // tolerance can be tight.
    EXPECT_NEAR(run(1, 10), 0.25f, 1e-6f);
}

TEST(EffectChainTest, CreatesTheKnownTypesOnly)
{
    EXPECT_NE(createEffect(BASS_FX_VOLUME), nullptr);
    EXPECT_NE(createEffect(BASS_FX_BFX_PEAKEQ), nullptr);
    EXPECT_NE(createEffect(BASS_FX_BFX_COMPRESSOR2), nullptr);
    EXPECT_EQ(createEffect(12345), nullptr);
}

TEST(EffectChainConcurrencyTest, ParametersAndEffectsChangeWhileAudioRuns)
{
    EffectChain chain;
    // The test keeps its own references, because it goes on setting parameters on the same objects
    // that the chain is running.
    std::shared_ptr<Effect> eq = createEffect(BASS_FX_BFX_PEAKEQ);
    std::shared_ptr<Effect> comp = createEffect(BASS_FX_BFX_COMPRESSOR2);
    chain.add(1, 1, eq);
    chain.add(2, 10, comp);
    std::atomic<bool> done{false};
    std::atomic<bool> allFinite{true};

    std::thread audio([&] {
        std::vector<float> block(256 * 2);
        for (int n = 0; n < 2000; ++n) {
            // i / 2 is the frame index, so both channels get the same value, and n * 256 continues
            // the sine where the last block stopped.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<float>(std::sin(0.05 * (n * 256 + i / 2)));
            chain.process(block.data(), 256, 2, 48000);
            for (float v : block)
                if (!std::isfinite(v))
                    allFinite = false;
        }
        done = true;
    });

    for (int n = 0; !done; ++n) {
        // Bands, centres and gains cycle at different periods: n = 23 sets band 3 to 400 Hz and +4
        // dB.
        BASS_BFX_PEAKEQ band{n % 10, 0.0f, 1.41f, 100.0f * (n % 10 + 1), static_cast<float>(n % 13 - 6),
                             BASS_BFX_CHANALL};
        EXPECT_TRUE(eq->setParameters(&band));
        BASS_BFX_COMPRESSOR2 cp{static_cast<float>(n % 6), -20, 4, 5, 100, BASS_BFX_CHANALL};
        EXPECT_TRUE(comp->setParameters(&cp));
        BASS_BFX_COMPRESSOR2 read{};
        EXPECT_TRUE(comp->getParameters(&read));
        std::shared_ptr<Effect> vol = createEffect(BASS_FX_VOLUME);
        BASS_FX_VOLUME_PARAM vp{0.5f, 1.0f, 0.01f, 1};
        EXPECT_TRUE(vol->setParameters(&vp));
        chain.add(100, 5, vol);
        std::this_thread::yield();
        // Removing the effect in the same pass frees id 100 for the next add and keeps the chain
        // from growing.
        EXPECT_TRUE(chain.remove(100));
    }
    // Destroying a thread that is still joinable would end the program.
    audio.join();
    EXPECT_TRUE(allFinite);
}

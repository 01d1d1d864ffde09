// The sound, policy and recording exports as a host uses them: the built
// library loaded with dlopen, a queue playing on the platform's WAV capture
// device, and each setting heard (or seen in what the engine asks of the
// media server) while it plays. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "CacheFixtures.h"
#include "EngineFixtures.h"
#include "FileUtils.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = kDeviceRate;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

size_t frames(double seconds, int rate = kRate)
{
    return static_cast<size_t>(seconds * rate + 0.5);
}

// The exports of this family, resolved from the library the harness loaded.
struct SoundApi
{
    void (*set_equalizer_values)(const int*, int, const float*, int) = nullptr;
    void (*set_equalizer_preamp)(float) = nullptr;
    void (*set_dynamic_boost)(int) = nullptr;
    void (*set_silence_compression)(int) = nullptr;
    void (*set_limiter)(int) = nullptr;
    void (*set_preamp)(float) = nullptr;
    void (*set_mixdown_to_stereo)(int) = nullptr;
    void (*set_conversion_bitrate)(int) = nullptr;
    void (*set_conversion_mixdown_to_stereo)(int) = nullptr;
    void (*set_high_quality_visualizers)(int) = nullptr;
    void (*set_source_matching_mode)(int) = nullptr;
    void (*set_buffer_size)(int) = nullptr;
    void (*set_transcode_bitrate_threshold_wifi)(int) = nullptr;
    void (*set_transcode_bitrate_threshold_cellular)(int) = nullptr;
    void (*set_prefer_downloaded_media)(int) = nullptr;
    void (*set_precache_network_speed)(int) = nullptr;
    void (*set_dsd_gain)(float) = nullptr;
    void (*set_sample_rate_quality)(int) = nullptr;
    void (*set_audio_stream_recording)(int) = nullptr;

    // Empty when every export was found.
    std::string load()
    {
        void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return "the library is not loaded";
        std::string missing;
        auto get = [&](const char* name, auto& fn)
        {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (!fn) missing += std::string(" ") + name;
        };
        get("vantic_set_equalizer_values", set_equalizer_values);
        get("vantic_set_equalizer_preamp", set_equalizer_preamp);
        get("vantic_set_dynamic_boost", set_dynamic_boost);
        get("vantic_set_silence_compression", set_silence_compression);
        get("vantic_set_limiter", set_limiter);
        get("vantic_set_preamp", set_preamp);
        get("vantic_set_mixdown_to_stereo", set_mixdown_to_stereo);
        get("vantic_set_conversion_bitrate", set_conversion_bitrate);
        get("vantic_set_conversion_mixdown_to_stereo", set_conversion_mixdown_to_stereo);
        get("vantic_set_high_quality_visualizers", set_high_quality_visualizers);
        get("vantic_set_source_matching_mode", set_source_matching_mode);
        get("vantic_set_buffer_size", set_buffer_size);
        get("vantic_set_transcode_bitrate_threshold_wifi", set_transcode_bitrate_threshold_wifi);
        get("vantic_set_transcode_bitrate_threshold_cellular", set_transcode_bitrate_threshold_cellular);
        get("vantic_set_prefer_downloaded_media", set_prefer_downloaded_media);
        get("vantic_set_precache_network_speed", set_precache_network_speed);
        get("vantic_set_dsd_gain", set_dsd_gain);
        get("vantic_set_sample_rate_quality", set_sample_rate_quality);
        get("vantic_set_audio_stream_recording", set_audio_stream_recording);
        return missing.empty() ? std::string() : "missing exports:" + missing;
    }
};

// A 32-bit float WAV file of interleaved samples, written as they are (sox
// would clip what lies beyond full scale).
bool writeFloatWav(const std::string& path, const std::vector<float>& samples, int channels, int rate)
{
    std::string out;
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    out += "RIFF";
    put32(36 + bytes);
    out += "WAVEfmt ";
    put32(16);
    put16(3); // IEEE float
    put16(static_cast<uint16_t>(channels));
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate * channels * 4));
    put16(static_cast<uint16_t>(channels * 4));
    put16(32);
    out += "data";
    put32(bytes);
    out.append(reinterpret_cast<const char*>(samples.data()), bytes);
    std::ofstream file(path, std::ios::binary);
    file << out;
    return static_cast<bool>(file);
}

// Stereo: a sine of the amplitude in both channels, for the seconds.
void appendTone(std::vector<float>& samples, double amplitude, double hz, double seconds)
{
    const size_t n = frames(seconds);
    const size_t start = samples.size() / 2;
    for (size_t f = 0; f < n; ++f)
    {
        const auto v =
            static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(start + f) / kRate));
        samples.push_back(v);
        samples.push_back(v);
    }
}

void appendSilence(std::vector<float>& samples, double seconds)
{
    samples.insert(samples.end(), frames(seconds) * 2, 0.0f);
}

double peak(const std::vector<float>& samples, size_t from, size_t count)
{
    double p = 0;
    for (size_t i = from; i < from + count && i < samples.size(); ++i) p = std::max(p, std::fabs(double(samples[i])));
    return p;
}

class Sound : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!here()) return;
        const std::string error = sound.load();
        ASSERT_TRUE(error.empty()) << error;
    }

    bool playingAt(const std::string& identifier, double at, std::chrono::milliseconds bound = 30s) const
    {
        return waitState([&](const StateDoc& s)
                         { return s.valid && s.identifier == identifier && s.state == "playing" && s.time >= at; },
                         bound);
    }

    // What is heard of the left channel once what the device (0.5 s) and
    // the mix (0.2 s) held at the call has played out, with room for a
    // capture written late: `seconds` of it.
    std::vector<float> heardNext(double seconds, size_t& from) const
    {
        constexpr double kSettle = 1.2;
        from = capture->frames() + frames(kSettle);
        EXPECT_TRUE(capture->hearMore(kSettle + seconds + 0.1));
        return capture->heard().channel(0);
    }

    // The level of the tone in dB of full scale, heard next.
    double toneDbNext(double hz)
    {
        size_t from = 0;
        const auto left = heardNext(0.4, from);
        if (left.size() < from + frames(0.4)) return -999.0;
        return toDb(toneAmplitude(left, from, frames(0.4), hz, kRate));
    }

    double peakDbNext()
    {
        size_t from = 0;
        const auto left = heardNext(0.4, from);
        if (left.size() < from + frames(0.4)) return -999.0;
        return toDb(peak(left, from, frames(0.4)));
    }

    // No effect parameter was refused by the platform (a value that is not
    // finite never got that far).
    void expectNoParameterRefused() const
    {
        for (const auto& line : host.logsWith("BASS: Error [BASS_FXSetParameters"))
            ADD_FAILURE() << "an effect refused its parameters: " << line.text;
    }

    SoundApi sound;
};

// ---- Equaliser and equaliser preamp ----------------------------------------------

struct EqualizerStep
{
    const char* what;
    std::vector<int> frequencies;
    std::vector<float> gains;
    bool setBands;  // vantic_set_equalizer_values is called with the lists
    float preampDb; // vantic_set_equalizer_preamp, unless NaN-free "keep"
    bool setPreamp;
    double heardDb; // the level of the 1 kHz tone afterwards, relative to flat
};

// A 1 kHz tone at -12 dBFS plays while the host changes the bands and the
// preamp; each step is heard within 0.5 dB of what it asks, and what must
// be refused leaves the step before it in place.
TEST_F(Sound, EqualizerBandsAndPreampChangeTheLevelHeard)
{
    ENGINE_TEST_HERE();
    start();
    constexpr double kAmplitude = 0.25;
    enqueue({.identifier = "tone",
             .endpoint = track("tone.flac",
                               {ChannelSignal::tone(kAmplitude, 1000), ChannelSignal::tone(kAmplitude, 1000)}, 40.0)});
    ASSERT_TRUE(playingAt("tone", 0.3));
    const double flat = toneDbNext(1000);
    ASSERT_NEAR(flat, toDb(kAmplitude), 0.1);

    const std::vector<int> bands{125, 1000, 8000};
    const EqualizerStep steps[] = {
        {"a band of +6 dB at the tone", bands, {0.0f, 6.0f, 0.0f}, true, 0, false, 6.0},
        {"the preamp at -4 dB", {}, {}, false, -4.0f, true, 2.0},
        {"a NaN band is refused", bands, {0.0f, kNaN, 0.0f}, true, 0, false, 2.0},
        {"an infinite band is refused", bands, {-kInf, -9.0f, 0.0f}, true, 0, false, 2.0},
        {"a NaN preamp is refused", {}, {}, false, kNaN, true, 2.0},
        {"an infinite preamp is refused", {}, {}, false, kInf, true, 2.0},
        {"counts that differ are refused", bands, {-9.0f, -9.0f}, true, 0, false, 2.0},
        {"a cut of 9 dB at the tone", bands, {0.0f, -9.0f, 0.0f}, true, 0, false, -13.0},
        {"a band away from the tone", bands, {0.0f, 0.0f, 12.0f}, true, 0, false, -4.0},
        {"all gains 0: equaliser and preamp off", bands, {0.0f, 0.0f, 0.0f}, true, 0, false, 0.0},
        {"a preamp without bands does nothing", {}, {}, false, -6.0f, true, 0.0},
    };
    for (const EqualizerStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.setBands)
            sound.set_equalizer_values(step.frequencies.data(), static_cast<int>(step.frequencies.size()),
                                       step.gains.data(), static_cast<int>(step.gains.size()));
        if (step.setPreamp) sound.set_equalizer_preamp(step.preampDb);
        EXPECT_NEAR(toneDbNext(1000) - flat, step.heardDb, 0.5);
    }
    // NULL arrays count as empty: with a count they are no bands, so they
    // do not match three gains.
    sound.set_equalizer_values(bands.data(), 3, nullptr, 3);
    sound.set_equalizer_values(nullptr, 3, nullptr, 0);
    EXPECT_NEAR(toneDbNext(1000) - flat, 0.0, 0.5);
    expectNoParameterRefused();
}

// ---- The preamp of each item -------------------------------------------------------

// The preamp joins each item's gain when the item opens (never above unity);
// one that is not finite is refused and the next item opens with the last
// good one.
TEST_F(Sound, PreampJoinsTheGainOfItemsOpenedAfterIt)
{
    ENGINE_TEST_HERE();
    start();
    struct Row
    {
        const char* identifier;
        float preampDb; // set before the item is queued
        double heardDb; // of an item with gain -8
    };
    const Row rows[] = {
        {"default", kNaN, -4.0}, // nothing set: the 4 dB default
        {"zero", 0.0f, -8.0},    {"nan", kNaN, -8.0},   {"infinite", kInf, -8.0},
        {"minus", -3.0f, -11.0}, {"above", 12.0f, 0.0},
    };
    bool first = true;
    for (const Row& row : rows)
    {
        if (!first) sound.set_preamp(row.preampDb);
        first = false;
        enqueue({.identifier = row.identifier,
                 .endpoint = track(std::string(row.identifier) + ".flac", {ChannelSignal::level(0.5), {}}, 2.5),
                 .gain = -8.0});
        ASSERT_TRUE(host.waitLog(std::string("BASS: Opened stream ") + row.identifier + " ", 30s))
            << row.identifier << " did not open";
    }
    ASSERT_TRUE(waitForEnd(90s));
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto left = capture->heard().channel(0);

    // The items join gaplessly: each is 2.5 s of the level, heard in order.
    const int64_t start = firstWhere(left, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(start, 0);
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].identifier);
        const size_t at = static_cast<size_t>(start) + frames(2.5 * static_cast<double>(i) + 0.8);
        ASSERT_LT(at + frames(0.8), left.size());
        EXPECT_NEAR(toDb(rms(left, at, frames(0.8)) / 0.5), rows[i].heardDb, 0.1);
    }
}

// ---- Limiter and dynamic boost -------------------------------------------------------

// A tone at +6 dBFS (a float file) is held near full scale by the limiter,
// which every music item from the host gets when it opens; switched off and
// on, the current item follows at once.
TEST_F(Sound, LimiterHoldsALoudMusicItemNearFullScale)
{
    ENGINE_TEST_HERE();
    start();
    std::vector<float> samples;
    appendTone(samples, 2.0, 1000, 30.0);
    ASSERT_TRUE(writeFloatWav(files.file("loud.wav"), samples, 2, kRate));
    enqueue({.identifier = "loud", .endpoint = files.file("loud.wav"), .container = "wav", .codec = "pcm"});
    ASSERT_TRUE(playingAt("loud", 0.3));
    // Threshold -1 dB, ratio 10: +6 dB comes out at about -0.3 dB.
    EXPECT_NEAR(peakDbNext(), -0.3, 0.5);
    sound.set_limiter(0);
    EXPECT_NEAR(peakDbNext(), toDb(2.0), 0.1);
    sound.set_limiter(1);
    EXPECT_NEAR(peakDbNext(), -0.3, 0.5);
}

struct BoostRow
{
    const char* name;
    double amplitude;
    bool longForm;
    double boostedDb; // change heard with dynamic boost on
};

class SoundBoost : public Sound, public ::testing::WithParamInterface<BoostRow>
{
};

// Dynamic boost compresses a long-form item (9 dB gain above a -24 dB
// threshold at 2.5:1): a quiet passage rises by 9 dB, a loud one falls; a
// music item is left alone. Switched on and off while the item plays.
TEST_P(SoundBoost, DynamicBoostActsOnLongFormItemsOnly)
{
    ENGINE_TEST_HERE();
    start();
    const BoostRow& row = GetParam();
    enqueue(
        {.identifier = "talk",
         .endpoint = track("talk.flac",
                           {ChannelSignal::tone(row.amplitude, 1000), ChannelSignal::tone(row.amplitude, 1000)}, 30.0),
         .longFormAudio = row.longForm});
    ASSERT_TRUE(playingAt("talk", 0.3));
    const double before = toneDbNext(1000);
    EXPECT_NEAR(before, toDb(row.amplitude), 0.1);
    EXPECT_FALSE(stateNow().dynamicBoost);
    sound.set_dynamic_boost(1);
    EXPECT_NEAR(toneDbNext(1000) - before, row.boostedDb, 0.5);
    EXPECT_EQ(stateNow().dynamicBoost, row.longForm);
    sound.set_dynamic_boost(0);
    EXPECT_NEAR(toneDbNext(1000) - before, 0.0, 0.2);
    EXPECT_FALSE(stateNow().dynamicBoost);
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundBoost,
                         ::testing::Values(BoostRow{"QuietLongForm", 0.01, true, 9.0},
                                           // -6 dBFS: 18 dB over the threshold, cut to 7.2 dB, then +9 dB.
                                           BoostRow{"LoudLongForm", 0.5, true, 9.0 - 18.0 * 0.6},
                                           BoostRow{"Music", 0.01, false, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Silence compression -----------------------------------------------------------

// A long-form item of 2 s of sound, 8 s of silence and 2 s of sound: with
// silence compression switched on while the first sound plays, the second
// follows it almost at once, and the track ends six seconds or more early.
TEST_F(Sound, SilenceCompressionShortensAPauseOfALongFormItem)
{
    ENGINE_TEST_HERE();
    start();
    std::vector<float> samples;
    appendTone(samples, 0.5, 440, 2.0);
    appendSilence(samples, 8.0);
    appendTone(samples, 0.5, 440, 2.0);
    ASSERT_TRUE(writeFloatWav(files.file("talk.wav"), samples, 2, kRate));
    enqueue({.identifier = "talk",
             .endpoint = files.file("talk.wav"),
             .container = "wav",
             .codec = "pcm",
             .longFormAudio = true});
    ASSERT_TRUE(playingAt("talk", 0.2));
    sound.set_silence_compression(1);
    EXPECT_TRUE(waitState([](const StateDoc& s) { return s.silenceCompression; }, 10s));
    ASSERT_TRUE(waitForEnd(60s));
    ASSERT_TRUE(capture->hearMore(0.7));

    const auto left = capture->heard().channel(0);
    const int64_t begin = firstWhere(left, 0, [](float v) { return v != 0.0f; });
    ASSERT_GE(begin, 0);
    size_t lastSound = static_cast<size_t>(begin);
    for (size_t i = static_cast<size_t>(begin); i < left.size(); ++i)
        if (std::fabs(left[i]) > 0.01f) lastSound = i;
    // The longest pause heard between the two sounds (a sine crosses zero,
    // but never for long).
    size_t longest = 0, run = 0;
    for (size_t i = static_cast<size_t>(begin); i <= lastSound; ++i)
    {
        run = std::fabs(left[i]) > 0.01f ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    EXPECT_LT(static_cast<double>(longest) / kRate, 0.25) << "the pause was not shortened";
    const double heard = static_cast<double>(lastSound - static_cast<size_t>(begin)) / kRate;
    EXPECT_GT(heard, 3.9);
    EXPECT_LT(heard, 4.5);
}

// ---- Mixdown to stereo ----------------------------------------------------------------

struct MixdownRow
{
    const char* name;
    bool mixdown;
};

class SoundMixdown : public Sound, public ::testing::WithParamInterface<MixdownRow>
{
};

// A six-channel item (L R C LFE Ls Rs, each a level of its own) builds a
// six-channel output, unless mixdown to stereo was asked for: then two
// channels carry the front pair with the centre and surrounds folded in at
// -3 dB, and the LFE is left out.
TEST_P(SoundMixdown, ASixChannelItemIsHeardOnTheChannelsAsked)
{
    ENGINE_TEST_HERE();
    start();
    const double levels[6] = {0.10, 0.05, 0.20, 0.30, 0.02, 0.04};
    std::vector<ChannelSignal> signal;
    for (double level : levels) signal.push_back(ChannelSignal::level(level));
    sound.set_mixdown_to_stereo(GetParam().mixdown ? 1 : 0);
    enqueue({.identifier = "six", .endpoint = track("six.flac", signal, 6.0), .channels = 6});
    ASSERT_TRUE(playingAt("six", 1.0));
    ASSERT_TRUE(capture->hearMore(1.5));

    const Capture heard = readCapture(capture->files().back());
    const size_t at = heard.frames() - frames(0.5);
    std::vector<double> expected(levels, levels + 6);
    if (GetParam().mixdown)
    {
        const double m3 = std::sqrt(0.5);
        expected = {levels[0] + m3 * levels[2] + m3 * levels[4], levels[1] + m3 * levels[2] + m3 * levels[5]};
    }
    ASSERT_EQ(heard.channels, static_cast<int>(expected.size()));
    for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_NEAR(heard.at(at, static_cast<int>(c)), expected[c], 1e-4) << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundMixdown,
                         ::testing::Values(MixdownRow{"SixChannels", false}, MixdownRow{"Stereo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stream recording -------------------------------------------------------------------

std::vector<float> readRaw(const std::string& path)
{
    const std::string bytes = readFile(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel)
{
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

// With recording on, a track's channel writes what it gives the mix into a
// raw file of the disk cache: the same frames the device plays. Switched
// off, the file is closed and a track queued later records nothing.
TEST_F(Sound, RecordingWritesTheFramesThatArePlayed)
{
    ENGINE_TEST_HERE();
    start();
    sound.set_audio_stream_recording(1);
    const int64_t n = static_cast<int64_t>(frames(3.0));
    enqueue(
        {.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, 3.0)});
    ASSERT_TRUE(waitForEnd(60s));
    ASSERT_TRUE(capture->hearMore(0.7));
    sound.set_audio_stream_recording(0);
    enqueue(
        {.identifier = "b", .endpoint = track("b.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, 1.0)});
    ASSERT_TRUE(playingAt("b", 0.1));
    ASSERT_TRUE(waitForEnd(60s));

    // The track's channel records; so does each decoder the platform tries
    // the Opus plug-in with, which gives up on a FLAC file at once.
    const std::string cache = home->cacheDir();
    std::vector<std::string> recordings;
    for (const auto& entry : FileUtils::ListDirectory(cache))
        if (entry.name.rfind("SendaroGaplessStreamRecording-", 0) == 0) recordings.push_back(entry.name);
    ASSERT_EQ(recordings.size(), 1u);
    const std::vector<float> recorded = readRaw(cache + "/" + recordings[0]);
    ASSERT_EQ(recorded.size() % 2, 0u);
    const std::vector<float> left = channelOf(recorded, 2, 0);
    EXPECT_EQ(counterFrame(left.front()), 0);
    EXPECT_TRUE(countsThrough(left, 0, n - 1));
    EXPECT_EQ(lastFrame(left), n - 1);
    EXPECT_EQ(channelOf(recorded, 2, 1), left);
    // What was played is what was recorded.
    const auto heard = capture->heard().channel(0);
    EXPECT_TRUE(countsThrough(heard, 0, n - 1));
}

// A recording file that cannot be made is one error line naming it; the
// track plays on unchanged.
TEST_F(Sound, ARecordingThatCannotBeWrittenIsLoggedAndPlaybackGoesOn)
{
    ENGINE_TEST_HERE();
    // Directories where the files would go (the Opus plug-in's try of the
    // file may take a number first).
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(FileUtils::CreateDirectories(home->cacheDir() + "/SendaroGaplessStreamRecording-0000000" +
                                                 std::to_string(i) + ".raw"));
    start();
    sound.set_audio_stream_recording(1);
    const int64_t n = static_cast<int64_t>(frames(2.0));
    enqueue(
        {.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::counter(), ChannelSignal::counter()}, 2.0)});
    ASSERT_TRUE(waitForEnd(60s));
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto lines =
        host.logsWith("Opus: Failed to create temporary file (" + home->cacheDir() + "/SendaroGaplessStreamRecording-");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VANTIC_LOG_ERROR);
    EXPECT_TRUE(countsThrough(capture->heard().channel(0), 0, n - 1));
}

// ---- DSD gain ---------------------------------------------------------------------------------

// A DSF file (DSD 2.8 MHz, stereo): every byte has six of eight bits set,
// which converts to a steady level.
void writeDsf(const std::string& path, int blocks)
{
    constexpr uint32_t kBlock = 4096;
    std::string data;
    for (int b = 0; b < blocks; ++b) data.append(2 * kBlock, static_cast<char>(0x77));
    std::string file;
    auto put32 = [&](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    auto put64 = [&](uint64_t v) { file.append(reinterpret_cast<const char*>(&v), 8); };
    file += "DSD ";
    put64(28);
    put64(28 + 52 + 12 + data.size());
    put64(0);
    file += "fmt ";
    put64(52);
    put32(1);                                          // version
    put32(0);                                          // DSD raw
    put32(2);                                          // stereo
    put32(2);                                          // channels
    put32(2822400);                                    // sampling frequency
    put32(1);                                          // bits per sample: least significant bit first
    put64(static_cast<uint64_t>(blocks) * kBlock * 8); // samples per channel
    put32(kBlock);
    put32(0);
    file += "data";
    put64(12 + data.size());
    file += data;
    std::ofstream(path, std::ios::binary) << file;
}

// The DSD gain (dB, truncated toward zero) applies to DSD items opened after
// it; a value that is not a number or has no int is refused. (The level of
// 0.5 stays below the limiter's threshold.)
TEST_F(Sound, DsdGainScalesDsdItemsOpenedAfterIt)
{
    ENGINE_TEST_HERE();
    start();
    struct Row
    {
        const char* identifier;
        float gain;
        double heardDb; // relative to the first item (gain 0)
    };
    const Row rows[] = {
        {"zero", 0.0f, 0.0}, {"minus", -6.9f, -6.0}, {"plus", 2.5f, 2.0},
        {"nan", kNaN, 2.0},  {"huge", 1e10f, 2.0},   {"infinite", -kInf, 2.0},
    };
    // About 3.3 s each at 2.8 MHz.
    writeDsf(files.file("dsd.dsf"), 280);
    for (const Row& row : rows)
    {
        sound.set_dsd_gain(row.gain);
        enqueue({.identifier = row.identifier,
                 .endpoint = files.file("dsd.dsf"),
                 .rate = 88200,
                 .container = "dsf",
                 .codec = "dsd_lsbf"});
        ASSERT_TRUE(host.waitLog(std::string("BASS: Opened stream ") + row.identifier + " ", 30s))
            << row.identifier << " did not open";
    }
    ASSERT_TRUE(waitForEnd(120s));
    ASSERT_TRUE(capture->hearMore(0.7));
    const auto left = capture->heard().channel(0);
    const int64_t start = firstWhere(left, 0, [](float v) { return std::fabs(v) > 1e-3f; });
    ASSERT_GE(start, 0);
    const double each = 280.0 * 4096 * 8 / 2822400.0;
    double reference = 0;
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].identifier);
        const size_t at = static_cast<size_t>(start) + frames(each * static_cast<double>(i) + 1.0);
        ASSERT_LT(at + frames(1.0), left.size());
        const double level = rms(left, at, frames(1.0));
        if (i == 0) reference = level;
        ASSERT_GT(reference, 0.01);
        EXPECT_NEAR(toDb(level / reference), rows[i].heardDb, 0.1);
    }
}

// ---- Output format: source matching ------------------------------------------------------

struct MatchingRow
{
    const char* name;
    int mode;
    std::vector<int> deviceRates; // of each capture file the device wrote, in order
};

class SoundMatching : public Sound, public ::testing::WithParamInterface<MatchingRow>
{
};

// Off, the device keeps its 48 kHz; matching on open, it opens at the first
// item's rate and stays; matching every stream, it follows the second item
// too.
TEST_P(SoundMatching, TheDeviceFollowsTheMusicAsAsked)
{
    ENGINE_TEST_HERE();
    start();
    sound.set_source_matching_mode(GetParam().mode);
    enqueue(
        {.identifier = "a", .endpoint = track("a.flac", {ChannelSignal::level(0.5), {}}, 2.0, 44100), .rate = 44100});
    enqueue(
        {.identifier = "b", .endpoint = track("b.flac", {ChannelSignal::level(0.5), {}}, 2.0, 96000), .rate = 96000});
    ASSERT_TRUE(waitForEnd(60s));
    ASSERT_TRUE(capture->hearMore(0.5));
    std::vector<int> rates;
    for (const auto& file : capture->files()) rates.push_back(readCapture(file).rate);
    EXPECT_EQ(rates, GetParam().deviceRates);
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundMatching,
                         ::testing::Values(MatchingRow{"Off", 0, {48000}}, MatchingRow{"OnOpen", 1, {44100}},
                                           MatchingRow{"EveryStream", 2, {44100, 96000}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Resampling quality ----------------------------------------------------------------

struct ResamplingRow
{
    const char* name;
    int quality;
    double imageBelowDb; // the image heard is quieter than this, relative to the tone
    double imageAboveDb; // and louder than this
};

class SoundResampling : public Sound, public ::testing::WithParamInterface<ResamplingRow>
{
};

// A 17 kHz tone of a 44.1 kHz track played on the 48 kHz device: the
// resampler's image of it (44.1 - 17 kHz, folded back to 20.9 kHz) shows
// which quality the track was resampled with, the quickest or the best.
TEST_P(SoundResampling, TracksAreResampledAtTheQualityAsked)
{
    ENGINE_TEST_HERE();
    start();
    sound.set_sample_rate_quality(GetParam().quality);
    enqueue({.identifier = "high",
             .endpoint =
                 track("high.flac", {ChannelSignal::tone(0.5, 17000), ChannelSignal::tone(0.5, 17000)}, 20.0, 44100),
             .rate = 44100});
    ASSERT_TRUE(playingAt("high", 0.3));
    size_t from = 0;
    const auto left = heardNext(0.5, from);
    ASSERT_GE(left.size(), from + frames(0.5));
    const double tone = toneAmplitude(left, from, frames(0.5), 17000, kRate);
    ASSERT_GT(tone, 0.25); // the quickest loses 3 dB of it
    const double image = toDb(toneAmplitude(left, from, frames(0.5), 48000 - (44100 - 17000), kRate) / tone);
    EXPECT_LT(image, GetParam().imageBelowDb);
    EXPECT_GT(image, GetParam().imageAboveDb);
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundResampling,
                         // Cubic interpolation leaves the image at about -11 dB, the
                         // best filter at about -165 dB.
                         ::testing::Values(ResamplingRow{"Quickest", 0, -5.0, -20.0},
                                           ResamplingRow{"Best", 4, -120.0, -999.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transcoding policy ---------------------------------------------------------------------

struct TranscodeRow
{
    const char* name;
    int conversionKbps; // vantic_set_conversion_bitrate, 0 to leave it
    int keepChannels;   // vantic_set_conversion_mixdown_to_stereo(0) when 1
    int wifiThreshold;  // vantic_set_transcode_bitrate_threshold_wifi, 0 to leave it
    bool transcoded;
    int musicBitrate; // asked of the transcode
};

class SoundTranscode : public Sound, public ::testing::WithParamInterface<TranscodeRow>
{
};

// A stored file of 1411 kbps from a remote server is played as a transcode unless
// the threshold lets it through; the transcode asks for the conversion
// bitrate (never above the threshold) and, unless told otherwise, for two
// channels.
TEST_P(SoundTranscode, TheServerIsAskedForWhatThePolicySays)
{
    ENGINE_TEST_HERE();
    const TranscodeRow& row = GetParam();
    TempDir root;
    ASSERT_TRUE(writeSignalFile(root.file("t.flac"), {ChannelSignal::level(0.5), {}}, frames(4.0), kRate));
    FakeMediaServer server(root.path());
    ASSERT_TRUE(server.ok());
    start();
    if (row.conversionKbps) sound.set_conversion_bitrate(row.conversionKbps);
    if (row.keepChannels) sound.set_conversion_mixdown_to_stereo(0);
    if (row.wifiThreshold) sound.set_transcode_bitrate_threshold_wifi(row.wifiThreshold);
    enqueue({.identifier = "t",
             .endpoint = server.url() + "/t.flac",
             .bitrate = 1411,
             .remote = true,
             .extra = R"("sourceVersion":"1","key":"/library/metadata/7")"});
    ASSERT_TRUE(playingAt("t", 0.2)) << stateText();
    EXPECT_EQ(stateNow().transcoding, row.transcoded);

    std::vector<LoggedRequest> starts, direct;
    for (const auto& request : server.requests())
    {
        if (request.path == "/audio/:/transcode/universal/start") starts.push_back(request);
        if (request.path == "/t.flac") direct.push_back(request);
    }
    if (!row.transcoded)
    {
        EXPECT_TRUE(starts.empty());
        EXPECT_FALSE(direct.empty());
        return;
    }
    ASSERT_FALSE(starts.empty());
    EXPECT_TRUE(direct.empty());
    const std::string& query = starts.front().query;
    EXPECT_NE(query.find("musicBitrate=" + std::to_string(row.musicBitrate) + "&"), std::string::npos) << query;
    const bool limitsChannels = query.find("audio%2Echannels") != std::string::npos;
    EXPECT_EQ(limitsChannels, row.keepChannels == 0) << query;
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundTranscode,
                         ::testing::Values(TranscodeRow{"Defaults", 0, 0, 0, true, 128},
                                           TranscodeRow{"ConversionBitrate", 96, 0, 0, true, 96},
                                           TranscodeRow{"CappedByTheThreshold", 320, 0, 0, true, 160},
                                           TranscodeRow{"KeepsChannels", 0, 1, 0, true, 128},
                                           TranscodeRow{"ThresholdLetsItThrough", 0, 0, 2000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Download speed -------------------------------------------------------------------------

struct SpeedRow
{
    const char* name;
    int mbps; // 0: no limit
};

class SoundSpeed : public Sound, public ::testing::WithParamInterface<SpeedRow>
{
};

// A 20 s server track of 288 KB/s: its first five seconds come at once,
// the rest at the download speed asked for (8 Mbps: at least four seconds),
// or as fast as loopback goes.
TEST_P(SoundSpeed, TheRestOfATrackDownloadsAtTheSpeedAsked)
{
    ENGINE_TEST_HERE();
    TempDir root;
    const std::string path = root.file("big.wav");
    ASSERT_TRUE(writeSignalFile(path, {ChannelSignal::level(0.5), ChannelSignal::level(0.25)}, frames(20.0), kRate));
    FakeMediaServer server(root.path());
    ASSERT_TRUE(server.ok());
    start();
    if (GetParam().mbps) sound.set_precache_network_speed(GetParam().mbps);
    enqueue({.identifier = "big",
             .endpoint = server.url() + "/big.wav",
             .bitrate = 2304,
             .container = "wav",
             .codec = "pcm"});
    ASSERT_TRUE(playingAt("big", 0.0));
    const double playing = nowSeconds();
    ASSERT_TRUE(waitState([](const StateDoc& s) { return s.buffered >= 100.0; }, 60s)) << stateText();
    const double took = nowSeconds() - playing;
    const double rest = static_cast<double>(readFile(path).size()) - 5.0 * 288 * 1024;
    if (GetParam().mbps)
        EXPECT_GE(took, 0.8 * rest / (GetParam().mbps * 125000.0));
    else
        EXPECT_LT(took, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SoundSpeed, ::testing::Values(SpeedRow{"Limited", 8}, SpeedRow{"Unlimited", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Offline downloads ----------------------------------------------------------------------

// The adoption policy as the host gives it: 0 never, 1 only on a cellular
// network (none is reported here), any other value always.
TEST_F(Sound, PreferDownloadedMediaMapsEveryHostValue)
{
    ENGINE_TEST_HERE();
    start();
    void* lib = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto setPaths = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "vantic_set_offline_media_paths"));
    auto assimilate =
        reinterpret_cast<int (*)(const char*, const char*)>(dlsym(lib, "vantic_assimilate_offline_media_file"));
    ASSERT_TRUE(setPaths && assimilate);
    TempDir offline;
    setPaths(("[\"" + offline.path() + "\"]").c_str());
    ASSERT_TRUE(FileUtils::CreateDirectories(home->cacheDir()));

    struct Row
    {
        int mode;
        int adopted;
    };
    const Row rows[] = {{0, 0}, {1, 0}, {2, 1}, {-1, 1}, {7, 1}, {0, 0}};
    unsigned n = 0x100;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        const std::string key = cacheKey(++n);
        const std::string dir = offline.file("media/" + key.substr(0, 2));
        ASSERT_TRUE(FileUtils::CreateDirectories(dir));
        writeFile(dir + "/" + key, std::string(3000, 'd'));
        sound.set_prefer_downloaded_media(row.mode);
        EXPECT_EQ(assimilate(key.c_str(), (home->cacheDir() + "/" + key).c_str()), row.adopted);
    }
}
} // namespace

// The Opus decoder: the server's chunked transcode through the caching
// reader (with a seek that restarts the transcode, and one that switches to
// seeking in the complete file), the plug-in reached through the platform's
// file opening, multichannel order, and the buffered estimate. Decoded audio
// is compared with opusfile's own decode of the same bytes.
#include <gtest/gtest.h>

#include <bassmix.h>
#include <opusfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "AudioFixtures.h"
#include "BassHandles.h"
#include "BassStream.h"
#include "CacheFixtures.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "OpusStreamPlugin.h"
#include "Settings.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
const std::string kTranscode = "/audio/:/transcode/universal/start?session=1";

// opusfile's decode of a file from a sample on, in BASS's channel order.
// (A decoder that seeks gives slightly other samples than one that decoded
// up to there, so the reference seeks the same way.)
std::vector<float> referenceDecode(const std::string& bytes, int* channels = nullptr, int64_t fromSample = 0)
{
    int error = 0;
    OggOpusFile* file =
        op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error);
    EXPECT_NE(file, nullptr) << error;
    if (!file) return {};
    const int chans = op_channel_count(file, -1);
    if (channels) *channels = chans;
    if (fromSample != 0)
    {
        EXPECT_EQ(op_pcm_seek(file, fromSample), 0);
    }
    std::vector<float> out;
    std::vector<float> block(static_cast<size_t>(chans) * OpusStream::kMaxFrameSamples);
    for (;;)
    {
        const int n = op_read_float(file, block.data(), static_cast<int>(block.size()), nullptr);
        if (n == OP_HOLE) continue;
        if (n <= 0) break;
        OpusStream::RemapOpusToBassLayout(block.data(), static_cast<unsigned>(n), chans);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<size_t>(n) * chans);
    }
    op_free(file);
    return out;
}

// The same samples, as far as adding and taking away the constant input
// leaves them.
::testing::AssertionResult sameThroughTheMix(const std::vector<float>& got, const std::vector<float>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " floats, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (std::fabs(got[i] - want[i]) > 1e-6f)
            return ::testing::AssertionFailure() << "float " << i << ": got " << got[i] << ", expected " << want[i];
    return ::testing::AssertionSuccess();
}

// The transcode beside a constant input in a non-stop mix, pulled block by
// block as the mixing thread does: what the decoder gave is the mix less
// the constant.
class MixBeside
{
public:
    static constexpr float kOther = 0.25f;

    explicit MixBeside(HSTREAM decoder)
        : mixer(BASS_Mixer_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP)),
          other(BASS_StreamCreate(
              48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
              [](HSTREAM, void* buffer, DWORD length, void*) -> DWORD {
                  std::fill_n(static_cast<float*>(buffer), length / sizeof(float), kOther);
                  return length;
              },
              nullptr))
    {
        EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer.get(), other.get(), BASS_MIXER_NORAMPIN));
        EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer.get(), decoder, BASS_MIXER_NORAMPIN));
        EXPECT_NE(BASS_Mixer_ChannelSetSync(
                      decoder, BASS_SYNC_STALL | BASS_SYNC_MIXTIME, 0,
                      [](HSYNC, DWORD, DWORD data, void* user) {
                          auto* self = static_cast<MixBeside*>(user);
                          ++(data == 0 ? self->stalled : self->resumed);
                      },
                      this),
                  0u);
    }

    // Pulls until the decoder gave wanted floats (or a minute went by);
    // between pulls, onPull may act on the pulling thread.
    void pullUntil(size_t wanted, const std::function<void(size_t pull)>& onPull = nullptr)
    {
        std::vector<float> block(4096);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (size_t pull = 0; decoded.size() < wanted && std::chrono::steady_clock::now() < deadline; ++pull)
        {
            if (onPull) onPull(pull);
            const auto start = std::chrono::steady_clock::now();
            const DWORD got = BASS_ChannelGetData(mixer.get(), block.data(), block.size() * sizeof(float));
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            ASSERT_EQ(got, block.size() * sizeof(float)) << "the mix must go on";
            bool any = false;
            for (size_t i = 0; i < block.size(); i += 2)
            {
                if (block[i] == kOther && block[i + 1] == kOther) continue; // the decoder gave nothing here
                decoded.push_back(block[i] - kOther);
                decoded.push_back(block[i + 1] - kOther);
                any = true;
            }
            if (!any)
            {
                ++otherOnlyBlocks;
                std::this_thread::sleep_for(2ms);
            }
        }
    }

    BassStreamHandle mixer;
    BassStreamHandle other;
    std::vector<float> decoded;
    size_t otherOnlyBlocks = 0;
    std::chrono::steady_clock::duration slowest{};
    std::atomic<int> stalled{0};
    std::atomic<int> resumed{0};
};

class OpusStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
        transcodeBytes = httpGet(server.url(0) + kTranscode);
        ASSERT_FALSE(transcodeBytes.empty());
        reference = referenceDecode(transcodeBytes);
        server.reset();
    }

    std::shared_ptr<CachingFileReader> reader(unsigned key, const std::string& endpoint)
    {
        auto part = std::make_shared<MediaPart>(endpoint, 128, "ogg", "opus", 48000, 2, true);
        return std::make_shared<CachingFileReader>(
            nullptr, cacheKey(key), part,
            std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)},
            0);
    }

    ScopedHome home;
    TempDir dir;
    FakeMediaServer server;
    std::string transcodeBytes;
    std::vector<float> reference;
};
} // namespace

TEST_F(OpusStreamTest, DecodesTheChunkedTranscodeExactly)
{
    auto source = reader(1, kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    EXPECT_TRUE(decoder.transcoding());
    EXPECT_EQ(decoder.codec(), "opus");
    EXPECT_EQ(decoder.container(), "ogg");
    EXPECT_EQ(decoder.duration(), 2.0);
    {
        // The state poll asks it often: the transcode's own rate, no failing call.
        LogCapture log;
        EXPECT_EQ(decoder.bitrate(), 128);
        EXPECT_TRUE(log.matching("BASS: Error").empty());
    }
    EXPECT_EQ(firstDifference(pullAll(channel), reference), "");
    EXPECT_NEAR(decoder.position(), 2.0, 1e-6);
    decoder.close();
    BASS_StreamFree(channel);
}

TEST_F(OpusStreamTest, ASeekBeforeTheTranscodeIsCompleteRestartsItAtTheTarget)
{
    LogCapture log;
    auto source = reader(2, "/_b/throttle=4000" + kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    float block[960];
    ASSERT_NE(BASS_ChannelGetData(channel, block, sizeof(block)), 0xFFFFFFFFu);
    ASSERT_FALSE(source->isFullyCached());

    EXPECT_TRUE(decoder.seek(1.25));
    EXPECT_TRUE(log.contains("Opus: Restarting transcode to seek to 1.25 seconds."));
    EXPECT_NEAR(decoder.position(), 1.25, 1e-9);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& request : server.requests())
            if (request.query.find("offset=1.25") != std::string::npos) return true;
        return false;
    }));
    // The fake server sends the same transcode whatever the offset: what
    // follows the seek is its start, and the position runs on from the
    // target. The stream stalls until the new transcode has arrived.
    std::vector<float> after = pullAll(channel, 4800 * sizeof(float), 4800 * sizeof(float));
    ASSERT_GE(after.size(), 4800u);
    after.resize(4800);
    EXPECT_EQ(firstDifference(after, std::vector<float>(reference.begin(), reference.begin() + after.size())), "");
    EXPECT_NEAR(decoder.position(), 1.25 + 0.05, 1e-6);
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

TEST_F(OpusStreamTest, ASeekInTheCompleteTranscodeSeeksBySamples)
{
    LogCapture log;
    auto source = reader(3, kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(waitUntil([&] { return source->isFullyCached(); }));
    EXPECT_TRUE(decoder.seek(1.5));
    EXPECT_TRUE(log.contains("Opus: Switching Opus stream over to being seekable."));
    EXPECT_EQ(firstDifference(pullAll(channel), referenceDecode(transcodeBytes, nullptr, 72000)), "");
    EXPECT_NEAR(decoder.position(), 2.0, 1e-6);
    decoder.close();
    BASS_StreamFree(channel);
}

TEST_F(OpusStreamTest, AStartOffsetStartsTheTranscodeThere)
{
    auto source = reader(6, kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(500, 0);
    ASSERT_NE(channel, 0u);
    EXPECT_NEAR(decoder.position(), 0.5, 1e-9);
    bool offsetAsked = false;
    for (const auto& request : server.requests()) offsetAsked |= request.query.find("offset=0.50") != std::string::npos;
    EXPECT_TRUE(offsetAsked);
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

// A starved transcode stalls only its own mixer input: the pull decodes
// what the reader holds and never waits for the network, the constant input
// plays on, and every sample of the transcode still arrives in order.
TEST_F(OpusStreamTest, AStarvedTranscodeStallsOnlyItsMixerInput)
{
    auto source = reader(7, "/_b/throttle=6000" + kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    MixBeside mix(channel);
    ASSERT_NO_FATAL_FAILURE(mix.pullUntil(reference.size()));
    EXPECT_TRUE(sameThroughTheMix(mix.decoded, reference));
    EXPECT_GT(mix.otherOnlyBlocks, 0u);
    EXPECT_GE(mix.stalled.load(), 1);
    EXPECT_GE(mix.resumed.load(), 1);
    // A pull that waited for the server would take seconds at this rate.
    EXPECT_LT(mix.slowest, 1s);
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

// A loop restarts an incomplete transcode from inside the pull: the restart
// (a new request the server answers late) runs off the pulling thread, the
// mix goes on meanwhile, and the transcode then plays from its start.
TEST_F(OpusStreamTest, ARestartFromInsideThePullDoesNotHoldTheMix)
{
    auto source = reader(8, "/_b/stall=1500,throttle=20000" + kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    MixBeside mix(channel);
    ASSERT_NO_FATAL_FAILURE(mix.pullUntil(9600));
    ASSERT_FALSE(source->isFullyCached());
    mix.decoded.clear();
    std::chrono::steady_clock::duration seekTook{};
    ASSERT_NO_FATAL_FAILURE(mix.pullUntil(reference.size(), [&](size_t pull) {
        if (pull != 0) return;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(decoder.seek(0));
        seekTook = std::chrono::steady_clock::now() - start;
    }));
    EXPECT_LT(seekTook, 500ms);
    EXPECT_LT(mix.slowest, 1s);
    EXPECT_GT(mix.otherOnlyBlocks, 0u);
    EXPECT_TRUE(sameThroughTheMix(mix.decoded, reference));
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

TEST_F(OpusStreamTest, BufferedNeverShowsAllOfATranscodeOfUnknownSize)
{
    auto source = reader(4, "/_b/throttle=4000" + kTranscode);
    OpusStream longTrack(source, 200, 128);  // estimated at 3200000 bytes
    OpusStream shortTrack(source, 0.001, 128); // estimated at 16 bytes
    OpusStream noDuration(source, 0, 128);
    source->open(0);
    ASSERT_TRUE(waitUntil([&] { return source->hasLength() && source->cachedLength() > 100; }));
    ASSERT_EQ(source->length(), INDETERMINATE_LENGTH_PLACEHOLDER);
    EXPECT_GT(longTrack.buffered(), 0);
    EXPECT_LT(longTrack.buffered(), 2);
    EXPECT_EQ(shortTrack.buffered(), 99);
    EXPECT_LT(noDuration.buffered(), 1); // the ordinary share of the placeholder length
    source->close();
}

TEST_F(OpusStreamTest, ConcurrencySeeksWhileTheStreamIsPulledDoNotDeadlock)
{
    auto source = reader(5, kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(waitUntil([&] { return source->isFullyCached(); }));
    std::atomic<bool> done{false};
    std::thread puller([&] {
        std::vector<float> block(1920);
        while (!done.load())
            if (BASS_ChannelGetData(channel, block.data(), block.size() * sizeof(float)) == 0xFFFFFFFF)
                std::this_thread::yield();
    });
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(decoder.seek((i % 7) * 0.25));
    done = true;
    puller.join();
    EXPECT_TRUE(decoder.seek(0.5));
    EXPECT_EQ(firstDifference(pullAll(channel), referenceDecode(transcodeBytes, nullptr, 24000)), "");
    decoder.close();
    BASS_StreamFree(channel);
}

// A burst of restarts of an incomplete transcode, each on a pool worker,
// which may take them in any order: the last one asked wins, and the stream
// plays the transcode from its target (an overtaken one that ran after it
// moved the transcode to its own target, and a second of it was lost).
TEST_F(OpusStreamTest, ConcurrencyABurstOfRestartsEndsAtTheLastTarget)
{
    auto source = reader(11, "/_b/throttle=24000" + kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    for (int i = 0; i < 24; ++i) EXPECT_TRUE(decoder.seek(0.25 * (1 + i % 6)));
    EXPECT_TRUE(decoder.seek(0));
    ASSERT_FALSE(source->isFullyCached());
    EXPECT_TRUE(sameThroughTheMix(pullAll(channel), reference));
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

// Restarts of an incomplete transcode, one after the other while another
// thread pulls: each runs on a pool worker, the last one wins, and the
// stream then plays the transcode from its start.
TEST_F(OpusStreamTest, ConcurrencyRestartsWhileTheStreamIsPulled)
{
    auto source = reader(10, "/_b/throttle=24000" + kTranscode);
    OpusStream decoder(source, 2.0, 128);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    std::atomic<bool> done{false};
    std::atomic<size_t> pulled{0};
    std::thread puller([&] {
        std::vector<float> block(1920);
        while (!done.load())
        {
            const DWORD got = BASS_ChannelGetData(channel, block.data(), block.size() * sizeof(float));
            if (got == 0xFFFFFFFF || got == 0)
                std::this_thread::sleep_for(1ms);
            else
                pulled += got;
        }
    });
    for (int i = 0; i < 5; ++i)
    {
        const size_t before = pulled.load();
        EXPECT_TRUE(decoder.seek(0.25 * i));
        if (i % 2 == 1)
        {
            EXPECT_TRUE(waitUntil([&] { return pulled.load() > before; }));
        }
    }
    done = true;
    puller.join();
    ASSERT_FALSE(source->isFullyCached());
    EXPECT_TRUE(decoder.seek(0));
    EXPECT_TRUE(sameThroughTheMix(pullAll(channel), reference));
    source->close();
    decoder.close();
    BASS_StreamFree(channel);
}

// ---- The plug-in ------------------------------------------------------------

class OpusPluginTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        plugin = BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
        ASSERT_NE(plugin, 0u);
    }
    static void TearDownTestSuite() { BASS_PluginFree(plugin); }

    static HPLUGIN plugin;
    TempDir dir;
};

HPLUGIN OpusPluginTest::plugin = 0;

TEST_F(OpusPluginTest, FacesGiveTheFormatAndTheCreator)
{
    const auto* info = static_cast<const BASS_PLUGININFO*>(BASSOpusplugin(BASSPLUGIN_INFO));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, 0x01000000u);
    ASSERT_EQ(info->formatc, 1u);
    EXPECT_EQ(info->formats[0].ctype, 0x11200u);
    EXPECT_STREQ(info->formats[0].exts, "*.opus");
    EXPECT_NE(BASSOpusplugin(BASSPLUGIN_CREATE), nullptr);
    LogCapture log;
    EXPECT_EQ(BASSOpusplugin(7), nullptr);
    EXPECT_TRUE(log.contains("Opus: BASS plugin requested unknown xface 7."));
}

struct PluginCase
{
    const char* name;
    int channels;
    int frameMs;
};

class OpusPluginFiles : public OpusPluginTest, public ::testing::WithParamInterface<PluginCase>
{
};

// BASS opens the file through the plug-in; the whole decode, a seek and the
// length agree with opusfile, for multichannel files of long frames too.
TEST_P(OpusPluginFiles, PlatformFileOpeningDecodesThroughThePlugin)
{
    const PluginCase& c = GetParam();
    const std::string path = dir.file("tone.opus");
    const std::string command = "opusenc --quiet --raw --raw-rate 48000 --raw-chan " + std::to_string(c.channels) +
                                " --framesize " + std::to_string(c.frameMs) + " " +
                                shellQuote(dir.file("tone.raw")) + " " + shellQuote(path);
    writeFile(dir.file("tone.raw"), [&] {
        const auto samples = noiseSignal(48000 * 2 + 123, c.channels, 3);
        return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    }());
    ASSERT_EQ(runCommand(command).exitCode, 0);
    int channels = 0;
    const std::vector<float> want = referenceDecode(readFile(path), &channels);
    ASSERT_EQ(channels, c.channels);
    ASSERT_EQ(want.size(), (48000u * 2 + 123) * c.channels);

    LogCapture log;
    BassStreamHandle stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(log.contains("Opus: Creating a new stream for file"));
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream.get(), &info));
    EXPECT_EQ(info.ctype, 0x11200u);
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_EQ(info.chans, static_cast<DWORD>(c.channels));
    EXPECT_EQ(BASS_ChannelGetLength(stream.get(), BASS_POS_BYTE), want.size() * sizeof(float));
    EXPECT_EQ(firstDifference(pullAll(stream.get()), want), "");

    const QWORD target = 48000 * c.channels * sizeof(float); // one second in
    ASSERT_TRUE(BASS_ChannelSetPosition(stream.get(), target, BASS_POS_BYTE));
    EXPECT_EQ(firstDifference(pullAll(stream.get()), referenceDecode(readFile(path), nullptr, 48000)), "");
    EXPECT_FALSE(BASS_ChannelSetPosition(stream.get(), want.size() * sizeof(float), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), static_cast<DWORD>(BASS_ERROR_POSITION));
}

INSTANTIATE_TEST_SUITE_P(Files, OpusPluginFiles,
                         ::testing::Values(PluginCase{"Stereo", 2, 20}, PluginCase{"Mono", 1, 20},
                                           PluginCase{"SixChannelsLongFrames", 6, 60},
                                           PluginCase{"EightChannels", 8, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpusPluginTest, ACachedOpusFilePlaysThroughBassStreamAsOpus)
{
    const std::string path = dir.file("track.opus");
    ASSERT_TRUE(writeOpusFile(path, noiseSignal(48000, 2, 4), 2));
    auto part = std::make_shared<MediaPart>("file://" + path, 128, "ogg", "opus", 48000, 2);
    auto reader = std::make_shared<CachingFileReader>(nullptr, cacheKey(9), part,
                                                      std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
    BassStream decoder(reader, 1.0);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(decoder.codec(), "opus");
    EXPECT_EQ(decoder.container(), "ogg");
    EXPECT_GT(decoder.bitrate(), 0);
    EXPECT_NEAR(decoder.duration(), 1.0, 1e-9);
    decoder.close();
    BASS_StreamFree(channel);
}

TEST_F(OpusPluginTest, AFileThatIsNoOpusIsLeftToTheOtherDecoders)
{
    const std::string path = dir.file("tone.wav");
    ASSERT_TRUE(writeAudioFile(path, noiseSignal(4410, 2, 2), 44100, 2));
    LogCapture log;
    BassStreamHandle stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(log.contains("Opus: Failed to initialize the stream"));
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream.get(), &info));
    EXPECT_NE(info.ctype, 0x11200u);
}

// The Ogg page checksum (polynomial 0x04c11db7, not reflected, over the
// page with its checksum field zeroed).
uint32_t oggChecksum(const std::string& page)
{
    uint32_t crc = 0;
    for (unsigned char byte : page)
    {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The file with the output gain of its OpusHead (Q7.8 dB) set to gain and
// the first page's checksum made right again.
std::string withHeaderGain(std::string bytes, int gain)
{
    EXPECT_EQ(bytes.compare(0, 4, "OggS"), 0);
    const size_t segments = static_cast<unsigned char>(bytes[26]);
    size_t pageLength = 27 + segments;
    for (size_t i = 0; i < segments; ++i) pageLength += static_cast<unsigned char>(bytes[27 + i]);
    const size_t head = 27 + segments;
    EXPECT_EQ(bytes.compare(head, 8, "OpusHead"), 0);
    bytes[head + 16] = static_cast<char>(gain & 0xFF);
    bytes[head + 17] = static_cast<char>((gain >> 8) & 0xFF);
    for (size_t i = 22; i < 26; ++i) bytes[i] = 0;
    const uint32_t crc = oggChecksum(bytes.substr(0, pageLength));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return bytes;
}

struct GainCase
{
    const char* name;
    int headerGain; // Q7.8 dB
    int heardGain;  // what the decoder applies
    bool throughPlugin;
};

class OpusHeaderGain : public OpusPluginTest, public ::testing::WithParamInterface<GainCase>
{
};

// A header gain as real files carry it is applied as it stands; a hostile
// one is cut to the cap, so the volume and the limiter after the decoder
// keep the level in hand. Both ways of decoding agree.
TEST_P(OpusHeaderGain, IsAppliedUpToTheCap)
{
    const GainCase& c = GetParam();
    const std::string plain = dir.file("plain.opus");
    ASSERT_TRUE(writeOpusFile(plain, noiseSignal(48000, 2, 6), 2));
    const std::string path = dir.file("gain.opus");
    writeFile(path, withHeaderGain(readFile(plain), c.headerGain));
    const std::vector<float> want = referenceDecode(withHeaderGain(readFile(plain), c.heardGain));
    ASSERT_FALSE(want.empty());

    LogCapture log;
    std::vector<float> got;
    if (c.throughPlugin)
    {
        BassStreamHandle stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
        ASSERT_TRUE(stream);
        got = pullAll(stream.get());
    }
    else
    {
        auto part = std::make_shared<MediaPart>("file://" + path, 128, "ogg", "opus", 48000, 2);
        auto reader = std::make_shared<CachingFileReader>(nullptr, cacheKey(11), part,
                                                          std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
        OpusStream decoder(reader, 1.0, 128);
        const HSTREAM channel = decoder.open(0, 0);
        ASSERT_NE(channel, 0u);
        got = pullAll(channel);
        reader->close();
        decoder.close();
        BASS_StreamFree(channel);
    }
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(firstDifference(got, want), "");
    EXPECT_EQ(log.contains("Opus: Header gain of"), c.headerGain != c.heardGain);
}

INSTANTIATE_TEST_SUITE_P(
    Gains, OpusHeaderGain,
    ::testing::Values(GainCase{"RealGainThroughPlugin", 6 * 256, 6 * 256, true},
                      GainCase{"RealGainThroughDecoder", -9 * 256, -9 * 256, false},
                      GainCase{"HostileGainThroughPlugin", 32767, OpusStream::kMaxHeaderGain, true},
                      GainCase{"HostileGainThroughDecoder", 32767, OpusStream::kMaxHeaderGain, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RemapCase
{
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
};

class OpusRemap : public ::testing::TestWithParam<RemapCase>
{
};

TEST_P(OpusRemap, FramesComeOutInBassOrder)
{
    std::vector<float> samples = GetParam().in;
    const int channels = static_cast<int>(GetParam().out.size() / 2);
    OpusStream::RemapOpusToBassLayout(samples.data(), 2, channels);
    EXPECT_EQ(samples, GetParam().out);
}

// Two frames each; Opus order L, C, R, rear L, rear R, LFE for six channels.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OpusRemap,
    ::testing::Values(RemapCase{"Mono", {1, 2}, {1, 2}}, RemapCase{"Stereo", {1, 2, 3, 4}, {1, 2, 3, 4}},
                      RemapCase{"Three", {1, 2, 3, 4, 5, 6}, {1, 3, 2, 4, 6, 5}},
                      RemapCase{"Six", {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, {1, 3, 2, 6, 4, 5, 11, 13, 12, 16, 14, 15}},
                      RemapCase{"Eight",
                                {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18},
                                {1, 3, 2, 8, 6, 7, 4, 5, 11, 13, 12, 18, 16, 17, 14, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's side of BASS and the decoder over the caching reader: the
// error line and the handle owners, the file context registry and its file
// procedures, and BassStream decoding real files by path, from a complete
// cache entry and through the file procedures over the fake media server,
// compared sample for sample with what was encoded.
#include <gtest/gtest.h>

#include <bassmix.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "AudioFixtures.h"
#include "BassFileContext.h"
#include "BassHandles.h"
#include "BassStream.h"
#include "CacheFixtures.h"
#include "CachingFileReader.h"
#include "DiskCacheManager.h"
#include "LogCapture.h"
#include "MediaItem.h"
#include "NetworkConnection.h"
#include "ReaderFixtures.h"
#include "Settings.h"
#include "TestServers.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
constexpr int kRate = 44100;
constexpr int kChannels = 2;
// 3 * 44100 = 132300 frames, exactly three seconds, which is why the whole-file checks expect a
// duration of 3.0. The offset and seek cases below are frame numbers within this length.
constexpr size_t kFrames = 3 * kRate;
constexpr DWORD kFailed = 0xFFFFFFFF;

std::shared_ptr<CachingFileReader> localReader(const std::string& path)
{
    auto part = std::make_shared<MediaPart>("file://" + path, 1411, "flac", "flac", kRate, kChannels);
    return std::make_shared<CachingFileReader>(nullptr, cacheKey(999), part,
                                               std::vector<std::shared_ptr<NetworkConnection>>{}, 0);
}

// The user pointer must be a std::atomic<int> that outlives the sync, because BASS hands it back
// untyped.
void CALLBACK CountSync(HSYNC, DWORD, DWORD, void* user)
{
    ++*static_cast<std::atomic<int>*>(user);
}
} // namespace

// ---- The error line and the owners ----------------------------------------

TEST(BassHandles, AFailedCallIsLoggedWithItsTextAndTheThreadsErrorCode)
{
    LogCapture log;
    BASS_CHANNELINFO info{};
    // The handle belongs to no channel, so BASS sets BASS_ERROR_HANDLE for this thread. The second
    // argument is plain text that has to appear unchanged between the brackets of the log line.
    EXPECT_FALSE(CheckBass(BASS_ChannelGetInfo(0x7fff0001, &info), "BASS_ChannelGetInfo(stream, &info)"));
    EXPECT_TRUE(log.contains("BASS: Error [BASS_ChannelGetInfo(stream, &info)] - " + std::to_string(BASS_ERROR_HANDLE)));
    log.clear();
    EXPECT_TRUE(CheckBass(TRUE, "BASS_Succeeds()"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(BassHandles, OwnersFreeTheirStreamAndRemoveTheirSync)
{
    // BASS counts the handles of the whole process, so the test compares with the count at its
    // start and not with a fixed number.
    const DWORD before = BASS_GetConfig(BASS_CONFIG_HANDLES);
    std::atomic<int> ended{0};
    {
        // The stream procedure ends the stream on its first call without giving a byte, so a
        // single pull is enough to reach the end and would set off an end sync that was still in
        // place.
        BassStreamHandle stream(BASS_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
                                                  [](HSTREAM, void*, DWORD, void*) -> DWORD { return BASS_STREAMPROC_END; },
                                                  nullptr));
        ASSERT_TRUE(stream);
        EXPECT_GT(BASS_GetConfig(BASS_CONFIG_HANDLES), before);
        {
            // A mixtime sync is called from within the decoding call itself. If the owner failed
            // to remove it, the count would already be up when the pull below returns, so no
            // waiting is needed before the count is checked.
            BassSyncHandle sync = BassSyncHandle::Set(stream.get(), BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, CountSync,
                                                      &ended, "BASS_ChannelSetSync(stream, BASS_SYNC_END, ...)");
            ASSERT_TRUE(sync);
            // After the move only the new owner removes the sync, at the end of this block; the
            // emptied one must have nothing left to remove.
            BassSyncHandle moved = std::move(sync);
            EXPECT_FALSE(sync);
        }
        float sample[2];
        EXPECT_EQ(BASS_ChannelGetData(stream.get(), sample, sizeof(sample)), kFailed); // ended, sync gone
        BassStreamHandle other = std::move(stream);
        EXPECT_FALSE(stream);
    }
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), before);
}

// ---- The file context registry ---------------------------------------------

TEST(BassFileContextTest, RegistryCountsLiveContextsAndIgnoresUnknownPointers)
{
    LogCapture log;
    // The registry works without a reader. The number in the log line is the count after the
    // change, so "(1 live)" here holds only if no earlier test in the process left a context
    // registered.
    auto first = BassFileContext::Create(nullptr);
    auto second = BassFileContext::Create(nullptr);
    EXPECT_TRUE(log.contains("BASS: Created file context (1 live)."));
    EXPECT_TRUE(log.contains("BASS: Created file context (2 live)."));
    EXPECT_EQ(BassFileContext::Find(first.get()), first);

    log.clear();
    BassFileContext::Destroy(first.get());
    // The shared_ptr still keeps the object alive, so its address cannot have been given to
    // another context. The second call, and the one with the address of an int, find nothing
    // registered and log nothing, which leaves one matching line in all.
    BassFileContext::Destroy(first.get());
    int dummy = 0;
    BassFileContext::Destroy(reinterpret_cast<BassFileContext*>(&dummy));
    EXPECT_EQ(log.matching("BASS: Destroyed file context").size(), 1u);
    EXPECT_TRUE(log.contains("BASS: Destroyed file context (1 live)."));
    // Being registered and being alive are separate things: the object still exists through the
    // test's reference, yet it can no longer be found by its address.
    EXPECT_EQ(BassFileContext::Find(first.get()), nullptr);
    // Leaves the registry empty, as later tests expect their own context to be logged as the first
    // live one.
    BassFileContext::Destroy(second.get());
}

TEST(BassFileContextTest, ProceduresOfAGoneContextReturnNeutralValuesAndLogNothing)
{
    TempDir dir;
    writeFile(dir.file("bytes"), patternBytes(0, 1000));
    auto reader = localReader(dir.file("bytes"));
    reader->open(0);
    auto context = BassFileContext::Create(reader);
    // BASS passes its file procedures only a raw user pointer, so the context's address is what
    // each procedure has to be found by.
    void* user = context.get();

    char buffer[100];
    EXPECT_EQ(BassCachingNetworkLen(user), 1000u);
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), sizeof(buffer));
    EXPECT_TRUE(BassCachingNetworkSeek(10, user));

    LogCapture log;
    BassCachingNetworkFileClose(user);
    // Closing logs the destruction of the context. That line is cleared so that the final check
    // covers only the three calls made after the context is gone.
    log.clear();
    EXPECT_EQ(BassCachingNetworkLen(user), 0u);
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), kFailed);
    EXPECT_FALSE(BassCachingNetworkSeek(10, user));
    EXPECT_TRUE(log.lines().empty());

    // The decoder's own reference keeps it; closing lets the reader go.
    EXPECT_FALSE(context->closed());
    context->close();
    EXPECT_TRUE(context->closed());
    EXPECT_EQ(context->reader(), nullptr);
    // The context has let go of its reader, but the test's own reference shows that closing also
    // aborted it, which is what ends a read still waiting for data.
    EXPECT_TRUE(reader->isAborted());
}

TEST(BassFileContextTest, ConcurrencyClosingWakesAProcedureBlockedInTheReader)
{
    FakeMediaServer server;
    ASSERT_TRUE(server.ok());
    ScopedHome home;
    DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    auto part = std::make_shared<MediaPart>("/_b/stallbody=20000/bytes/100000", 320, "flac", "flac");
    auto reader = std::make_shared<CachingFileReader>(
        nullptr, cacheKey(5), part,
        std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)}, 0);
    reader->open(0);
    auto context = BassFileContext::Create(reader);
    void* user = context.get();
    // Starts at 0, so the kFailed checked at the end can only have come from the procedure's
    // return value.
    std::atomic<DWORD> result{0};
    std::thread procedure([&] {
        char buffer[1000];
        result = BassCachingNetworkRead(buffer, sizeof(buffer), user);
    });
    // Unregistered and last reference dropped while the procedure blocks: its
    // own references keep context and reader alive, and the close wakes it.
    BassFileContext::Destroy(context.get());
    context.reset();
    reader->close();
    // The result is read only after the join. It is kFailed in either order of events: a procedure
    // that had the context is woken by the close, and one that starts after the context was
    // unregistered no longer finds it.
    procedure.join();
    EXPECT_EQ(result.load(), kFailed);
}

// ---- Decoding ---------------------------------------------------------------

class BassStreamTest : public ::testing::Test
{
protected:
    // The file is encoded once for each suite. The parameterised fixtures derived from this one
    // are suites of their own, so this runs again for each of them and sets the same static
    // pointers anew after the previous teardown deleted what they held. FLAC is lossless, so the
    // decoded samples can be compared exactly.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        samples = new std::vector<int16_t>(noiseSignal(kFrames, kChannels, 7));
        ASSERT_TRUE(writeAudioFile(dir->file("noise.flac"), *samples, kRate, kChannels));
        expected = new std::vector<float>(toFloat(*samples));
    }
    static void TearDownTestSuite()
    {
        delete expected;
        delete samples;
        delete dir;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        DiskCacheManager::Get()->setSettings(std::make_shared<Settings>());
    }

    // The key chooses the cache entry: two readers made with the same key in one test share it,
    // which is how a test reads back what an earlier reader downloaded. Tests that need a fresh
    // download use a key of their own.
    std::shared_ptr<CachingFileReader> networkReader(unsigned key, const std::string& endpoint)
    {
        auto part = std::make_shared<MediaPart>(endpoint, 1411, "flac", "flac", kRate, kChannels, true);
        return std::make_shared<CachingFileReader>(
            nullptr, cacheKey(key), part,
            std::vector<std::shared_ptr<NetworkConnection>>{std::make_shared<NetworkConnection>(server.url(0), true, false)},
            0);
    }

    // Opens a decoder, checks it decodes the whole file exactly, closes it.
    void expectWholeFile(const std::shared_ptr<CachingFileReader>& reader)
    {
        BassStream decoder(reader, 0);
        const HSTREAM channel = decoder.open(0, 0);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // later checks still run.
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(decoder.getStream(), channel);
        EXPECT_EQ(decoder.codec(), "flac");
        EXPECT_EQ(decoder.container(), "flac");
        EXPECT_NEAR(decoder.duration(), 3.0, 1e-9);
        const std::vector<float> got = pullAll(channel);
        EXPECT_EQ(firstDifference(got, *expected), "");
        EXPECT_NEAR(decoder.position(), 3.0, 1e-9);
        // Closing resets everything the decoder reports, including its handle. The channel saved
        // above is therefore what the test still has to free the BASS stream with.
        decoder.close();
        EXPECT_EQ(decoder.getStream(), 0u);
        EXPECT_EQ(decoder.position(), 0);
        EXPECT_EQ(decoder.bitrate(), 0);
        EXPECT_EQ(decoder.codec(), "");
        BASS_StreamFree(channel);
        reader->close();
    }

    static TempDir* dir;
    static std::vector<int16_t>* samples;
    static std::vector<float>* expected;
    ScopedHome home;
    // Reads the static directory while the fixture is being constructed, which works because gtest
    // runs SetUpTestSuite before it constructs the first fixture of the suite.
    FakeMediaServer server{dir->path()};
};

TempDir* BassStreamTest::dir = nullptr;
std::vector<int16_t>* BassStreamTest::samples = nullptr;
std::vector<float>* BassStreamTest::expected = nullptr;

TEST_F(BassStreamTest, LocalFileOpensByPath)
{
    LogCapture log;
    auto reader = localReader(dir->file("noise.flac"));
    expectWholeFile(reader);
    EXPECT_TRUE(log.contains("Cache: Media was fully cached, just reading from disk."));
    // A file on disk is opened by its path, so no context and no file procedures are involved.
    EXPECT_TRUE(log.matching("BASS: Created file context").empty());
}

TEST_F(BassStreamTest, ThroughTheFileProceduresThenFromTheCompleteEntry)
{
    LogCapture log;
    auto reader = networkReader(1, "/noise.flac");
    EXPECT_EQ(BassStream(reader, 0).buffered(), 0); // length not known yet
    expectWholeFile(reader);
    EXPECT_TRUE(log.contains("BASS: Created file context (1 live)."));
    EXPECT_TRUE(log.contains("BASS: Destroyed file context (0 live)."));
    EXPECT_FALSE(log.contains("Cache: Media was fully cached"));

    // The entry is complete once the server has confirmed its length (a
    // range from its end): by the first reader if it lived long enough after
    // the body, else by the next one, as it opens.
    auto cached = networkReader(1, "/noise.flac");
    cached->open(0);
    ASSERT_TRUE(waitUntil([&] { return cached->isFullyCached(); }));
    EXPECT_EQ(BassStream(cached, 0).buffered(), 100);
    // Empties the list of requests, so the check at the end shows that the second decode never
    // went to the server.
    server.reset();
    log.clear();
    expectWholeFile(cached);
    EXPECT_TRUE(log.contains("Cache: Media was fully cached, just reading from disk."));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BassStreamTest, AServerThatDropsMidTrackLeavesNoHole)
{
    auto reader = networkReader(2, "/_b/drop=150000/noise.flac");
    expectWholeFile(reader);
    int gets = 0;
    // Adds one for each GET. With a single GET the connection would never have been dropped, and
    // the exact decode would say nothing about recovery.
    for (const auto& request : server.requests()) gets += request.method == "GET";
    EXPECT_GE(gets, 2); // the reader recovered at least once
}

TEST_F(BassStreamTest, FileThatIsNoAudioFailsToOpenAndStillLogsTheDiskRead)
{
    writeFile(dir->file("text.flac"), "not audio at all");
    LogCapture log;
    BassStream decoder(localReader(dir->file("text.flac")), 0);
    EXPECT_EQ(decoder.open(0, 0), 0u);
    // The bracketed text is the source expression of the call in the decoder, so renaming a
    // variable there changes the line expected here.
    EXPECT_TRUE(log.contains("BASS: Error [ret = BASS_StreamCreateFile(FALSE, m_reader->path().c_str(), 0, 0, (DWORD)flags)]"));
    EXPECT_TRUE(log.contains("Cache: Media was fully cached, just reading from disk."));
}

struct OffsetCase
{
    const char* name;
    int startMs;
    // Milliseconds from the start of the file, not a length; 0 means play to the end.
    int endMs;
    size_t firstFrame;
    size_t frames;
};

class BassStreamOffsets : public BassStreamTest, public ::testing::WithParamInterface<OffsetCase>
{
};

TEST_P(BassStreamOffsets, OpenStartsAndEndsAtTheItemsOffsets)
{
    const OffsetCase& c = GetParam();
    BassStream decoder(localReader(dir->file("noise.flac")), 0);
    const HSTREAM channel = decoder.open(c.startMs, c.endMs);
    ASSERT_NE(channel, 0u);
    const std::vector<float> got = pullAll(channel);
    // Turns frames into indexes of interleaved samples. For the case with both offsets, 500 ms is
    // frame 22050 and 2000 ms is frame 88200, so the wanted samples run from index 44100 up to
    // 176400.
    const std::vector<float> want(expected->begin() + c.firstFrame * kChannels,
                                  expected->begin() + (c.firstFrame + c.frames) * kChannels);
    EXPECT_EQ(firstDifference(got, want), "");
    decoder.close();
    BASS_StreamFree(channel);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, BassStreamOffsets,
    ::testing::Values(OffsetCase{"None", 0, 0, 0, kFrames}, OffsetCase{"Start", 500, 0, 22050, kFrames - 22050},
                      OffsetCase{"End", 0, 2000, 0, 88200}, OffsetCase{"StartAndEnd", 500, 2000, 22050, 88200 - 22050},
                      OffsetCase{"NegativeStartIsTheStart", -300, 0, 0, kFrames}),
    [](const auto& info) { return std::string(info.param.name); });

struct SeekCase
{
    const char* name;
    double seconds;
    size_t frame; // where the decoder goes on
};

class BassStreamSeeks : public BassStreamTest, public ::testing::WithParamInterface<SeekCase>
{
};

TEST_P(BassStreamSeeks, SeekGoesByProportionAndStaysWithinTheTrack)
{
    const SeekCase& c = GetParam();
    BassStream decoder(localReader(dir->file("noise.flac")), 0);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);
    LogCapture log;
    EXPECT_TRUE(decoder.seek(c.seconds));
    EXPECT_TRUE(log.matching("BASS: Error").empty());
    const std::vector<float> got = pullAll(channel);
    // The place is worked out from what was left to decode. After a seek to 1.5 s, 132300 samples
    // remain, or 66150 frames, and 132300 - 66150 gives frame 66150.
    const size_t frame = kFrames - got.size() / kChannels;
    // The larger value comes first because size_t cannot go below zero. One frame of tolerance
    // also covers a seek past the end that leaves nothing: that counts as frame 132300 against the
    // expected 132299.
    EXPECT_LE(frame > c.frame ? frame - c.frame : c.frame - frame, 1u) << "went on at frame " << frame;
    if (!got.empty() && frame < kFrames)
    {
        EXPECT_EQ(got.front(), (*expected)[frame * kChannels]);
    }
    decoder.close();
    BASS_StreamFree(channel);
}

INSTANTIATE_TEST_SUITE_P(Seeks, BassStreamSeeks,
                         ::testing::Values(SeekCase{"Start", 0, 0}, SeekCase{"Middle", 1.5, 66150},
                                           SeekCase{"BeforeTheStart", -4.6, 0},
                                           SeekCase{"PastTheEnd", 10, kFrames - 1},
                                           SeekCase{"NotANumber", std::nan(""), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BassStreamTest, SeekOfAClosedDecoderLogsAndStillSucceeds)
{
    LogCapture log;
    BassStream decoder(localReader(dir->file("noise.flac")), 0);
    EXPECT_EQ(decoder.duration(), 0);
    // A failed seek is reported only in the log; the return value is true even with no stream
    // open, so callers cannot use it to detect the failure.
    EXPECT_TRUE(decoder.seek(1.0));
    EXPECT_TRUE(log.contains("BASS: Error [BASS_ChannelSetPosition(m_stream, byteOffset, BASS_POS_BYTE | BASS_POS_INEXACT)]"));
}

// The decoder's mixer input stalls while its server stalls; the other input
// and the mix go on, and the decoder resumes where it stopped.
TEST_F(BassStreamTest, ADecoderWhoseServerStallsStallsOnlyItsMixerInput)
{
    auto reader = networkReader(3, "/_b/throttle=150000/noise.flac");
    BassStream decoder(reader, 0);
    const HSTREAM channel = decoder.open(0, 0);
    ASSERT_NE(channel, 0u);

    BassStreamHandle mixer(BASS_Mixer_StreamCreate(kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP));
    ASSERT_TRUE(mixer);
    // A quarter is exact in binary, and the decoder's 16-bit samples are multiples of 1/32768.
    // Their sum fits a float without rounding, so subtracting it again gives back the exact
    // sample.
    static constexpr float kOther = 0.25f; // the other input: a constant on every sample
    BassStreamHandle other(BASS_StreamCreate(
        kRate, kChannels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
        [](HSTREAM, void* buffer, DWORD length, void*) -> DWORD {
            std::fill_n(static_cast<float*>(buffer), length / sizeof(float), kOther);
            return length;
        },
        nullptr));
    // Without the no-ramp flag the mixer would fade the inputs in, and the first samples would not
    // match.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer.get(), other.get(), BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer.get(), channel, BASS_MIXER_NORAMPIN));
    std::atomic<int> stalled{0}, resumed{0};
    struct Counts
    {
        std::atomic<int>* stalled;
        std::atomic<int>* resumed;
    } counts{&stalled, &resumed};
    // BASS passes 0 as data when the channel stalls and 1 when it resumes. The callback captures
    // nothing, so both counters reach it through the user pointer.
    ASSERT_NE(BASS_Mixer_ChannelSetSync(
                  channel, BASS_SYNC_STALL | BASS_SYNC_MIXTIME, 0,
                  [](HSYNC, DWORD, DWORD data, void* user) {
                      auto* c = static_cast<Counts*>(user);
                      ++*(data == 0 ? c->stalled : c->resumed);
                  },
                  &counts),
              0u);

    // Pull the mix; what the decoder gave is the mix minus the other input.
    std::vector<float> decoded;
    std::vector<float> block(4096);
    size_t otherOnlyBlocks = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The deadline ends the loop if the decoder never resumes; the comparison below then fails on
    // the missing samples instead of the test hanging.
    while (decoded.size() < expected->size() && std::chrono::steady_clock::now() < deadline)
    {
        const DWORD got = BASS_ChannelGetData(mixer.get(), block.data(), block.size() * sizeof(float));
        ASSERT_EQ(got, block.size() * sizeof(float)) << "the mix must go on";
        bool any = false;
        for (size_t i = 0; i < block.size(); i += kChannels)
        {
            // A frame the decoder gave as zero on both channels would look the same as a stall and
            // be left out, so the signal must not contain one. Noise serves for that.
            if (block[i] == kOther && block[i + 1] == kOther) continue; // the decoder gave nothing here
            decoded.push_back(block[i] - kOther);
            decoded.push_back(block[i + 1] - kOther);
            any = true;
        }
        if (!any)
        {
            ++otherOnlyBlocks;
            // Gives the slowed download time to deliver instead of spinning through blocks that
            // hold only the other input.
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_EQ(firstDifference(decoded, *expected), "");
    EXPECT_GT(otherOnlyBlocks, 0u);
    EXPECT_GE(stalled.load(), 1);
    EXPECT_GE(resumed.load(), 1);
    decoder.close();
    BASS_StreamFree(channel);
}

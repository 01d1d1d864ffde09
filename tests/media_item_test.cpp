// Media records: part selection and URLs, media uuid, ramp reading and the
// crossfade overlap.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "MediaItem.h"
#include "MediaService.h"
#include "NetworkConnection.h"
#include "Settings.h"
#include "Utils.h"

namespace
{
using Parts = std::vector<std::shared_ptr<MediaPart>>;

// The sample rate is fixed at 0, and channels stay 0 unless a test depends on them.
std::shared_ptr<MediaPart> part(const std::string& endpoint, int bitrate, const std::string& container,
                                const std::string& codec, int channels = 0)
{
    return std::make_shared<MediaPart>(endpoint, bitrate, container, codec, 0, channels);
}

// The third argument, the version, is not empty. That is what makes this a server, since an empty
// one marks a provider.
std::shared_ptr<MediaSource> serverSource(std::vector<std::shared_ptr<NetworkConnection>> connections = {})
{
    return std::make_shared<MediaSource>("server://abc123/com.vantic.library", "tok", "1.2", connections);
}

std::shared_ptr<MediaSource> providerSource()
{
    return std::make_shared<MediaSource>("provider://tidal.example/music", "ptok", "", std::vector<std::shared_ptr<NetworkConnection>>{});
}

// The expected URLs are built from these values: "42" goes into the session as cid-42, and the key
// becomes the path. The last three numbers are the start, end and display offsets, here without
// any effect.
std::shared_ptr<MediaItem> item(std::shared_ptr<MediaSource> source, Parts parts)
{
    return std::make_shared<MediaItem>(source, parts, "42", "/library/metadata/7", "7", 0, -1, 0);
}

class SelectPart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings = std::make_shared<Settings>();
        auto& info = *settings->playerInfo;
        info.clientIdentifier("cid");
        info.platform("Linux");
        info.platformVersion("6.1");
        info.product("Vantic Test");
        info.version("2.1");
        info.device("pc");
        info.deviceName(""); // an empty value still goes out
    }

    std::shared_ptr<Settings> settings;
    // The expected identity is split in two because a transcode URL puts the client profile
    // between the identifier and the device, so only the tail can be shared by both kinds of URL.
    const std::string identity = "X-Orvo-Client-Identifier=cid&X-Orvo-Device=pc&X-Orvo-Device-Name=";
    // Dots are encoded as well, so "6.1" becomes 6%2E1, and a space becomes %20 rather than a plus
    // sign.
    const std::string identityTail = "X-Orvo-Platform=Linux&X-Orvo-Platform-Version=6%2E1&X-Orvo-Product=Vantic%20Test";
};
} // namespace

TEST_F(SelectPart, StoredFileOfServerCarriesIdentityDownloadAndTokenInOrder)
{
    // Starts with the opposite of the expected result, so the check fails if selectPart leaves the
    // flag untouched.
    bool transcoding = true;
    auto chosen = item(serverSource(), {part("/library/parts/1/file.flac", 900, "flac", "flac", 2)})
                      ->selectPart(settings, 0, true, transcoding);
    EXPECT_FALSE(transcoding);
    // The parameters are sorted with "download" ahead of the X-Orvo names. Plain byte order would
    // put the capital X first, so a change of the container or comparison that orders them shows
    // up here.
    EXPECT_EQ(chosen->endpoint, "/library/parts/1/file.flac?download=1&" + identity + "&" + identityTail +
                                    "&X-Orvo-Token=tok&X-Orvo-Version=2%2E1");
    EXPECT_TRUE(chosen->playingImmediately);
    EXPECT_EQ(chosen->bitrate, 900);
    EXPECT_EQ(chosen->channels, 2);
}

TEST_F(SelectPart, TranscodeUrlHasPlainKeysFirstAndEncodesValuesOnly)
{
    // With mixdown off the profile holds the transcode target alone. The next test covers the part
    // that mixdown adds.
    settings->conversionMixdownToStereo = false;
    bool transcoding = false;
    auto chosen = item(serverSource(), {})->selectPart(settings, 0, false, transcoding);
    EXPECT_TRUE(transcoding);
    // The profile is a parameter list inside a parameter, so its own = and & must be encoded or
    // they would split the outer query. The parentheses stay as they are.
    const std::string profile = "add-transcode-target(replace%3Dtrue%26type%3DmusicProfile%26context%3Dstreaming%26"
                                "protocol%3Dhttp%26container%3Dogg%26audioCodec%3Dopus)";
    EXPECT_EQ(chosen->endpoint, "/audio/:/transcode/universal/start?directPlay=0&musicBitrate=128&"
                                "path=%2Flibrary%2Fmetadata%2F7&session=cid-42&X-Orvo-Chunked=1&"
                                "X-Orvo-Client-Identifier=cid&X-Orvo-Client-Profile-Extra=" +
                                    profile + "&X-Orvo-Device=pc&X-Orvo-Device-Name=&" + identityTail +
                                    "&X-Orvo-Session-Identifier=cid-42&X-Orvo-Token=tok&X-Orvo-Version=2%2E1");
    EXPECT_EQ(chosen->container, "ogg");
    EXPECT_EQ(chosen->codec, "opus");
    // Describes the transcoded stream and not a stored part, as the item has none. Opus is decoded
    // at 48 kHz, and two channels are assumed when no part tells the number.
    EXPECT_EQ(chosen->sampleRate, 48000);
    EXPECT_EQ(chosen->channels, 2);
    EXPECT_FALSE(chosen->playingImmediately);
}

TEST_F(SelectPart, MixdownAddsTheChannelLimitationEncoded)
{
    // The mixdown setting is not touched, so this also pins its default to on. The limitation is
    // joined to the target by an encoded plus sign, %2B, since a bare one could be read as a
    // space.
    bool transcoding = false;
    auto chosen = item(serverSource(), {})->selectPart(settings, 0, false, transcoding);
    EXPECT_NE(chosen->endpoint.find("audioCodec%3Dopus)%2Badd-limitation(scope%3DmusicCodec%26scopeName%3Dopus%26"
                                    "type%3DupperBound%26name%3Daudio%2Echannels%26value%3D2%26"
                                    "onlyTranscodes%3Dtrue%26replace%3Dtrue)&"),
              std::string::npos)
        << chosen->endpoint;
}

struct TranscodeCase
{
    int conversionBitrate;
    int maxBitrate;
    int firstPartChannels; // -1: no parts
    int bitrate;
    int channels;
};

// SelectPart already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class TranscodeBitrate : public SelectPart, public ::testing::WithParamInterface<TranscodeCase>
{
};

TEST_P(TranscodeBitrate, IntegerSharesPerChannel)
{
    const auto c = GetParam();
    settings->conversionBitrate = c.conversionBitrate;
    Parts parts;
    // TrueHD in mkv is not played directly, so even the rows without a limit end in a transcode.
    // The channel count of this part is all that matters to the result.
    if (c.firstPartChannels >= 0) parts.push_back(part("/p", 5000, "mkv", "truehd", c.firstPartChannels));
    bool transcoding = false;
    auto chosen = item(serverSource(), parts)->selectPart(settings, c.maxBitrate, false, transcoding);
    ASSERT_TRUE(transcoding);
    EXPECT_EQ(chosen->bitrate, c.bitrate);
    EXPECT_EQ(chosen->channels, c.channels);
    // The URL must ask for the same bitrate that the part reports. The closing & keeps 128 from
    // matching a longer number.
    EXPECT_NE(chosen->endpoint.find("musicBitrate=" + std::to_string(c.bitrate) + "&"), std::string::npos);
}

// The smaller of the conversion bitrate and the limit, where 0 means no limit, is taken as a
// stereo rate: it is halved in integers and multiplied by the channels. 128 with six channels
// gives 64 * 6 = 384, above the limit of 255, because the limit applies to the stereo rate. 320
// limited to 255 gives 127 * 2 = 254. Mono is raised to two channels.
INSTANTIATE_TEST_SUITE_P(Table, TranscodeBitrate,
                         ::testing::Values(TranscodeCase{128, 0, -1, 128, 2}, TranscodeCase{128, 0, 6, 384, 6},
                                           TranscodeCase{128, 255, 6, 384, 6}, TranscodeCase{320, 255, 2, 254, 2},
                                           TranscodeCase{320, 128, 1, 128, 2}));

struct PickCase
{
    const char* name;
    bool provider;
    int maxBitrate;
    std::vector<std::tuple<std::string, int, std::string, std::string>> parts; // endpoint, bitrate, container, codec
    int expectedIndex; // -1: transcode
};

class PartPick : public SelectPart, public ::testing::WithParamInterface<PickCase>
{
};

TEST_P(PartPick, ChoosesTheFirstAcceptablePart)
{
    const auto& c = GetParam();
    Parts parts;
    for (const auto& [endpoint, bitrate, container, codec] : c.parts) parts.push_back(part(endpoint, bitrate, container, codec));
    bool transcoding = false;
    auto chosen = item(c.provider ? providerSource() : serverSource(), parts)->selectPart(settings, c.maxBitrate, true, transcoding);
    // For a transcode only the flag is checked, because the endpoint then belongs to no part in
    // the list.
    if (c.expectedIndex < 0)
    {
        EXPECT_TRUE(transcoding) << c.name;
        return;
    }
    EXPECT_FALSE(transcoding) << c.name;
    // Cuts off the added query. Without a question mark find() returns npos and substr() keeps the
    // whole text, which the provider row relies on.
    EXPECT_EQ(chosen->endpoint.substr(0, chosen->endpoint.find('?')), std::get<0>(c.parts[c.expectedIndex])) << c.name;
}

// List order decides among the parts that fit, not quality: without a limit TrueHD is passed over
// and FLAC is taken before MP3. A limit of 500 rules out 900. PCM needs wav or aiff, DSD takes any
// container, and codec names are compared with their case, so "MP3" is transcoded. A provider part
// is taken even at 320 over a limit of 128.
INSTANTIATE_TEST_SUITE_P(
    Table, PartPick,
    ::testing::Values(
        PickCase{"no limit: first direct part", false, 0, {{"/a", 2000, "mkv", "truehd"}, {"/b", 900, "flac", "flac"}, {"/c", 320, "mp3", "mp3"}}, 1},
        PickCase{"limit skips the large one", false, 500, {{"/b", 900, "flac", "flac"}, {"/c", 320, "mp3", "mp3"}}, 1},
        PickCase{"pcm in wav", false, 0, {{"/w", 1411, "wav", "pcm_s16le"}}, 0},
        PickCase{"pcm in aiff", false, 0, {{"/w", 1411, "aiff", "pcm_s24be"}}, 0},
        PickCase{"pcm elsewhere", false, 0, {{"/w", 1411, "mka", "pcm_s16le"}}, -1},
        PickCase{"dsd in any container", false, 0, {{"/d", 5644, "dsf", "dsd_lsbf"}}, 0},
        PickCase{"codec in capitals", false, 0, {{"/m", 320, "mp3", "MP3"}}, -1},
        PickCase{"provider last part whatever it is", true, 128, {{"https://cdn.example/x.mp3", 320, "mp3", "mp3"}}, 0},
        PickCase{"nothing fits", false, 128, {{"/b", 900, "flac", "flac"}}, -1}));

TEST_F(SelectPart, LocalFirstPartIsReturnedItself)
{
    // At 5000 this part is far over the limit of 128, and the second part would fit exactly. A
    // local file still wins when it comes first.
    auto local = part("file:///music/a.flac", 5000, "flac", "flac");
    auto it = item(serverSource(), {local, part("/b", 128, "mp3", "mp3")});
    bool transcoding = true;
    auto chosen = it->selectPart(settings, 128, true, transcoding);
    // The same object comes back, not a copy. That is why playingImmediately stays false although
    // true was passed in.
    EXPECT_EQ(chosen.get(), local.get());
    EXPECT_FALSE(transcoding);
    EXPECT_FALSE(chosen->playingImmediately);
}

TEST_F(SelectPart, ProviderTokenOnlyOnServerPaths)
{
    bool transcoding = false;
    auto full = item(providerSource(), {part("https://cdn.example/x.mp3", 320, "mp3", "mp3")})->selectPart(settings, 128, true, transcoding);
    // A full URL from a provider stays exactly as given. Only a path starting with a slash gets
    // the token, and neither form gets the identity parameters that a server part carries.
    EXPECT_EQ(full->endpoint, "https://cdn.example/x.mp3");
    auto path = item(providerSource(), {part("/x.mp3", 320, "mp3", "mp3")})->selectPart(settings, 128, true, transcoding);
    EXPECT_EQ(path->endpoint, "/x.mp3?X-Orvo-Token=ptok");
}

TEST_F(SelectPart, ServerTokenStaysOffFullUrlsOnOtherHosts)
{
    // The addresses of the source's connections decide which full URLs count as its own and may
    // carry the token.
    auto source = serverSource({std::make_shared<NetworkConnection>("https://10-0-0-5.abc.direct.vantic.test:32400", true, false)});
    bool transcoding = false;
    // The other parameters are still added for a foreign host. Only the token is held back, so it
    // does not leave the server it belongs to.
    auto elsewhere = item(source, {part("https://cdn.example/x.flac", 900, "flac", "flac")})->selectPart(settings, 0, true, transcoding);
    EXPECT_EQ(elsewhere->endpoint.find("X-Orvo-Token"), std::string::npos) << elsewhere->endpoint;
    EXPECT_NE(elsewhere->endpoint.find("download=1"), std::string::npos);
    // The host is written with capitals on purpose: host names ignore case, so this is still the
    // server's own address and must get the token.
    auto own = item(source, {part("https://10-0-0-5.ABC.direct.vantic.test:32400/library/parts/1", 900, "flac", "flac")})
                   ->selectPart(settings, 0, true, transcoding);
    EXPECT_NE(own->endpoint.find("X-Orvo-Token=tok"), std::string::npos) << own->endpoint;
}

TEST_F(SelectPart, DsfPartsReport88200)
{
    // The part is created with 2822400, but 88200 has to show both in the chosen part and in the
    // one the item keeps.
    auto dsf = std::make_shared<MediaPart>("/d", 5644, "dsf", "dsd_lsbf", 2822400, 2);
    auto it = item(serverSource(), {dsf});
    bool transcoding = false;
    auto chosen = it->selectPart(settings, 0, true, transcoding);
    EXPECT_EQ(chosen->sampleRate, 88200);
    EXPECT_EQ(it->parts[0]->sampleRate, 88200);
}

TEST(MediaSource, Flags)
{
    auto local = std::make_shared<NetworkConnection>("http://127.0.0.1:1", true, false);
    auto remote = std::make_shared<NetworkConnection>("http://127.0.0.2:1", false, false);
    // Only the first connection decides: the same two in the other order give false, and so does
    // an empty list.
    EXPECT_TRUE(MediaSource("s", "", "1", {local, remote}).local());
    EXPECT_FALSE(MediaSource("s", "", "1", {remote, local}).local());
    EXPECT_FALSE(MediaSource("s", "", "1", {}).local());
    EXPECT_TRUE(MediaSource("s", "", "", {}).isProvider());
    // The identifier has to follow the scheme directly. Being a provider is not enough, as the
    // next check shows.
    EXPECT_TRUE(MediaSource(std::string("provider://") + media_service::kPodcastProviderIdentifier + "/x", "", "", {})
                    .isPodcastProvider());
    EXPECT_FALSE(MediaSource("provider://music.example/x", "", "", {}).isPodcastProvider());
}

TEST(MediaItemOffsets, StartEndAndDisplay)
{
    // A negative start counts as 0 before the display offset is added, so -500 with 1000 gives
    // 1000 and not 500.
    MediaItem it(serverSource(), {}, "1", "/k", "1", -500, 0, 1000);
    EXPECT_EQ(it.startOffset(), 1000);
    EXPECT_EQ(it.endOffset(), 0);
    MediaItem none(serverSource(), {}, "1", "/k", "1", 0, -1, 700);
    // An end of 0 or below means there is no end and stays 0. Adding the display offset of 700
    // would turn it into a false end point.
    EXPECT_EQ(none.endOffset(), 0);
    MediaItem cut(serverSource(), {}, "1", "/k", "1", 200, 5000, 700);
    EXPECT_EQ(cut.startOffset(), 900);
    // With a real end both values move by the display offset: 200 + 700 = 900 and 5000 + 700 =
    // 5700.
    EXPECT_EQ(cut.endOffset(), 5700);
    EXPECT_EQ(cut.displayOffset(), 700);
}

struct UuidCase
{
    const char* source;
    const char* ratingKey;
    const char* hex;
};

class MediaUuid : public ::testing::TestWithParam<UuidCase>
{
};

TEST_P(MediaUuid, HashesHostPartAndRatingKey)
{
    const auto c = GetParam();
    EXPECT_EQ(MediaItem::ComputeMediaUuid(c.source, c.ratingKey), c.hex);
}

// The second and third rows share one hash, because the scheme and everything after the host are
// left out. The other rows cover a source with neither scheme nor slash, and one with a second ://
// in its path, which pins where the scheme is cut. A changed hash would no longer match ids
// computed earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaUuid,
    ::testing::Values(
        UuidCase{"server://0a1b2c/com.vantic.library", "4711", "29635c3590c2d2e6481df8f013eae0937778b74e5f68568cebf3b5ced520b360"},
        UuidCase{"server://myhost", "12", "b760033e17a5d7e116ca333679c9944c9c97e04ec2cceccdc34b69ed3401b9c9"},
        UuidCase{"myhost/some/path", "12", "b760033e17a5d7e116ca333679c9944c9c97e04ec2cceccdc34b69ed3401b9c9"},
        UuidCase{"plainsource", "9", "a549bebc5a57b4b4a8c37c966ecce023524207560f7f89bb937203009e375dff"},
        UuidCase{"https://host.example:32400/a://b/c", "5", "ecb4378dfcc254e14f61034a354fb54afa37b751c0fae739c37f7d571a286b94"}));

TEST(MediaUuidOfItem, ComputedAtConstruction)
{
    // The path differs from the first table row but the host and rating key are the same, so the
    // hash must be the same too.
    MediaItem it(std::make_shared<MediaSource>("server://0a1b2c/x", "", "1", std::vector<std::shared_ptr<NetworkConnection>>{}), {}, "1", "/k", "4711", 0, -1, 0);
    EXPECT_EQ(it.uuid, "29635c3590c2d2e6481df8f013eae0937778b74e5f68568cebf3b5ced520b360");
}

struct RampCase
{
    const char* text;
    // Each pair is loudness in dB, then time in seconds, in the order of the text.
    std::vector<std::pair<float, float>> points;
};

class RampText : public ::testing::TestWithParam<RampCase>
{
};

TEST_P(RampText, ReadsPointsInOrder)
{
    const auto& c = GetParam();
    const auto ramp = ParseRamp(c.text);
    ASSERT_EQ(ramp.size(), c.points.size()) << c.text;
    for (size_t i = 0; i < ramp.size(); ++i)
    {
        // Exact comparison works because the values in the table convert to the same float on both
        // sides.
        EXPECT_EQ(ramp[i]->db, c.points[i].first) << c.text;
        EXPECT_EQ(ramp[i]->t, c.points[i].second) << c.text;
    }
}

// Points are split at semicolons, and a bad one is skipped without ending the list. "nospace" has
// no second number, while "abc 1.0" and "-1.0 def" each have one that cannot be read. Text after a
// number is ignored, so "0.5xyz" is 0.5, and exponents and repeated spaces are accepted: "4e1  2"
// is 40 dB at 2 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, RampText,
    ::testing::Values(RampCase{"", {}},
                      RampCase{"-20.5000 1.2500;nospace;-10.0000 3.0000;", {{-20.5f, 1.25f}, {-10.0f, 3.0f}}},
                      RampCase{"-3 0.5xyz;4e1  2", {{-3.0f, 0.5f}, {40.0f, 2.0f}}},
                      RampCase{"abc 1.0;-1.0 def;-2.0 1.0", {{-2.0f, 1.0f}}},
                      RampCase{";;", {}},
                      // a time that is not finite makes the point invalid
                      RampCase{"-20 -inf;-16 inf;-12 nan;-10 2", {{-10.0f, 2.0f}}}));

TEST(RampTextLocale, CommaDecimalLocaleDoesNotChangeReading)
{
    const char* previous = setlocale(LC_NUMERIC, nullptr);
    // A later setlocale call may overwrite the returned text, so it is copied before the locale
    // changes.
    const std::string saved = previous ? previous : "C";
    bool switched = false;
    // Which locales are installed depends on the machine, so the first one that can be set is
    // used. The German and French ones write a decimal comma, at which a locale-bound parser would
    // stop and read -20.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"})
        if (setlocale(LC_NUMERIC, name)) { switched = true; break; }
    const auto ramp = ParseRamp("-20.2500 1.5000");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would run in the wrong locale.
    setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_EQ(ramp.size(), 1u);
    EXPECT_EQ(ramp[0]->db, -20.25f);
    EXPECT_EQ(ramp[0]->t, 1.5f);
    (void)switched;
}

struct LoudnessCase
{
    const char* text;
    float target;
    float seconds;
};

class TimeForLoudness : public ::testing::TestWithParam<LoudnessCase>
{
};

TEST_P(TimeForLoudness, CrossingPoint)
{
    const auto c = GetParam();
    EXPECT_EQ(ComputeTimeForLoudness(ParseRamp(c.text), c.target), c.seconds) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, TimeForLoudness,
                         ::testing::Values(LoudnessCase{"-20 9.0;-12 10.0", -16.0f, 9.5f},
                                           LoudnessCase{"-30 1.0;-16 2.5;-10 4.0", -16.0f, 2.5f},
                                           LoudnessCase{"-5 3.0;-1 4.0", -16.0f, 3.0f},
                                           LoudnessCase{"-40 1.0;-30 2.0", -16.0f, 0.0f},
                                           LoudnessCase{"", -16.0f, 0.0f}));

struct OverlapCase
{
    const char* endRamp;
    float previousGain;
    const char* startRamp;
    float gain;
    int overlap;
    int rampIn;
};

class Overlap : public ::testing::TestWithParam<OverlapCase>
{
};

TEST_P(Overlap, FromBothRamps)
{
    const auto c = GetParam();
    auto previous = item(serverSource(), {});
    auto next = item(serverSource(), {});
    previous->endRamp = c.endRamp;
    previous->gain = c.previousGain;
    next->startRamp = c.startRamp;
    next->gain = c.gain;
    // The start values lie outside the possible results, so an output that was not written fails
    // the check.
    int overlap = -7, rampIn = -7;
    MediaItem::ComputeOverlap(previous, next, overlap, rampIn);
    EXPECT_EQ(overlap, c.overlap);
    EXPECT_EQ(rampIn, c.rampIn);
}

// A gain of NaN must act like no gain. If it got into the target, every comparison with it would
// be false and the ramp would never be crossed.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The overlap is the crossing time of the end ramp plus that of the start ramp, in milliseconds,
// and rampIn is the start ramp's share. The first row gives 9.5 s + 8 s = 17.5 s, cut to the limit
// of 15000, with 8000 for rampIn. The second gives 3.25 s + 1.5 s = 4750. The row with 20 s and 16
// s shows that rampIn has the same limit.
INSTANTIATE_TEST_SUITE_P(
    Table, Overlap,
    ::testing::Values(OverlapCase{"-20 9.0;-12 10.0", 0.0f, "-24 7.0;-8 9.0", 0.0f, 15000, 8000},
                      OverlapCase{"-16.0000 3.2500", 0.0f, "-16.0000 1.5000", kNaN, 4750, 1500},
                      // a gain of -3 dB moves the target to -13 dB
                      OverlapCase{"-13.0000 2.0000;-16.0000 1.0000", -3.0f, "-16 1.0", 0.0f, 3000, 1000},
                      OverlapCase{"-16 20.0", 0.0f, "-16 16.0", 0.0f, 15000, 15000},
                      // negative times never give negative durations
                      OverlapCase{"-16 -3.0", 0.0f, "-16 -2.0", 0.0f, 0, 0},
                      // points with a time that is not finite are skipped
                      OverlapCase{"-16 nan", 0.0f, "-16 1.0", 0.0f, 1000, 1000},
                      OverlapCase{"-16 -inf", 0.0f, "-16 2.0", 0.0f, 2000, 2000},
                      OverlapCase{"-16 1.0", 0.0f, "-16 -INF;-16 3.0", 0.0f, 4000, 3000},
                      // finite times far out of range stay within the int range
                      OverlapCase{"-16 -1e30", 0.0f, "-16 -3e38", 0.0f, 0, 0}));

TEST(OverlapMissing, WritesNothingWithoutBothRamps)
{
    auto previous = item(serverSource(), {});
    auto next = item(serverSource(), {});
    next->startRamp = "-16 1.0";
    int overlap = 123, rampIn = 456;
    // The first call lacks the end ramp and the second has no previous item at all. Both must
    // leave the caller's values alone instead of setting them to 0, so a caller can preset its
    // defaults.
    MediaItem::ComputeOverlap(previous, next, overlap, rampIn);
    MediaItem::ComputeOverlap(nullptr, next, overlap, rampIn);
    EXPECT_EQ(overlap, 123);
    EXPECT_EQ(rampIn, 456);
}

/*
 * Checks the values that Settings starts with and derives from its fields, the headers PlayerInfo
 * writes, and the static configuration of AudioPlayer. The Settings and PlayerInfo tests each
 * build their own object, so nothing carries over between them. The AudioPlayer test works on
 * static state that outlives it, and it expects that state to be still at its defaults when it
 * starts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioPlayer.h"
#include "Settings.h"

// The type is a plain int, cast to NetworkType in the test, so a row can hold a number that need
// not match an enumerator.
struct NetworkCase
{
    int networkType;
    int threshold;
    int cacheAhead;
};

class SettingsByNetwork : public testing::TestWithParam<NetworkCase>
{
};

TEST_P(SettingsByNetwork, LimitsFollowTheNetworkType)
{
    Settings settings;
    settings.networkType = static_cast<NetworkType>(GetParam().networkType);
    EXPECT_EQ(settings.getTranscodeBitrateThreshold(false), GetParam().threshold);
    EXPECT_EQ(settings.getTranscodeBitrateThreshold(true), 0);
    // The test sets no caching limit, so the counts in the table rest on the default limits and
    // change with them.
    EXPECT_EQ(settings.getCacheAheadCount(), GetParam().cacheAhead);
}

// Type 1 alone expects the lower threshold of 128. Types 2 and 3 share 160 and 15, while -1, 0 and
// 7 share 160 and 2.
INSTANTIATE_TEST_SUITE_P(Types, SettingsByNetwork,
                         testing::Values(NetworkCase{-1, 160, 2}, NetworkCase{1, 128, 5}, NetworkCase{2, 160, 15},
                                         NetworkCase{3, 160, 15}, NetworkCase{0, 160, 2},
                                         NetworkCase{7, 160, 2}));

// The host's limits are stored as given; a negative one pre-caches nothing
// (and asks the server for a window of the current item alone).
TEST(Settings, NegativeCachingLimitsCountAsNone)
{
    Settings s;
    s.cachingLimitWiFi = -3;
    s.cachingLimitCellular = -1;
    s.networkType = NetworkType::WiFi;
    EXPECT_EQ(s.getCacheAheadCount(), 0);
    s.networkType = NetworkType::Cellular;
    EXPECT_EQ(s.getCacheAheadCount(), 0);
    EXPECT_EQ(s.cachingLimitWiFi.load(), -3);
}

TEST(Settings, Defaults)
{
    Settings s;
    EXPECT_FALSE(s.dynamicBoost);
    EXPECT_FALSE(s.silenceCompression);
    EXPECT_EQ(s.precacheNetworkSpeed, 0);
    EXPECT_FLOAT_EQ(s.preampGain, 4.0f);
    EXPECT_FLOAT_EQ(s.equalizerPreampGain, 0.0f);
    EXPECT_TRUE(s.limiter);
    EXPECT_EQ(s.conversionBitrate, 128);
    EXPECT_TRUE(s.conversionMixdownToStereo);
    EXPECT_FALSE(s.mixdownToStereo);
    EXPECT_FLOAT_EQ(s.rate, 1.0f);
    EXPECT_EQ(s.preferDownloadedMedia, PreferDownloadedMedia::Never);
    EXPECT_EQ(s.sourceMatchingMode, DeviceSourceMatching::Off);
    EXPECT_FALSE(s.exclusiveMode);
    EXPECT_EQ(s.audioBufferSize, 100);
    ASSERT_NE(s.playerInfo, nullptr);
    // Starts non-empty so the check shows that the call overwrites its argument even when the
    // result is empty.
    std::string device = "x";
    s.getAudioDevice(device);
    EXPECT_EQ(device, "");
}

TEST(Settings, EqualizerIsActiveWhenAnyGainIsNotZero)
{
    Settings s;
    EXPECT_FALSE(s.isEqualizerActive());
    s.setEqualizerValues({60, 250, 1000}, {0.0f, 0.0f, 0.0f});
    std::vector<int> f;
    std::vector<float> g;
    // False reports that no gain is active, not a failure: both lists are still filled.
    EXPECT_FALSE(s.getEqualizerValues(f, g));
    EXPECT_EQ(f, (std::vector<int>{60, 250, 1000}));
    EXPECT_EQ(g.size(), 3u);
    // NaN compares unequal to zero, so it counts as active; a test for a magnitude above zero
    // would miss it.
    s.setEqualizerValues({60}, {std::nanf("")});
    EXPECT_TRUE(s.isEqualizerActive());
    s.setEqualizerValues({60, 250}, {0.0f, -3.0f});
    EXPECT_TRUE(s.isEqualizerActive());
}

// One gain per band: lists of unequal length are refused whole and the
// bands set before stay.
TEST(Settings, EqualizerListsOfUnequalLengthChangeNothing)
{
    Settings s;
    ASSERT_TRUE(s.setEqualizerValues({60, 250}, {0.0f, -3.0f}));
    EXPECT_FALSE(s.setEqualizerValues({60, 250, 1000}, {6.0f, 6.0f}));
    EXPECT_FALSE(s.setEqualizerValues({}, {6.0f}));
    std::vector<int> f;
    std::vector<float> g;
    EXPECT_TRUE(s.getEqualizerValues(f, g));
    EXPECT_EQ(f, (std::vector<int>{60, 250}));
    EXPECT_EQ(g, (std::vector<float>{0.0f, -3.0f}));
    // Two empty lists have equal length, so they are accepted and replace the earlier bands.
    EXPECT_TRUE(s.setEqualizerValues({}, {}));
    EXPECT_FALSE(s.isEqualizerActive());
}

TEST(PlayerInfo, SetHeadersOverwritesIdentityKeysOnly)
{
    PlayerInfo info;
    info.username("secret-user");
    info.clientIdentifier("cid");
    info.product("Player");
    info.deviceName("Desk");
    std::map<std::string, std::string> headers{{"X-Orvo-Product", "old"}, {"Accept", "json"}};
    info.setHeaders(headers);
    // Two headers went in and the product was replaced in place, so six were added. The size is
    // taken before the lookups below, since [] inserts a missing key.
    EXPECT_EQ(headers.size(), 8u);
    EXPECT_EQ(headers["X-Orvo-Product"], "Player");
    EXPECT_EQ(headers["X-Orvo-Client-Identifier"], "cid");
    EXPECT_EQ(headers["X-Orvo-Device-Name"], "Desk");
    EXPECT_EQ(headers["X-Orvo-Platform"], "");
    EXPECT_EQ(headers["Accept"], "json");
    for (const auto& [key, value] : headers) EXPECT_NE(value, "secret-user") << key;
    EXPECT_EQ(info.clientIdentifier(), "cid");
}

TEST(AudioPlayerStatics, DefaultsAndStorage)
{
    EXPECT_EQ(AudioPlayer::GetSessionId(), -1);
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "");
    AudioPlayer::SetPreferredAudioImplementation("JACK");
    EXPECT_EQ(AudioPlayer::GetPreferredAudioImplementation(), "JACK");
    // Puts the empty default back, as the static value would otherwise reach later tests in the
    // same process.
    AudioPlayer::SetPreferredAudioImplementation("");
    AudioPlayer::SetPluginPath("/opt/plugins");
    EXPECT_EQ(AudioPlayer::GetPluginPath(), "/opt/plugins");
}

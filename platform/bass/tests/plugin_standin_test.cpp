// The stand-in format plug-ins of the build tree, loaded by file name in the
// order the player loads its plug-ins, with some of the files missing.
#include "bass.h"
#include "bass_addon.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

struct Expected
{
    const char* file;
    bool present;
    std::vector<std::pair<std::string, std::string>> formats; // name, pattern
};

// The player's file names in its order; the folder holds three of them.
const std::vector<Expected> kPlugins = {
    {"libbass_aac.so", true, {{"AAC", "*.aac"}}},
    {"libbassalac.so", false, {}},
    {"libbassflac.so", true, {{"FLAC", "*.flac"}, {"Ogg FLAC", "*.oga"}}},
    {"libbassape.so", false, {}},
    {"libbass_mpc.so", false, {}},
    {"libbassdsd.so", true, {{"DSD Stream File", "*.dsf"}, {"DSDIFF", "*.dff"}}},
};

std::string pathOf(const char* file)
{
    return std::string(STANDIN_PLUGIN_DIR) + "/" + file;
}

int offers(const char* file)
{
    void* library = dlopen(pathOf(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return -1;
    auto* counter = reinterpret_cast<int (*)()>(dlsym(library, "standin_plugin_offers"));
    int value = counter ? counter() : -1;
    dlclose(library);
    return value;
}

TEST(StandinPlugins, MissingFilesFailAloneAndTheOthersLoadAndAreOfferedEveryFile)
{
    std::vector<HPLUGIN> loaded;
    for (const auto& plugin : kPlugins) {
        SCOPED_TRACE(plugin.file);
        HPLUGIN handle = BASS_PluginLoad(pathOf(plugin.file).c_str(), 0);
        if (!plugin.present) {
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
            continue;
        }
        ASSERT_NE(handle, 0u) << BASS_ErrorGetCode();
        loaded.push_back(handle);
        const BASS_PLUGININFO* info = BASS_PluginGetInfo(handle);
        ASSERT_NE(info, nullptr);
        EXPECT_NE(info->version, 0u);
        ASSERT_EQ(info->formatc, plugin.formats.size());
        for (size_t i = 0; i < plugin.formats.size(); ++i) {
            EXPECT_EQ(info->formats[i].name, plugin.formats[i].first);
            EXPECT_EQ(info->formats[i].exts, plugin.formats[i].second);
        }
    }
    ASSERT_EQ(loaded.size(), 3u);
    // Loading one again is refused; the loaded set stays as it is.
    EXPECT_EQ(BASS_PluginLoad(pathOf("libbassflac.so").c_str(), 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);

    // A file of the library's own formats goes past every stand-in to the built-in decoders. (The counts
    // go on from an earlier run of the case in the process: a plug-in's
    // library stays loaded once freed.)
    std::vector<int> offeredBefore;
    for (const auto& plugin : kPlugins)
        offeredBefore.push_back(plugin.present ? offers(plugin.file) : 0);
    basstest::TempDir dir;
    std::vector<int16_t> samples(44100 * 2, 1000);
    ASSERT_TRUE(basstest::writeWav16(dir.file("x.wav"), 44100, 2, samples));
    HSTREAM stream = BASS_StreamCreateFile(FALSE, dir.file("x.wav").c_str(), 0, 0,
                                           BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_WAV_PCM));
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 44100u * 8);
    BASS_StreamFree(stream);
    for (size_t i = 0; i < kPlugins.size(); ++i) {
        if (kPlugins[i].present) {
            EXPECT_EQ(offers(kPlugins[i].file) - offeredBefore[i], 1) << kPlugins[i].file;
        }
    }

    for (HPLUGIN handle : loaded)
        EXPECT_TRUE(BASS_PluginFree(handle));
}

} // namespace

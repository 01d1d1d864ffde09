/*
 * Checks how plug-ins are loaded, asked in turn and given files, using two in-process procedures
 * that refuse everything and one shared library that decodes a small test format. The fixture
 * loads all three once, and the cases share them. Test files are written with known samples,
 * opened by path or through file procedures, and the decoded floats are compared byte for byte
 * with what was written. The library's own counters are read through its exported functions; they
 * run on for the whole process, so the cases compare values from before and after.
 */
#include "bass.h"
#include "bass_addon.h"

#include "BassTestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using basstest::ChunkedFile;
using basstest::decodeAll;

// Has to equal the type the test plug-in reports for its streams and its format.
constexpr DWORD kTestCtype = 0x1F321;

// Writes the header and a ramp rising from 0 towards 1, and returns the same bytes for comparison.
// At the sizes used here neighbouring samples differ, so a lost or repeated frame shows.
std::string makeTestFile(const std::string& path, DWORD rate, DWORD chans, DWORD frames)
{
    std::string data("VTST", 4);
    data.append(reinterpret_cast<const char*>(&rate), 4);
    data.append(reinterpret_cast<const char*>(&chans), 4);
    data.append(reinterpret_cast<const char*>(&frames), 4);
    for (DWORD i = 0; i < frames * chans; ++i) {
        float v = static_cast<float>(i) / (frames * chans);
        data.append(reinterpret_cast<const char*>(&v), 4);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone opens it.
    std::ofstream(path, std::ios::binary) << data;
    return data;
}

int pluginCounter(const char* name)
{
    // NOLOAD finds the copy already in the process instead of loading one, so the counters read
    // are those of the plug-in in use. The call still takes a reference, which dlclose gives back.
    // The result is -1 if the library or the function isn't there.
    void* library = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return -1;
    auto* counter = reinterpret_cast<int (*)()>(dlsym(library, name));
    int value = counter ? counter() : -1;
    dlclose(library);
    return value;
}

// Plug-in procedures that refuse every file and note the order they were asked.
std::vector<char> g_asked;

HSTREAM CALLBACK refuseA(BASSFILE, DWORD)
{
    g_asked.push_back('A');
    static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON))->SetError(BASS_ERROR_FILEFORM);
    return 0;
}

// Unlike refuseA, this one refuses without setting an error code.
HSTREAM CALLBACK refuseB(BASSFILE, DWORD)
{
    g_asked.push_back('B');
    return 0;
}

const void* CALLBACK pluginA(DWORD face)
{
    // The table is there while the plug-in is being loaded.
    EXPECT_NE(BASS_GetConfigPtr(BASS_CONFIG_ADDON), nullptr);
    // Asked for its information it answers null, which LoadErrors relies on.
    return face == BASSPLUGIN_CREATE ? reinterpret_cast<const void*>(&refuseA) : nullptr;
}

const void* CALLBACK pluginB(DWORD face)
{
    return face == BASSPLUGIN_CREATE ? reinterpret_cast<const void*>(&refuseB) : nullptr;
}

// One process-wide set of plug-ins for the whole program, loaded in order.
class Plugins : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // With BASS_PLUGIN_PROC the first argument is the procedure itself, passed in place of a
        // file name. The order of these loads is the order in which the plug-ins are later
        // expected to be asked.
        procA = BASS_PluginLoad(reinterpret_cast<const char*>(&pluginA), BASS_PLUGIN_PROC);
        procB = BASS_PluginLoad(reinterpret_cast<const char*>(&pluginB), BASS_PLUGIN_PROC);
        library = BASS_PluginLoad(TEST_PLUGIN_PATH, 0);
    }
    // Freed again, so that a repeat of the program's cases in the process
    // loads them afresh (a second load of a loaded one is refused).
    static void TearDownTestSuite()
    {
        for (HPLUGIN* handle : {&library, &procB, &procA}) {
            if (*handle)
                BASS_PluginFree(*handle);
            *handle = 0;
        }
    }
    static HPLUGIN procA, procB, library;
};
HPLUGIN Plugins::procA = 0;
HPLUGIN Plugins::procB = 0;
HPLUGIN Plugins::library = 0;

TEST_F(Plugins, ALoadedPluginDecodesItsFormatThroughTheAddOnTable)
{
    ASSERT_NE(procA, 0u);
    ASSERT_NE(procB, 0u);
    ASSERT_NE(library, 0u) << BASS_ErrorGetCode();
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(library);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->formatc, 1u);
    EXPECT_EQ(info->formats[0].ctype, kTestCtype);
    EXPECT_STREQ(info->formats[0].exts, "*.vtst");

    basstest::TempDir dir;
    const std::string path = dir.file("a.vtst");
    const std::string bytes = makeTestFile(path, 32000, 3, 5000);
    const int freesBefore = pluginCounter("test_plugin_frees");
    const int locksBefore = pluginCounter("test_plugin_locks_held");

    // The sources and their procedure tables are declared before the streams, so they outlive them
    // even when an assertion leaves the test early.
    ChunkedFile file;
    file.data = bytes;
    BASS_FILEPROCS procs = file.procs();
    ChunkedFile direct;
    direct.data = bytes;
    BASS_FILEPROCS directProcs = direct.procs();
    // By path, and by procedures handing out pieces of random size.
    basstest::Stream streams[] = {
        basstest::Stream(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE)),
        basstest::Stream(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER,
                                                   BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file)),
        basstest::Stream(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
                                                   &directProcs, &direct)),
    };
    for (basstest::Stream& stream : streams) {
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        BASS_CHANNELINFO channelInfo;
        ASSERT_TRUE(BASS_ChannelGetInfo(stream, &channelInfo));
        EXPECT_EQ(channelInfo.ctype, kTestCtype);
        EXPECT_EQ(channelInfo.freq, 32000u);
        EXPECT_EQ(channelInfo.chans, 3u);
        EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 5000u * 12);
        float bitrate = 0;
        EXPECT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate));
        EXPECT_EQ(bitrate, 123.0f);
        std::vector<float> all = decodeAll(stream, 3);
        ASSERT_EQ(all.size(), 15000u);
        // The first 16 bytes are the header; the samples must then match bit for bit.
        EXPECT_EQ(std::memcmp(all.data(), bytes.data() + 16, all.size() * 4), 0);

        // Frame 1234 starts at byte 14808, since a frame is three floats, and at float 3702 of the
        // full decode.
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, 1234 * 12, BASS_POS_BYTE));
        std::vector<float> tail = decodeAll(stream, 3, 10);
        EXPECT_EQ(std::memcmp(tail.data(), all.data() + 1234 * 3, tail.size() * 4), 0);
        // The plug-in refuses positions at or after the end.
        EXPECT_FALSE(BASS_ChannelSetPosition(stream, 5000 * 12, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_POSITION);
        // Freed here and not at the end of the scope, because the counts of frees and closes are
        // checked right after the loop.
        EXPECT_TRUE(stream.free());
    }
    // Each stream came back locked, and the plug-in freed each once.
    EXPECT_EQ(pluginCounter("test_plugin_locks_held"), locksBefore + 3);
    EXPECT_EQ(pluginCounter("test_plugin_frees"), freesBefore + 3);
    EXPECT_EQ(file.closeCount(), 1);
    EXPECT_EQ(direct.closeCount(), 1);
    EXPECT_EQ(file.callsAfterClose, 0);
}

TEST_F(Plugins, AStreamOverADryReadAheadStallsInsteadOfWaitingAndLosesNothing)
{
    ASSERT_NE(library, 0u) << BASS_ErrorGetCode();
    basstest::TempDir dir;
    const std::string bytes = makeTestFile(dir.file("b.vtst"), 44100, 2, 200000);
    basstest::HeldFile file;
    file.data = bytes;
    // The file is 1600016 bytes, so the hold starts at 800008, far enough in for the header and
    // many blocks to be read first.
    file.holdAt = bytes.size() / 2;
    file.hold(true);
    basstest::Watchdog watchdog(file);
    BASS_FILEPROCS procs = file.procs();
    basstest::Stream stream(BASS_StreamCreateFileUser(
        STREAMFILE_NOBUFFER, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE, &procs, &file));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    std::vector<float> all, block(1024 * 2);
    // Until a pull that began with the file already held runs short.
    bool stalled = false;
    // Shorter than the watchdog's 30 seconds, so if no stall ever comes the loop gives up by
    // itself; the watchdog is for a pull that doesn't return.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stalled && std::chrono::steady_clock::now() < until) {
        // Sampled before the pull: a short result then counts as a stall only if the reader was
        // already waiting when the pull began. 8192 bytes are 1024 stereo frames, the size of the
        // block.
        const bool held = file.isWaiting();
        DWORD got = BASS_ChannelGetData(stream, block.data(), 8192 | BASS_DATA_FLOAT);
        ASSERT_NE(got, DWORD(-1));
        // Short pulls are kept too, since the final comparison covers each byte delivered before,
        // during and after the stall.
        all.insert(all.end(), block.begin(), block.begin() + got / 4);
        stalled = held && got < 8192;
        if (got < 8192)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(watchdog.fired()) << "a pull waited for the held file";
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STALLED));
    // The hold must be lifted before decodeAll, which carries on through empty pulls and stops
    // only on an error or the end.
    file.hold(false);
    std::vector<float> rest = decodeAll(stream, 2);
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), 400000u);
    EXPECT_EQ(std::memcmp(all.data(), bytes.data() + 16, all.size() * 4), 0);
}

TEST_F(Plugins, FilesThePluginsRefuseGoToTheBuiltInDecodersAfterThemInLoadOrder)
{
    basstest::TempDir dir;
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(basstest::writeWav16(wav, 22050, 1, std::vector<int16_t>(3000, 1000)));
    g_asked.clear();
    const int offersBefore = pluginCounter("test_plugin_offers");
    basstest::Stream stream(BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE));
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // The refusals along the way must not leave their error code behind once a built-in decoder
    // has taken the file.
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
    EXPECT_EQ(g_asked, (std::vector<char>{'A', 'B'}));
    EXPECT_EQ(pluginCounter("test_plugin_offers"), offersBefore + 1);
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(stream, &info);
    EXPECT_EQ(info.ctype, (DWORD)BASS_CTYPE_STREAM_WAV_PCM);
    std::vector<float> all = decodeAll(stream, 1);
    ASSERT_EQ(all.size(), 3000u);
    // 16-bit samples are scaled by 1/32768, and 1000/32768 is exact in a float, so plain equality
    // works.
    EXPECT_EQ(all[2999], 1000 / 32768.0f);
}

TEST_F(Plugins, LoadErrors)
{
    EXPECT_EQ(BASS_PluginLoad("/nonexistent/libbass_missing.so", 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_FILEOPEN);
    // The fixture already holds this library loaded, so a second load is refused.
    EXPECT_EQ(BASS_PluginLoad(TEST_PLUGIN_PATH, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_PluginGetInfo(12345), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_PluginGetInfo(procA), nullptr); // a procedure without information
    // Null with BASS_OK tells a valid plug-in that has no information from the bad handle above.
    EXPECT_EQ(BASS_ErrorGetCode(), (DWORD)BASS_OK);
}

} // namespace

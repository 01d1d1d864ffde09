// The output device manager over a device table the test shapes (listing,
// default and uuid look-ups, the device log line, opening with its fallback),
// and once over the platform's own devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "AudioDeviceManager.h"
#include "LogCapture.h"
#include "Settings.h"
#include "TestSupport.h"

using namespace test_support;

namespace
{
// One row of the table; its position in g_devices is the device number the fakes answer for. The
// driver text is what the manager hands out as the uuid.
struct FakeDevice
{
    const char* name;
    const char* driver;
    DWORD flags;
};

// The fake BASS device calls read and write these.
std::vector<FakeDevice> g_devices;
// Matched against the very number passed to BASS_Init, so listing -1 makes the fallback to the
// default device fail as well.
std::vector<int> g_failingInits; // devices whose BASS_Init fails
// Becomes the last error when an init fails; a successful init sets the last error to 0 instead.
DWORD g_initError = 0;
DWORD g_lastError = 0;
struct InitCall
{
    int device;
    DWORD freq;
    DWORD flags;
};
// Holds failed tries too, since fakeInit records a call before it looks for a failure. A fallback
// therefore shows up as two entries, such as 3 and then -1.
std::vector<InitCall> g_inits;
std::vector<std::pair<DWORD, DWORD>> g_configs;
// Starts at 0 while g_open is empty, so the number alone cannot tell "nothing opened yet" from
// "the no-sound device is open".
DWORD g_current = 0;
std::set<DWORD> g_open;     // devices initialised and not freed
std::vector<DWORD> g_freed; // devices freed, in order

// Refusing numbers past the end of the table is what marks the end of the device list. The texts
// handed out are string literals, so they stay valid when a test replaces g_devices under a living
// manager.
BOOL fakeGetDeviceInfo(DWORD device, BASS_DEVICEINFO* info)
{
    if (device >= g_devices.size())
        return FALSE;
    info->name = g_devices[device].name;
    info->driver = g_devices[device].driver;
    info->flags = g_devices[device].flags;
    return TRUE;
}

BOOL fakeInit(int device, DWORD freq, DWORD flags, void*, const void*)
{
    g_inits.push_back({device, freq, flags});
    // A failing device leaves g_current and g_open as they were, so a device that was open before
    // stays open and current after a failed switch.
    for (int failing : g_failingInits)
    {
        if (failing == device)
        {
            g_lastError = g_initError;
            return FALSE;
        }
    }
    // A negative number asks for the default device. It resolves to 2, the enabled default above
    // index 1 in the table of SetUp; a test that reorders that table and opens through the
    // fallback has to keep the two in step.
    g_current = device < 0 ? 2 : static_cast<DWORD>(device);
    g_open.insert(g_current);
    g_lastError = 0;
    return TRUE;
}

BOOL fakeGetInfo(BASS_INFO* info)
{
    *info = BASS_INFO{};
    // The rate differs from the 44100 the tests ask for, so a caller that returned the requested
    // rate instead of the reported one would be noticed.
    info->freq = 48000;
    info->latency = 42;
    info->minbuf = 30;
    info->speakers = 2;
    return TRUE;
}

DWORD fakeGetDevice() { return g_current; }
BOOL fakeSetConfig(DWORD option, DWORD value)
{
    g_configs.emplace_back(option, value);
    return TRUE;
}
DWORD fakeError() { return g_lastError; }
BOOL fakeSetDevice(DWORD device)
{
    // A device has to be open before it can be made current. A refusal leaves the last error
    // untouched.
    if (!g_open.count(device)) return FALSE;
    g_current = device;
    return TRUE;
}
// Frees the current device and takes no number, so closing another one means selecting it first
// with fakeSetDevice.
BOOL fakeFree()
{
    if (!g_open.erase(g_current)) return FALSE;
    g_freed.push_back(g_current);
    // The lowest device still open becomes current, or DWORD(-1) when none is left. With 3 and 4
    // open and 3 current, freeing leaves 4 current.
    g_current = g_open.empty() ? DWORD(-1) : *g_open.begin();
    return TRUE;
}

// The entries go by position and must follow the member order of DeviceCalls. fakeGetDevice and
// fakeError have the same signature, so swapping those two would still compile.
const AudioDeviceManager::DeviceCalls kFake{fakeGetDeviceInfo, fakeInit,  fakeGetInfo,   fakeGetDevice,
                                            fakeSetConfig,     fakeError, fakeSetDevice, fakeFree};

constexpr DWORD E = BASS_DEVICE_ENABLED;
constexpr DWORD D = BASS_DEVICE_DEFAULT;
// The device type is a number in the top byte, not a set of separate bits: microphone (5) shares
// its bits with headphones (4) and network (1), so a type has to be compared as a whole.
constexpr DWORD kSpeakers = 2u << 24;
constexpr DWORD kHeadphones = 4u << 24;
constexpr DWORD kNetwork = 1u << 24;
constexpr DWORD kMicrophone = 5u << 24;

class AudioDeviceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The variable has to be gone before a manager is made: its mere presence, even with an
        // empty value, replaces the device table with the JACK entry.
        unsetenv("SENDARO_JACK");
        g_devices = {{"No sound", "", E},
                     {"Default", "default", E | D},
                     {"Speakers", "sysdefault:CARD=A", E | D | kSpeakers},
                     {"Headphones", "plughw:CARD=B", E | kHeadphones},
                     {"Null output", "null", E}};
        // The fakes keep their state in globals that outlive a test, so a new global needs its
        // reset here or one test's calls leak into the next.
        g_failingInits.clear();
        g_initError = 0;
        g_lastError = 0;
        g_inits.clear();
        g_configs.clear();
        g_current = 0;
        g_open.clear();
        g_freed.clear();
    }
    // Runs even when an ASSERT leaves the test early, so the JACK setting cannot reach later
    // tests.
    void TearDown() override { unsetenv("SENDARO_JACK"); }

    std::shared_ptr<AudioDeviceManager> make() { return std::make_shared<AudioDeviceManager>(nullptr, kFake); }
};
} // namespace

TEST_F(AudioDeviceManagerTest, ListsDevicesFromIndexOneWithTheDefaultFromIndexTwoUp)
{
    auto manager = make();
    auto devices = manager->getDevices();
    // Five rows give four entries because device 0 is left out. From here on a list position is
    // one less than the device number: devices[1] is device 2.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0]->index, 1);
    EXPECT_EQ(devices[0]->uuid, "default");
    EXPECT_FALSE(devices[0]->defaulted) << "index 1 only follows the system default";
    EXPECT_TRUE(devices[1]->defaulted);
    EXPECT_EQ(devices[1]->name, "Speakers");
    EXPECT_EQ(devices[1]->flags, static_cast<int>(E | D | kSpeakers));
    EXPECT_FALSE(devices[2]->defaulted);
    EXPECT_EQ(manager->getDefaultOutputDevice(), 2);
    EXPECT_EQ(manager->findDeviceByUuid("plughw:CARD=B"), 3);
    EXPECT_EQ(manager->findDeviceByUuid("nothing"), -1);
    EXPECT_EQ(manager->findDeviceByUuid(""), -1) << "device 0 has an empty driver but is never searched";
}

TEST_F(AudioDeviceManagerTest, DefaultRulesAndTheJackList)
{
    // Only index 1 is an enabled default: no default device.
    g_devices = {{"No sound", "", E}, {"Default", "default", E | D}, {"Card", "hw", E}};
    EXPECT_EQ(make()->getDefaultOutputDevice(), -1);
    for (auto& device : make()->getDevices())
        EXPECT_FALSE(device->defaulted);

    // A disabled default is not the default; a disabled entry stays disabled.
    g_devices = {{"No sound", "", E}, {"Default", "default", E | D}, {"Off", "off", D}, {"On", "on", E | D}};
    auto manager = make();
    EXPECT_EQ(manager->getDefaultOutputDevice(), 3);
    auto devices = manager->getDevices();
    // Position 1 is device 2, "Off": it stays in the list although it is disabled and carries the
    // default flag.
    EXPECT_FALSE(devices[1]->enabled);
    EXPECT_TRUE(devices[2]->enabled);

    // An empty driver text is a uuid like any other.
    g_devices = {{"No sound", "", E}, {"Default", "", E | D}};
    // The same search gave -1 with the table of SetUp, where device 0 alone had an empty driver;
    // here device 1 has one too and is found.
    EXPECT_EQ(make()->findDeviceByUuid(""), 1);

    setenv("SENDARO_JACK", "", 1);
    devices = make()->getDevices();
    // The two rows of the table are still there, but the JACK entry stands in for the whole list,
    // with index 0.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->uuid, "jack");
    EXPECT_EQ(devices[0]->name, "JACK");
    EXPECT_EQ(devices[0]->index, 0);
    EXPECT_TRUE(devices[0]->enabled);
    EXPECT_TRUE(devices[0]->defaulted);
}

TEST_F(AudioDeviceManagerTest, LogsEveryDeviceWithItsFlagWords)
{
    g_devices = {{"No sound", "", E},
                 {"Default", "default", E | D},
                 {"Speakers", "a", E | kSpeakers},
                 {"Net", "b", kNetwork},
                 {"Mic", "c", E | kMicrophone}};
    // The capture has to exist before make(), because the device lines are written without anyone
    // asking the manager for its list.
    LogCapture log;
    make();
    EXPECT_TRUE(log.contains("BASS: Device 1: Default - enabled default - sample rates: () - active 0/0"));
    EXPECT_TRUE(log.contains("BASS: Device 2: Speakers - enabled speakers - sample rates: () - active 0/0"));
    // A device that is neither enabled nor default nor of a type with a word leaves the word field
    // empty, hence the two dashes in a row. The microphone below is enabled, but its type adds no
    // word.
    EXPECT_TRUE(log.contains("BASS: Device 3: Net - - sample rates: () - active 0/0"));
    EXPECT_TRUE(log.contains("BASS: Device 4: Mic - enabled - sample rates: () - active 0/0"));
    EXPECT_FALSE(log.contains("BASS: Device 0:"));
    EXPECT_FALSE(log.contains("BASS: Device 5:"));
}

struct OpenCase
{
    const char* name;
    unsigned device;
    std::vector<int> failing;
    DWORD error;
    bool matchSource;
    bool reinit;
    bool opened;
    std::vector<int> tried;   // devices passed to BASS_Init, in order
    DWORD flags;              // flags of every try
    // Matched as part of the log, so a case may give just the beginning of a line.
    const char* logged;       // a line that must be logged
};

class DeviceOpenCases : public AudioDeviceManagerTest, public ::testing::WithParamInterface<OpenCase>
{
};

TEST_P(DeviceOpenCases, OpensWithTheBufferSettingsAndFallsBackWhereAllowed)
{
    const OpenCase& c = GetParam();
    g_failingInits = c.failing;
    g_initError = c.error;
    auto manager = make();
    LogCapture log;
    // Values no successful open reports, so that an output left untouched on failure can be
    // recognised.
    int latency = -1, rate = -1;
    bool opened = manager->initializeDevice(c.device, 44100, 2, latency, rate, "", 7, c.matchSource, c.reinit);
    EXPECT_EQ(opened, c.opened);
    // Must stop the test on a mismatch, since the loop below indexes c.tried by the number of
    // recorded calls.
    ASSERT_EQ(g_inits.size(), c.tried.size());
    for (size_t i = 0; i < g_inits.size(); ++i)
    {
        EXPECT_EQ(g_inits[i].device, c.tried[i]);
        EXPECT_EQ(g_inits[i].freq, 44100u);
        EXPECT_EQ(g_inits[i].flags, c.flags);
    }
    // The whole list is compared, so the order counts, and the settings are made once even when a
    // second device is tried.
    EXPECT_EQ(g_configs, (std::vector<std::pair<DWORD, DWORD>>{
                             {BASS_CONFIG_DEV_PERIOD, 30}, {BASS_CONFIG_UPDATEPERIOD, 25}, {BASS_CONFIG_BUFFER, 500}}));
    if (opened)
    {
        EXPECT_EQ(latency, 42);
        EXPECT_EQ(rate, 48000);
    }
    else
    {
        EXPECT_EQ(latency, -1) << "nothing is written on failure";
        EXPECT_EQ(rate, -1);
    }
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
}

// Device 3 falls back to -1 after error 25, but error 14 counts as opened after a single try.
// Devices 0 and 1 do not fall back, and neither does a reinitialisation. The logged flags are
// hexadecimal: BASS_DEVICE_FREQ (4000) with BASS_DEVICE_REINIT (80) gives 00004080. The case names
// become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOpenCases,
    ::testing::Values(
        OpenCase{"Opens", 3, {}, 0, false, false, true, {3}, 0,
                 "BASS: Device 3 opened and sample rate is 48000 (preferred was 44100, best was 44100), latency is "
                 "42ms (period: 30ms)."},
        OpenCase{"MatchesTheSourceRate", 3, {}, 0, true, false, true, {3}, BASS_DEVICE_FREQ, "BASS: Device 3 opened"},
        OpenCase{"AlreadyOpenCountsAsOpened", 3, {3}, 14, false, false, true, {3}, 0, "BASS: Device 3 opened"},
        OpenCase{"FallsBackToTheDefault", 3, {3}, 25, false, false, true, {3, -1}, 0,
                 "BASS: Default device opened, sample rate is 48000, latency is 42ms."},
        OpenCase{"FallbackFailsToo", 3, {3, -1}, 25, false, false, false, {3, -1}, 0,
                 "BASS: Fallback to default device also failed (25)."},
        OpenCase{"NoSoundDeviceDoesNotFallBack", 0, {0}, 23, false, false, false, {0}, 0,
                 "BASS: Error initializing device 0 with sample rate 44100 and flags 00000000 (23)."},
        OpenCase{"SystemDefaultEntryDoesNotFallBack", 1, {1}, 23, false, false, false, {1}, 0,
                 "BASS: Error initializing device 1"},
        OpenCase{"ReinitialisationDoesNotFallBack", 3, {3}, 25, true, true, false, {3},
                 BASS_DEVICE_FREQ | BASS_DEVICE_REINIT,
                 "BASS: Error initializing device 3 with sample rate 44100 and flags 00004080 (25)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioDeviceManagerTest, OpeningTellsWhetherTheDeviceIsTheNoSoundDevice)
{
    auto manager = make();
    int latency = 0, rate = 0;
    // Nothing opened yet is not the no-sound device.
    EXPECT_FALSE(manager->isVirtual());
    ASSERT_TRUE(manager->initializeDevice(2, 44100, 2, latency, rate, "", 0, false, false));
    EXPECT_FALSE(manager->isVirtual());
    ASSERT_TRUE(manager->initializeDevice(0, 44100, 2, latency, rate, "", 0, false, false));
    EXPECT_TRUE(manager->isVirtual());
    // The manager is on the no-sound device now. Device 4 fails, -1 opens device 2, and isVirtual
    // has to turn false again.
    g_failingInits = {4};
    g_initError = 25;
    ASSERT_TRUE(manager->initializeDevice(4, 44100, 2, latency, rate, "", 0, false, false));
    EXPECT_EQ(g_inits.back().device, -1);
    EXPECT_FALSE(manager->isVirtual()) << "the device the fallback reports";
}

struct SwitchCase
{
    const char* name;
    unsigned before;           // the device open and current first
    unsigned next;             // the device opened then
    std::vector<int> failing;  // devices whose open fails
    bool opened;
    std::vector<DWORD> freed;  // devices closed by the second open
    DWORD current;             // the current device afterwards
};

class DeviceSwitchCases : public AudioDeviceManagerTest, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(DeviceSwitchCases, OpeningAnotherDeviceClosesTheOneLeft)
{
    const SwitchCase& c = GetParam();
    auto manager = make();
    int latency = 0, rate = 0;
    ASSERT_TRUE(manager->initializeDevice(c.before, 44100, 2, latency, rate, "", 0, false, false));
    // Set after the first open, which has to succeed for there to be a device to leave.
    g_failingInits = c.failing;
    g_initError = 25;
    EXPECT_EQ(manager->initializeDevice(c.next, 44100, 2, latency, rate, "", 0, false, false), c.opened);
    EXPECT_EQ(g_freed, c.freed);
    EXPECT_EQ(g_current, c.current);
}

// A sound card is closed once another device has opened, while the no-sound device stays open when
// it is left. Through the fallback, 4 fails, -1 opens device 2, and then 3 is freed. When device 0
// fails there is no fallback, so 3 is neither freed nor replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSwitchCases,
    ::testing::Values(SwitchCase{"ToAnotherCard", 3, 4, {}, true, {3}, 4},
                      SwitchCase{"ToTheNoSoundDevice", 3, 0, {}, true, {3}, 0},
                      SwitchCase{"FromTheNoSoundDevice", 0, 3, {}, true, {}, 3},
                      SwitchCase{"ToTheSameDevice", 3, 3, {}, true, {}, 3},
                      SwitchCase{"ThroughTheFallback", 3, 4, {4}, true, {3}, 2},
                      SwitchCase{"FailedOpenKeepsTheDevice", 3, 0, {0}, false, {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDeviceFormats, BestFormatMatch)
{
    using F = AudioDeviceFormat;
    using P = std::pair<int, int>;
    // With no formats to choose from the answer is 44100 and 2 channels, not the 48000 asked for.
    EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(48000, 2, {}), P(44100, 2));
    // The matching rate wins and brings its own channel count: 6, although 2 were asked for.
    EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(48000, 2, {F{44100, 16, 2}, F{48000, 24, 6}}), P(48000, 6));
    EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(48000, 2, {F{44100, 16, 2}, F{96000, 24, 2}}), P(96000, 2));
    // 88200 is no multiple of 48000 and has one channel instead of two, yet it is preferred to
    // 44100.
    EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(48000, 2, {F{44100, 16, 2}, F{88200, 24, 1}}), P(88200, 1));
    EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(0, 2, {F{44100, 16, 2}, F{88200, 24, 1}}), P(88200, 1));
}

TEST(AudioDeviceManagerPlatform, ListsThePlatformDevicesWithOneDefault)
{
    unsetenv("SENDARO_JACK");
    LogCapture log;
    AudioDeviceManager manager(std::make_shared<Settings>());
    auto devices = manager.getDevices();
    ASSERT_FALSE(devices.empty());
    int defaults = 0;
    for (auto& device : devices)
    {
        // Also rules out the JACK list, whose single entry has index 0.
        EXPECT_GE(device->index, 1);
        EXPECT_FALSE(device->uuid.empty());
        // Holds only while no two devices share a uuid, since a search by uuid gives back one
        // index.
        EXPECT_EQ(manager.findDeviceByUuid(device->uuid), device->index);
        // Adds 1 for a default device and 0 otherwise, which makes the sum a count.
        defaults += device->defaulted;
    }
    EXPECT_EQ(defaults, 1) << "the null output is the default where there is no sound card";
    EXPECT_GE(manager.getDefaultOutputDevice(), 2);
    EXPECT_TRUE(log.contains("BASS: Device 1: "));
}

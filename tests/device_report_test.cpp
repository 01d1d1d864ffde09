// The pure pieces of the player's device and route handling: the report of
// the device in use (once per name, never recursing from its own callback,
// never racing host threads), the route switch rule and the device list JSON.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioDevice.h"
#include "AudioDeviceReport.h"
#include "DeviceListJson.h"
#include "PlayerRoute.h"

namespace
{
// ---- The device report -------------------------------------------------------

struct Reports
{
    std::mutex mutex;
    std::vector<std::string> names;
    AudioDeviceReport* report = nullptr;
    std::string reportInside; // reported again from inside the callback
    std::atomic<int> depth{0};
    std::atomic<int> deepest{0};

    static void Callback(void* context, const std::string& name, const std::string& second)
    {
        auto* self = static_cast<Reports*>(context);
        EXPECT_EQ(second, "");
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->names.push_back(name);
        }
        const int depth = ++self->depth;
        if (depth > self->deepest.load()) self->deepest = depth;
        if (!self->reportInside.empty()) self->report->report(self->reportInside);
        --self->depth;
    }
};

TEST(AudioDeviceReportTest, ReportsTheFirstNameAndThenOnlyChanges)
{
    AudioDeviceReport report;
    Reports seen;
    EXPECT_FALSE(report.report("Speakers")) << "no callback yet";
    report.setCallback(Reports::Callback, &seen);
    EXPECT_FALSE(report.report("")) << "an empty name is nothing to report";
    EXPECT_TRUE(report.report("Speakers"));
    EXPECT_FALSE(report.report("Speakers"));
    EXPECT_TRUE(report.report("Headphones"));
    EXPECT_TRUE(report.report("Speakers"));
    EXPECT_EQ(seen.names, (std::vector<std::string>{"Speakers", "Headphones", "Speakers"}));

    report.setCallback(nullptr, nullptr);
    EXPECT_FALSE(report.report("Headphones"));
}

// A callback that reports again (as a host that chooses the same device from
// inside its callback does) finds the name recorded: one report, no
// recursion. One that reports another name gets that one report more.
TEST(AudioDeviceReportTest, AReportFromInsideTheCallbackFindsTheNameRecorded)
{
    AudioDeviceReport report;
    Reports seen;
    seen.report = &report;
    report.setCallback(Reports::Callback, &seen);

    seen.reportInside = "Speakers";
    EXPECT_TRUE(report.report("Speakers"));
    EXPECT_EQ(seen.names.size(), 1u);
    EXPECT_EQ(seen.deepest, 1);

    seen.reportInside = "Speakers";
    EXPECT_TRUE(report.report("Headphones")); // and inside it Speakers again
    EXPECT_EQ(seen.names, (std::vector<std::string>{"Speakers", "Headphones", "Speakers"}));
    EXPECT_EQ(seen.deepest, 2);
}

// Host threads reporting at once: every change of the recorded name goes
// out once and no name is reported twice in a row.
TEST(AudioDeviceReportTest, ConcurrencyReportsFromHostThreadsNeverRepeatAName)
{
    AudioDeviceReport report;
    Reports seen;
    report.setCallback(Reports::Callback, &seen);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) report.report((i + t) % 2 ? "Speakers" : "Headphones");
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(seen.names.empty());
    // Each report was decided against the one recorded before it: the
    // decisions alternate, whatever order the calls then ran in.
    std::map<std::string, int> counts;
    for (const std::string& name : seen.names) ++counts[name];
    EXPECT_LE(std::abs(counts["Speakers"] - counts["Headphones"]), 1);
}

// ---- The route switch rule ---------------------------------------------------------

struct RouteCase
{
    const char* name;
    const char* lastIdentifier;
    const char* lastName;
    const char* identifier;
    const char* routeName;
    bool switches;
};

class RouteSwitch : public ::testing::TestWithParam<RouteCase>
{
};

TEST_P(RouteSwitch, FollowsTheRouteRule)
{
    const RouteCase& c = GetParam();
    EXPECT_EQ(PlayerRoute::NeedsSwitch(c.lastIdentifier, c.lastName, c.identifier, c.routeName), c.switches);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteSwitch,
    ::testing::Values(RouteCase{"FirstJack", "", "", "JACK", "JACK", true},
                      RouteCase{"JackAgain", "JACK", "JACK", "JACK", "JACK", false},
                      RouteCase{"JackByNameWithAnotherIdentifier", "x", "JACK", "JACK", "JACK", true},
                      RouteCase{"LowerCaseJackIsNoJack", "", "", "jack", "jack", false},
                      RouteCase{"LeavingJackForSpeakers", "JACK", "JACK", "spk", "Speakers", true},
                      RouteCase{"IntoANetworkRoute", "spk", "Speakers", "tv", "DLNA", true},
                      RouteCase{"OutOfANetworkRoute", "tv", "DLNA", "spk", "Speakers", true},
                      RouteCase{"SameNetworkRoute", "tv", "DLNA", "tv", "DLNA", false},
                      RouteCase{"AnotherNetworkRoute", "tv", "DLNA", "radio", "DLNA", true},
                      RouteCase{"BetweenLocalRoutes", "spk", "Speakers", "hp", "Headphones", false},
                      RouteCase{"FromJackToANetworkRoute", "JACK", "JACK", "tv", "DLNA", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The device list JSON ------------------------------------------------------------

std::shared_ptr<AudioDevice> device(int index, const std::string& uuid, const std::string& name, bool enabled,
                                    bool defaulted, int flags)
{
    auto made = std::make_shared<AudioDevice>();
    made->index = index;
    made->uuid = uuid;
    made->name = name;
    made->enabled = enabled;
    made->defaulted = defaulted;
    made->flags = flags;
    return made;
}

TEST(DeviceListJsonTest, WritesEachDeviceWithItsKeysInOrderAndNoIndex)
{
    auto speakers = device(2, "hw:0", "Speakers \"A\"", true, true, 0x2000003);
    speakers->transport = "usb";
    speakers->formats = {{44100, 16, 2}, {96000, 24, 6}};
    speakers->activeFormat = {96000, 24, 6};
    const auto off = device(3, "", "", false, false, 0);
    EXPECT_EQ(api_json::write_audio_devices({speakers, nullptr, off}),
              "[{\"uuid\":\"hw:0\",\"name\":\"Speakers \\\"A\\\"\",\"enabled\":true,\"defaulted\":true,"
              "\"flags\":33554435,\"transport\":\"usb\",\"formats\":[{\"sampleRate\":44100,\"bitDepth\":16,"
              "\"channels\":2},{\"sampleRate\":96000,\"bitDepth\":24,\"channels\":6}],\"activeFormat\":"
              "{\"sampleRate\":96000,\"bitDepth\":24,\"channels\":6}},"
              "{\"uuid\":\"\",\"name\":\"\",\"enabled\":false,\"defaulted\":false,\"flags\":0,\"transport\":\"\","
              "\"formats\":[],\"activeFormat\":{\"sampleRate\":0,\"bitDepth\":0,\"channels\":0}}]");
    EXPECT_EQ(api_json::write_audio_devices({}), "[]");
}

TEST(DeviceListJsonTest, ControlBytesAndNulsInNamesStillMakeJson)
{
    const auto odd = device(1, std::string("a\0b", 3), "tab\there\x01", true, false, -1);
    const std::string json = api_json::write_audio_devices({odd});
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    ASSERT_TRUE(doc.IsArray());
    EXPECT_STREQ(doc[0]["uuid"].GetString(), "a") << "texts end at their first NUL";
    EXPECT_STREQ(doc[0]["name"].GetString(), "tab\there\x01");
    EXPECT_EQ(doc[0]["flags"].GetInt(), -1);
}

// A device the system names in bytes that are not UTF-8 (a driver's own
// code page) still gives a list a strict host parser reads: each such byte
// becomes '?', well-formed texts stay as they are.
TEST(DeviceListJsonTest, BytesThatAreNotUtf8BecomeQuestionMarks)
{
    auto odd = device(2, "hw:\xff", "\x80" "Caf\xc3\xa9", true, false, 0);
    odd->transport = "usb\xe2\x82";
    const std::string json = api_json::write_audio_devices({odd});
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    EXPECT_STREQ(doc[0]["uuid"].GetString(), "hw:?");
    EXPECT_STREQ(doc[0]["name"].GetString(), "?Caf\xc3\xa9");
    EXPECT_STREQ(doc[0]["transport"].GetString(), "usb??");
}
} // namespace

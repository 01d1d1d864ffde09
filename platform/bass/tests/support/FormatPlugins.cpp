// Linked into the layer's test programs: loads the platform's format
// plug-ins before the first test, as the engine does at its start, so that
// the files of their formats decode (the library leaves those to them).
// The plug-ins take the library's calls from the test program, which
// exports them.
#include "bass_addon.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FormatPlugins : public ::testing::Environment
{
public:
    void SetUp() override
    {
        for (const char* file : {"libbass_aac.so", "libbassalac.so", "libbassflac.so", "libbassape.so",
                                 "libbass_mpc.so", "libbassdsd.so"}) {
            const std::string path = std::string(BASS_FORMAT_PLUGIN_DIR) + "/" + file;
            ASSERT_NE(BASS_PluginLoad(path.c_str(), 0), 0u) << path << ": " << BASS_ErrorGetCode();
        }
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FormatPlugins);

} // namespace

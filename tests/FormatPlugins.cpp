// Linked into every test program: loads the platform's format plug-ins
// before the first test, as the engine's player does at its start, so that
// the streams a test opens without the player decode the formats the
// platform library leaves to them (FLAC, AAC, ALAC, APE, MPC, DSD). The
// player's own loads in a test program then find them loaded.
#include <gtest/gtest.h>

#include <string>

#include "bass_addon.h"

namespace
{
class FormatPlugins : public ::testing::Environment
{
public:
    void SetUp() override
    {
        for (const char* file : {"libbass_aac.so", "libbassalac.so", "libbassflac.so", "libbassape.so",
                                 "libbass_mpc.so", "libbassdsd.so"})
        {
            const std::string path = std::string(VANTIC_BINARY_DIR) + "/player/" + file;
            ASSERT_NE(BASS_PluginLoad(path.c_str(), 0), 0u) << path << ": " << BASS_ErrorGetCode();
        }
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FormatPlugins);
} // namespace

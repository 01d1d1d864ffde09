#pragma once

// The base of suites that share one fake media server: it is started once
// per suite over a root directory of its own (root()), and its request log
// is emptied before each test.

#include <gtest/gtest.h>

#include "TestServers.h"
#include "TestSupport.h"

namespace test_support
{
class MediaServerFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Files written here are served under their names.
    static const TempDir& root();

    static FakeMediaServer* server;
};
} // namespace test_support

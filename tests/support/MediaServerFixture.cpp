/*
 * Keeps one temporary directory and one server over it for a whole suite, with `server` as the
 * tests' plain pointer to it.
 */
#include "MediaServerFixture.h"

#include <memory>

namespace test_support
{
namespace
{
std::unique_ptr<TempDir> g_root;
std::unique_ptr<FakeMediaServer> g_server;
} // namespace

FakeMediaServer* MediaServerFixture::server = nullptr;

void MediaServerFixture::SetUpTestSuite()
{
    g_root = std::make_unique<TempDir>();
    g_server = std::make_unique<FakeMediaServer>(g_root->path());
    server = g_server.get();
}

void MediaServerFixture::TearDownTestSuite()
{
    // The pointer goes first, then the server, and last the directory it serves from.
    server = nullptr;
    g_server.reset();
    g_root.reset();
}

void MediaServerFixture::SetUp()
{
    ASSERT_TRUE(server && server->ok());
    server->reset();
}

const TempDir& MediaServerFixture::root()
{
    return *g_root;
}
} // namespace test_support

#pragma once

// Helpers shared by the disk cache and caching reader tests: a HOME of its
// own, cache keys, offset-derived content and small scratch mounts.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "TestSupport.h"

namespace test_support
{
// Byte i of a fixture file is (offset + i) % 251, like the fake media
// server's /bytes/N resources, so holes and shifted bytes show.
std::string patternBytes(uint64_t offset, size_t count);
// Whether data equals the pattern from offset; on a mismatch, where.
bool matchesPattern(const std::string& data, uint64_t offset, std::string* where = nullptr);
// A valid cache key (64 lower-case hex digits) made from a number.
std::string cacheKey(unsigned n);

// Points HOME at a fresh directory for the object's life.
class ScopedHome
{
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    const std::string& path() const { return m_dir.path(); }
    std::string cacheDir() const { return m_dir.path() + "/Library/Caches/Media"; }
    // HOME stays set when this goes, for a process whose engine threads go
    // on reading it (setting the environment under them is a data race).
    void keepSet() { m_keepSet = true; }

private:
    TempDir m_dir;
    std::string m_old;
    bool m_hadOld = false;
    bool m_keepSet = false;
};

// A tmpfs of the given size mounted on a fresh directory (needs root);
// ok() is false when mounting is not possible.
class ScopedTmpfs
{
public:
    explicit ScopedTmpfs(const std::string& size);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool ok() const { return m_mounted; }
    const std::string& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    bool m_mounted = false;
};
} // namespace test_support

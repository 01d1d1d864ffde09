/*
 * Builds and checks content derived from its offset, makes cache keys from numbers, and holds a
 * HOME or a tmpfs for an object's life, the destructors putting back what the constructors
 * changed.
 */
#include "CacheFixtures.h"

#include <cstdio>
#include <sys/mount.h>

namespace test_support
{
std::string patternBytes(uint64_t offset, size_t count)
{
    std::string data(count, '\0');
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((offset + i) % 251);
    return data;
}

bool matchesPattern(const std::string& data, uint64_t offset, std::string* where)
{
    for (size_t i = 0; i < data.size(); ++i)
    {
        if (static_cast<unsigned char>(data[i]) != (offset + i) % 251)
        {
            if (where) *where = "first wrong byte at offset " + std::to_string(offset + i);
            return false;
        }
    }
    return true;
}

std::string cacheKey(unsigned n)
{
    char text[16];
    snprintf(text, sizeof(text), "%08x", n);
    // %08x pads to eight digits, so 255 gives 000000ff, and 56 + 8 makes the 64.
    return std::string(56, 'a') + text;
}

ScopedHome::ScopedHome()
{
    if (const char* old = getenv("HOME"))
    {
        m_old = old;
        m_hadOld = true;
    }
    setenv("HOME", m_dir.path().c_str(), 1);
}

ScopedHome::~ScopedHome()
{
    if (m_keepSet)
        return;
    if (m_hadOld)
        setenv("HOME", m_old.c_str(), 1);
    else
        unsetenv("HOME");
}

ScopedTmpfs::ScopedTmpfs(const std::string& size)
{
    const std::string options = "size=" + size + ",mode=0700";
    m_mounted = mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs()
{
    // This runs before m_dir is destroyed, so the directory is no longer a mount point by then;
    // MNT_DETACH works even with files still open.
    if (m_mounted) umount2(m_dir.path().c_str(), MNT_DETACH);
}
} // namespace test_support

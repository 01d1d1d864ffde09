#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileDescriptor.h"

// Where a cache entry keeps its five numbers: bytes present, total size,
// flags, format version and the bitrate of the cached rendition.
class DiskCacheFileMetadata
{
public:
    virtual ~DiskCacheFileMetadata() = default;
    virtual bool read(uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version,
                      uint64_t& bitrate) = 0;
    virtual bool write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate) = 0;
    // Refreshes the store's access time.
    virtual bool touch() { return true; }

    // The sidecar file beside path; the descriptors are not used.
    static std::shared_ptr<DiskCacheFileMetadata> Create(const std::string& path, int readFd, int writeFd);
};

// The 40-byte sidecar file (path + ".dat"): five unsigned 64-bit numbers in
// machine byte order, always read and written whole at offset 0.
class DiskCacheFileMetadataSidecar : public DiskCacheFileMetadata
{
public:
    struct Header
    {
        uint64_t version = 0;
        uint64_t size = 0;
        uint64_t totalSize = 0;
        uint64_t flags = 0;
        uint64_t bitrate = 0;
    };
    static_assert(sizeof(Header) == 40, "the sidecar is exactly 40 bytes");

    // readOnly: the sidecar is opened for reading only and never created
    // (an entry that only looks at what is cached).
    explicit DiskCacheFileMetadataSidecar(const std::string& path, bool readOnly = false);

    bool read(uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate) override;
    bool write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate) override;
    bool touch() override;

private:
    Header header;
    FileDescriptor m_fd;
};

// Keeps the numbers in memory only: for entries that must write nothing
// beside their file (a user's own local file).
class DiskCacheFileMetadataMemory : public DiskCacheFileMetadata
{
public:
    bool read(uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version, uint64_t& bitrate) override;
    bool write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version, uint64_t bitrate) override;

private:
    DiskCacheFileMetadataSidecar::Header m_header;
    bool m_written = false;
};

/*
 * Stores and returns the five numbers of a cache entry, either in a small file beside the data or
 * in memory. Both stores report failure until there is something whole to read, which the cache
 * entry answers by resetting itself. Neither judges the values; checking the version is left to
 * the caller.
 */
#include "DiskCacheFileMetadata.h"

#include <fcntl.h>
#include <unistd.h>

#include "FileUtils.h"

std::shared_ptr<DiskCacheFileMetadata> DiskCacheFileMetadata::Create(const std::string& path, int, int)
{
    return std::make_shared<DiskCacheFileMetadataSidecar>(path);
}

// A failed open is not reported here; read() and write() then return false.
DiskCacheFileMetadataSidecar::DiskCacheFileMetadataSidecar(const std::string& path, bool readOnly)
    : m_fd(FileUtils::OpenDescriptor(path + ".dat", readOnly ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC,
                                     0600))
{
}

bool DiskCacheFileMetadataSidecar::read(uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version,
                                        uint64_t& bitrate)
{
    if (!m_fd.valid()) return false;
    // A sidecar just created is empty, so 0 of 40 bytes arrive and the read fails, leaving the
    // caller's variables untouched.
    if (pread(m_fd.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return false;
    size = header.size;
    totalSize = header.totalSize;
    flags = header.flags;
    version = header.version;
    bitrate = header.bitrate;
    return true;
}

bool DiskCacheFileMetadataSidecar::write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version,
                                         uint64_t bitrate)
{
    if (!m_fd.valid()) return false;
    header.version = version;
    header.size = size;
    header.totalSize = totalSize;
    header.flags = flags;
    header.bitrate = bitrate;
    return pwrite(m_fd.get(), &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
}

bool DiskCacheFileMetadataSidecar::touch()
{
    return FileUtils::TouchDescriptor(m_fd.get());
}

bool DiskCacheFileMetadataMemory::read(uint64_t& size, uint64_t& totalSize, uint64_t& flags, uint64_t& version,
                                       uint64_t& bitrate)
{
    // Before the first write the zeros in the header are not real values, so they are not handed
    // out.
    if (!m_written) return false;
    size = m_header.size;
    totalSize = m_header.totalSize;
    flags = m_header.flags;
    version = m_header.version;
    bitrate = m_header.bitrate;
    return true;
}

bool DiskCacheFileMetadataMemory::write(uint64_t size, uint64_t totalSize, uint64_t flags, uint64_t version,
                                        uint64_t bitrate)
{
    // The header begins with the version while the parameters begin with the size, so the order in
    // this list matters.
    m_header = {version, size, totalSize, flags, bitrate};
    m_written = true;
    return true;
}

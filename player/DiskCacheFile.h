#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "FileDescriptor.h"

class DiskCacheFileMetadata;
class MediaPart;

// Flags word of a cache entry (passed to readers as an int).
namespace DiskCacheFlags
{
// A partly cached file of this entry is never reused.
constexpr uint64_t DisallowPartial = 1;
// The total size was named by one answer only (a 200's Content-Length, or
// the end of a body without a size) and no second answer has agreed yet:
// the entry is not complete, whatever it holds, until one does.
constexpr uint64_t LengthUnconfirmed = 2;
} // namespace DiskCacheFlags

// One entry of the disk cache: the bytes of one media part from offset 0 in a
// file named by its key, and a sidecar telling how many of them are valid.
// Opening decides whether the bytes on disk may be reused and positions the
// write head after them. While the object lives its key is locked against
// the clean-up.
//
// One open entry of a key at a time writes: an entry opened to write claims
// the key's writer from the manager, and the next one opened to write after
// it is released takes it over. Entries opened while a writer lives, and
// entries opened only to look (is it cached, where is its file), read the
// sidecar and the file and change nothing on disk. A "file://" part is the user's own file:
// it is opened read-only and nothing is written beside it. A file whose inode
// is shared (a hard link to an offline download or a promoted copy) is
// never truncated or written in place; its link is broken first.
//
// No lock of its own: one thread writes (write, setTotalSize, writeMetadata)
// while others read at offsets through a separate descriptor; the two sizes
// are atomics.
class DiskCacheFile
{
public:
    enum class Access
    {
        Write,    // a reader caching its part: claims the key's writer when it is free
        ReadOnly, // a look: never claims the writer, creates, adopts, cuts or writes anything
    };

    DiskCacheFile(const std::string& key, std::shared_ptr<MediaPart> part, uint64_t flags = 0,
                  Access access = Access::Write);
    ~DiskCacheFile();
    DiskCacheFile(const DiskCacheFile&) = delete;
    DiskCacheFile& operator=(const DiskCacheFile&) = delete;

    uint64_t size() const { return m_size.load(); }
    uint64_t totalSize() const { return m_totalSize.load(); }
    uint64_t flags() const { return m_flags.load(); }
    uint64_t bitrate() const { return m_bitrate; }
    bool isFullyCached() const;
    // Whether writes reach the disk: an open entry that is its key's writer.
    // An inert entry is not writable either (its writes do nothing).
    bool isWritable() const { return m_writer && m_writeFd.valid() && !m_writeFailed; }

    // Appends at the write position. A failed or short write leaves the file
    // at the bytes present and refuses every later write of this entry.
    bool write(const char* data, size_t length);
    // Reads at an offset (0 at or past the bytes present, -1 on failure).
    long readAt(uint64_t offset, char* buffer, size_t length);
    void reset();
    // The total and whether a second answer has confirmed it (an entry
    // whose total is unconfirmed is never complete).
    void setTotalSize(uint64_t total, bool confirmed = true);
    bool lengthConfirmed() const { return (m_flags.load() & DiskCacheFlags::LengthUnconfirmed) == 0; }
    bool readMetadata();
    // The data the sidecar counts is synced first: a sidecar never vouches
    // for bytes that a power loss could take back.
    bool writeMetadata();
    std::string getCacheFile() const;
    std::string path() const;
    void touch();

private:
    void initializeMetadata(const std::shared_ptr<MediaPart>& part);
    void assimilateMetadata(uint64_t bitrate, const std::string& path);
    // Replaces a file whose inode other names share by a private copy of
    // its first `keep` bytes, so nothing done here reaches the other names.
    bool breakSharedLink(uint64_t keep);
    // Copies the file's first `keep` bytes to target and syncs them.
    bool copyPrefixTo(const std::string& target, uint64_t keep);
    bool linkShared() const;
    void openDescriptors();
    void reopenDescriptors();

    std::shared_ptr<MediaPart> m_part;
    std::shared_ptr<DiskCacheFileMetadata> m_metadata;
    std::string m_key;
    FileDescriptor m_readFd;
    FileDescriptor m_writeFd;
    std::atomic<uint64_t> m_size{0};
    std::atomic<uint64_t> m_totalSize{0};
    std::atomic<uint64_t> m_flags{0};
    uint64_t m_version = 2;
    uint64_t m_bitrate = 0;
    int m_lastMetadataMiB = -1;
    std::string m_path;
    bool m_localFile = false;  // a "file://" part: read-only, no sidecar
    bool m_writer = false;     // the one writer of the key
    Access m_access = Access::Write;
    bool m_writeFailed = false;
};

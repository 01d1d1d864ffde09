/*
 * Keeps the leading bytes of a media part on disk so that they can be read back while more are
 * appended. Opening locks the key, may claim the writer role and adopt an offline copy, then
 * weighs the sidecar's numbers against the real file to settle m_size, the count of usable bytes.
 * Appending raises m_size only after the data has landed and reading stops at it, so this atomic
 * is what joins the writing and reading threads. The sidecar follows behind, saved after a sync.
 * Closing gives up the descriptors, the writer role and the lock, in that order.
 */
#include "DiskCacheFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskCacheFileMetadata.h"
#include "DiskCacheManager.h"
#include "FileUtils.h"
#include "Logger.h"
#include "MediaItem.h"

namespace
{
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kVersion = 2;
constexpr const char* kFilePrefix = "file://";
} // namespace

DiskCacheFile::DiskCacheFile(const std::string& key, std::shared_ptr<MediaPart> part, uint64_t flags,
                             Access access)
    : m_part(std::move(part)), m_key(key), m_flags(flags), m_access(access)
{
    m_bitrate = m_part ? static_cast<uint64_t>(std::max(0, m_part->bitrate)) : 0;
    // An empty key makes an inert entry: nothing is locked or opened here, and the destructor
    // returns early to match.
    if (m_key.empty()) return;

    DiskCacheManager* manager = DiskCacheManager::Get();
    // Locked before the file is looked at, so a clean-up cannot delete the entry between the steps
    // below. The early returns that follow leave the unlocking to the destructor.
    manager->lock(m_key);
    m_localFile = m_part && m_part->isFile();
    m_path = path();

    if (m_localFile)
    {
        // A local file never claims the writer, so m_writer stays false and with it write() and
        // reset() leave the user's file alone. Its length on disk serves as both size and total.
        m_readFd.reset(FileUtils::OpenDescriptor(m_path, O_RDONLY | O_CLOEXEC, 0));
        if (!m_readFd.valid())
        {
            VLOG(LogLevel::Error, "Cache: Failed to open the file '%s' for reading (%d) and writing (%d): %d", m_path,
                 m_readFd.get(), m_writeFd.get(), errno);
            return;
        }
        m_metadata = std::make_shared<DiskCacheFileMetadataMemory>();
        assimilateMetadata(m_bitrate, m_path);
        VLOG(LogLevel::Info, "Cache: Opened cache file with %zu bytes (of %zu total) at '%s'.", m_size.load(),
             m_totalSize.load(), m_path);
        return;
    }

    const bool readOnly = m_access == Access::ReadOnly;
    // The order of the test matters: a read-only look must not reach claimWriter(), or it would
    // take the role from an entry that wants to cache the part.
    m_writer = !readOnly && manager->claimWriter(m_key);
    bool adopted = false;
    if (m_writer)
    {
        uint64_t bitrate = m_bitrate;
        // Adoption has to come before openDescriptors(): it refuses a path that already exists,
        // and opening creates the file. The bitrate goes through a local copy, which adoption may
        // overwrite with the one from the offline file's JSON.
        adopted = manager->assimilateOfflineMediaFile(m_key, m_path, bitrate);
        m_bitrate = bitrate;
    }

    if (readOnly)
    {
        // A look finds what is there and creates nothing.
        m_readFd.reset(FileUtils::OpenDescriptor(m_path, O_RDONLY | O_CLOEXEC, 0));
        if (!m_readFd.valid())
        {
            VLOG(LogLevel::Debug, "Cache: No cache file to look at in '%s': %d", m_path, errno);
            return;
        }
        m_metadata = std::make_shared<DiskCacheFileMetadataSidecar>(m_path, true);
    }
    else
    {
        openDescriptors();
        m_metadata = DiskCacheFileMetadata::Create(m_path, m_readFd.get(), m_writeFd.get());
        if (!m_readFd.valid() || (m_writer && !m_writeFd.valid()))
        {
            VLOG(LogLevel::Error, "Cache: Failed to open the file '%s' for reading (%d) and writing (%d): %d", m_path,
                 m_readFd.get(), m_writeFd.get(), errno);
            return;
        }
    }

    if (adopted)
        assimilateMetadata(m_bitrate, m_path);
    else
        initializeMetadata(m_part);

    m_version = kVersion;
    struct stat st{};
    const uint64_t fileLength = fstat(m_readFd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The sidecar may count more than the file holds. With 5000 bytes recorded and 3000 on disk,
    // m_size becomes 3000 and appending resumes there; the total stays as recorded.
    if (m_size > fileLength) m_size = fileLength;
    if (m_writer && fileLength > m_size)
    {
        // Bytes beyond what the sidecar vouches for are dropped; a shared
        // inode is first made private, so the other names keep theirs.
        if (!linkShared() || breakSharedLink(m_size))
        {
            if (ftruncate(m_writeFd.get(), static_cast<off_t>(m_size.load())) != 0)
                VLOG(LogLevel::Error, "Cache: Couldn't truncate '%s' to %zu bytes: %d", m_path, m_size.load(), errno);
        }
        else
        {
            // The private copy failed: leave the shared file alone and write nothing.
            m_writeFailed = true;
        }
    }

    VLOG(LogLevel::Info, "Cache: Opened cache file with %zu bytes (of %zu total) at '%s'.", m_size.load(),
         m_totalSize.load(), m_path);
    if (m_writeFd.valid() && lseek(m_writeFd.get(), static_cast<off_t>(m_size.load()), SEEK_SET) < 0)
        VLOG(LogLevel::Error, "Cache: Couldn't position write head at %zu", m_size.load());
}

DiskCacheFile::~DiskCacheFile()
{
    if (m_key.empty()) return;
    // Descriptors and sidecar are closed before the entry may be removed. The removal needs the
    // lock still held: the manager counts the key's users and keeps the file if another entry has
    // it open. The clean-up is asked for last, when this entry no longer shields its own file.
    m_readFd.reset();
    m_writeFd.reset();
    m_metadata.reset();
    DiskCacheManager* manager = DiskCacheManager::Get();
    // An entry left without a byte (an error answer at byte 0, a download
    // stopped before its first block) leaves no file behind.
    if (m_writer && m_size.load() == 0 && !m_localFile) manager->removeUnsharedEntry(m_key, m_path);
    if (m_writer) manager->releaseWriter(m_key);
    manager->unlock(m_key);
    manager->asyncCleanup(false, 0);
}

void DiskCacheFile::openDescriptors()
{
    if (m_writer) m_writeFd.reset(FileUtils::OpenDescriptor(m_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // A reader may open before the writer of the same key has created the
    // file; creating it (empty) here means an open entry always has its file.
    m_readFd.reset(FileUtils::OpenDescriptor(m_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
}

void DiskCacheFile::reopenDescriptors()
{
    // The new descriptors take over the numbers in use, so a reader on
    // another thread never reads through a closed (or reused) number. If the
    // file cannot be opened again, reading goes on through the old inode
    // (it holds the same bytes) and writing stops.
    FileDescriptor freshWrite(m_writer ? FileUtils::OpenDescriptor(m_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1);
    FileDescriptor freshRead(FileUtils::OpenDescriptor(m_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (freshRead.valid())
    {
        if (!m_readFd.valid())
            m_readFd = std::move(freshRead);
        else if (dup3(freshRead.get(), m_readFd.get(), O_CLOEXEC) < 0)
            VLOG(LogLevel::Error, "Cache: Couldn't reopen '%s' for reading: %d", m_path, errno);
    }
    // The write descriptor is simply replaced, number and all, because only the writing thread
    // uses it. An entry that is not the writer gets an invalid one.
    m_writeFd = std::move(freshWrite);
}

bool DiskCacheFile::isFullyCached() const
{
    // A total of 0 means the length is not known yet, so an empty entry with 0 of 0 bytes does not
    // pass as complete.
    const uint64_t total = m_totalSize.load();
    return total != 0 && m_size.load() == total && lengthConfirmed();
}

// A link count of 2 or more means another name, such as a promoted copy, leads to the same bytes.
// It is asked afresh before each write, since a link can be added while the entry is open.
bool DiskCacheFile::linkShared() const
{
    struct stat st{};
    const int fd = m_writeFd.valid() ? m_writeFd.get() : m_readFd.get();
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink > 1;
}

bool DiskCacheFile::breakSharedLink(uint64_t keep)
{
    // The private copy lies in the cache directory under a name of its own:
    // locked, so a clean-up running meanwhile leaves it alone.
    const std::string temporaryName = m_key + ".unlink-" + std::to_string(getpid());
    // A cache path ends in the key, so cutting that many characters leaves the folder with its
    // slash. Staying in the same folder keeps the rename below within one file system.
    const std::string temporary = m_path.substr(0, m_path.size() - m_key.size()) + temporaryName;
    DiskCacheManager* manager = DiskCacheManager::Get();
    manager->lock(temporaryName);
    // The rename swaps the name over in one step, so m_path leads to either the old file or the
    // finished copy. The other names keep the old inode.
    const bool ok = copyPrefixTo(temporary, keep) && rename(temporary.c_str(), m_path.c_str()) == 0;
    if (!ok)
    {
        VLOG(LogLevel::Error, "Cache: Couldn't make a private copy of shared file '%s': %d", m_path, errno);
        unlink(temporary.c_str());
    }
    manager->unlock(temporaryName);
    if (!ok) return false;
    // The open descriptors still lead to the shared inode after the rename; writing through them
    // would change the other names' file.
    reopenDescriptors();
    VLOG(LogLevel::Info, "Cache: Made a private copy of shared file '%s' (%zu bytes).", m_path, keep);
    return m_readFd.valid() && m_writeFd.valid();
}

bool DiskCacheFile::copyPrefixTo(const std::string& target, uint64_t keep)
{
    FileDescriptor out(FileUtils::OpenDescriptor(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    std::vector<char> block(65536);
    uint64_t copied = 0;
    while (copied < keep)
    {
        // The last block is cut to what is left: for keep = 100000 the rounds ask for 65536 and
        // then 34464 bytes.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), keep - copied));
        const ssize_t got = pread(m_readFd.get(), block.data(), want, static_cast<off_t>(copied));
        // End of file counts as failure too: a source shorter than keep must not yield a copy that
        // is taken for whole.
        if (got <= 0) return false;
        ssize_t done = 0;
        while (done < got)
        {
            const ssize_t n = ::write(out.get(), block.data() + done, static_cast<size_t>(got - done));
            if (n <= 0) return false;
            done += n;
        }
        copied += static_cast<uint64_t>(got);
    }
    // Synced before the caller renames it into place, so the entry's name does not come to stand
    // for data that a power loss could take back.
    return fdatasync(out.get()) == 0;
}

bool DiskCacheFile::write(const char* data, size_t length)
{
    // An inert entry reports success, so a caller without a cache is not told of a disk failure.
    if (m_key.empty()) return true;
    if (!isWritable()) return false;
    if (linkShared() && !breakSharedLink(m_size))
    {
        m_writeFailed = true;
        return false;
    }
    const uint64_t start = m_size.load();
    size_t done = 0;
    while (done < length)
    {
        // Written at the entry's end, whatever the descriptor's position
        // (a descriptor reopened on a private copy starts at 0).
        const ssize_t n = pwrite(m_writeFd.get(), data + done, length - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        // If even the undo fails, m_size drops to 0, so that no reader relies on a file in an
        // unknown state.
        if (n <= 0)
        {
            // Undo the part that landed, so the file stays at what is vouched for.
            if (ftruncate(m_writeFd.get(), static_cast<off_t>(start)) != 0 ||
                lseek(m_writeFd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
                m_size = 0;
            m_writeFailed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Raised only after the whole block is in the file, so a reader on another thread that sees
    // the new size finds the bytes there.
    m_size = start + length;
    DiskCacheManager::Get()->noteWritten(length);
    const uint64_t size = m_size.load();
    const int mib = static_cast<int>(size / kMiB);
    const bool complete = size == m_totalSize.load();
    // Saving includes a sync, so it is done when the whole-MiB count changes, not on each write.
    // Growing from 3145700 to 3145800 bytes takes the count from 2 to 3 and saves. The first write
    // always saves, as the last count starts at -1, and reaching the total saves the final part of
    // a MiB.
    if (mib != m_lastMetadataMiB || complete)
    {
        writeMetadata();
        m_lastMetadataMiB = mib;
    }
    return true;
}

long DiskCacheFile::readAt(uint64_t offset, char* buffer, size_t length)
{
    if (m_key.empty()) return 0;
    if (!m_readFd.valid()) return -1;
    const uint64_t present = m_size.load();
    if (offset >= present) return 0;
    // Bounded by m_size, not by the file's length, so bytes of a write still under way stay
    // unseen. With 1000 bytes present, asking for 500 at offset 900 gives 100.
    length = static_cast<size_t>(std::min<uint64_t>(length, present - offset));
    ssize_t n;
    do
        n = pread(m_readFd.get(), buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

void DiskCacheFile::reset()
{
    if (m_key.empty()) return;
    // The sizes go to 0 before the file is cut, so readers stop finding bytes first. The sidecar
    // is not rewritten here; setting the MiB count to -1 makes the next successful write do that.
    m_size = 0;
    m_totalSize = 0;
    m_flags &= ~DiskCacheFlags::LengthUnconfirmed;
    m_lastMetadataMiB = -1;
    // An entry that is not the writer forgets its own numbers only; the file belongs to another
    // entry or to the user.
    if (!m_writer || !m_writeFd.valid()) return;
    if (linkShared())
    {
        // Another name keeps the old inode; this entry starts a new file.
        unlink(m_path.c_str());
        reopenDescriptors();
        if (!m_writeFd.valid()) m_writeFailed = true;
        return;
    }
    if (ftruncate(m_writeFd.get(), 0) != 0) VLOG(LogLevel::Error, "Cache: Couldn't truncate '%s': %d", m_path, errno);
    lseek(m_writeFd.get(), 0, SEEK_SET);
    m_writeFailed = false;
}

void DiskCacheFile::setTotalSize(uint64_t total, bool confirmed)
{
    // The flag is settled before the totals are compared, because a second answer naming the same
    // total must still confirm it.
    if (confirmed)
        m_flags &= ~DiskCacheFlags::LengthUnconfirmed;
    else
        m_flags |= DiskCacheFlags::LengthUnconfirmed;
    if (total == m_totalSize.load()) return;
    m_totalSize = total;
    // The expected size is passed as a reserve to be taken off the free space. With 1050 MB free
    // and a 50 MiB total, 1000 is left, which is under the manager's 1024 threshold and starts a
    // clean-up.
    if (!m_key.empty()) DiskCacheManager::Get()->asyncCleanup(false, total / kMiB);
}

bool DiskCacheFile::readMetadata()
{
    if (m_key.empty()) return true;
    uint64_t size = 0, totalSize = 0, flags = 0, version = 0, bitrate = 0;
    if (!m_metadata || !m_metadata->read(size, totalSize, flags, version, bitrate) || version != kVersion)
    {
        VLOG(LogLevel::Warning, "Cache: Failed to read metadata from disk or version mismatch.");
        return false;
    }
    // Nothing is assigned until the read and the version check have passed, so a failure leaves
    // the members as they were. On success the stored flags replace those given to the
    // constructor.
    m_size = size;
    m_totalSize = totalSize;
    m_flags = flags;
    m_version = version;
    m_bitrate = bitrate;
    return true;
}

bool DiskCacheFile::writeMetadata()
{
    if (m_key.empty()) return true;
    // Only the writer of the key speaks for the file.
    if (!m_writer && !m_localFile) return false;
    if (m_writeFd.valid() && m_size.load() != 0 && fdatasync(m_writeFd.get()) != 0)
    {
        // Not on disk for sure: the sidecar keeps vouching for less.
        VLOG(LogLevel::Error, "Cache: Couldn't sync '%s' before writing its metadata: %d", m_path, errno);
        return false;
    }
    if (!m_metadata ||
        !m_metadata->write(m_size.load(), m_totalSize.load(), m_flags.load(), m_version, m_bitrate))
    {
        VLOG(LogLevel::Error, "Cache: Failed to write metadata to disk.");
        return false;
    }
    return true;
}

std::string DiskCacheFile::getCacheFile() const
{
    return DiskCacheManager::getCachePath() + "/" + m_key;
}

std::string DiskCacheFile::path() const
{
    if (m_part && m_part->isFile()) return m_part->endpoint.substr(std::char_traits<char>::length(kFilePrefix));
    return getCacheFile();
}

// The clean-up keeps the most recently accessed data files first, so refreshing the time here
// protects an entry that is in use from being among the first to go.
void DiskCacheFile::touch()
{
    if (m_key.empty()) return;
    const int fd = m_writeFd.valid() ? m_writeFd.get() : m_readFd.get();
    if (!FileUtils::TouchDescriptor(fd)) VLOG(LogLevel::Debug, "Cache: Could not set last access time for %s.", m_key);
    if (m_metadata) m_metadata->touch();
}

void DiskCacheFile::initializeMetadata(const std::shared_ptr<MediaPart>& part)
{
    if (m_key.empty()) return;
    if (!readMetadata())
    {
        VLOG(LogLevel::Debug, "Cache: There was an issue reading metadata, resetting file.");
        reset();
        return;
    }
    // Without a part there is no wanted bitrate to compare with, so the sidecar's numbers stand.
    // Promotion opens its entry this way.
    if (!part) return;

    const bool complete = isFullyCached();
    const uint64_t partBitrate = static_cast<uint64_t>(std::max(0, part->bitrate));
    // A partial file is continued only at the same bitrate, since bytes of another rendition
    // cannot be joined to it. A complete file of another bitrate may still serve, subject to the
    // test below.
    const bool disallowedPartial =
        ((m_flags.load() & DiskCacheFlags::DisallowPartial) != 0 && !complete) || (partBitrate != m_bitrate && !complete);
    bool tooLow = false;
    if (!part->playingImmediately && partBitrate > m_bitrate && partBitrate != 0)
    {
        // Whole-number division: 256 cached against 320 wanted gives 80 and is kept, while 192
        // gives 60 and is dropped. When the part is to play immediately this test is skipped, so a
        // complete file of lower bitrate is used.
        const uint64_t percentage = m_bitrate * 100 / partBitrate;
        tooLow = percentage <= 79;
    }
    VLOG(LogLevel::Debug,
         "Cache: Considering cached file (partial: %d, playing immediately: %d) with bitrate %d kbps, looking for "
         "bitrate %d kbps (too low: %d, disallowed partial: %d).",
         !complete, part->playingImmediately, m_bitrate, partBitrate, tooLow, disallowedPartial);
    if (disallowedPartial)
        VLOG(LogLevel::Info, "Cache: Sad story, we didn't have all of the file in the cache (%zu / %zu), and we're picky.",
             m_size.load(), m_totalSize.load());
    else if (tooLow)
        VLOG(LogLevel::Info, "Cache: We had a bitrate of %zu cached and we're grabbing a bitrate of %zu.", m_bitrate,
             partBitrate);
    if (disallowedPartial || tooLow)
    {
        // Only the numbers are cleared here. The constructor then finds the file longer than
        // m_size and, if this entry is the writer, cuts it, breaking a shared link first.
        m_size = 0;
        m_totalSize = 0;
        m_bitrate = partBitrate;
    }
}

// Takes the file on disk as complete: its length becomes both size and total, and no flags are
// stored. It fits local and adopted files, which have no download to finish.
void DiskCacheFile::assimilateMetadata(uint64_t bitrate, const std::string& path)
{
    if (m_key.empty()) return;
    const FileUtils::FileInfo info = FileUtils::GetInfo(path);
    if (!info.exists) return;
    m_size = info.size;
    m_totalSize = info.size;
    VLOG(LogLevel::Debug, "Cache: Assimilating metadata for file with bitrate %d kbps.", bitrate);
    if (m_localFile)
        m_metadata = std::make_shared<DiskCacheFileMetadataMemory>();
    else
        m_metadata = DiskCacheFileMetadata::Create(path, m_readFd.get(), m_writeFd.get());
    m_metadata->write(info.size, info.size, 0, kVersion, bitrate);
}

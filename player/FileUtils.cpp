/*
 * Gives the player its file operations as thin layers over POSIX and stdio calls. Failures come
 * back as false, zero, a null or negative handle or an empty result, not as error details, so
 * callers cannot always tell "empty" from "failed". Whole-file writes go through a temporary file
 * and a rename, and both directory listings leave out the "." and ".." entries.
 */
#include "FileUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
constexpr size_t kCopyBufferSize = 65536;
}

FILE* FileUtils::SafeOpen(const std::string& path, const char* mode)
{
    std::string m = mode ? mode : "";
    // The 'e' flag makes the descriptor close on exec, so child programs do not inherit it.
    m += 'e';
    return fopen(path.c_str(), m.c_str());
}

int FileUtils::OpenDescriptor(const std::string& path, int flags, int mode)
{
    return open(path.c_str(), flags, mode);
}

bool FileUtils::TouchDescriptor(int fd)
{
    if (fd < 0) return false;
    // The first element is the access time, set to now; the second, the modification time, stays
    // as it is.
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    return futimens(fd, times) == 0;
}

bool FileUtils::Exists(const std::string& path)
{
    return GetInfo(path).exists;
}

namespace
{
// Shared by GetInfo and the listing with info, so both fill the fields alike. Times are cut to
// whole seconds.
FileUtils::FileInfo infoOf(const struct stat& st)
{
    FileUtils::FileInfo info;
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.accessTime = st.st_atim.tv_sec;
    info.modificationTime = st.st_mtim.tv_sec;
    return info;
}

bool isDotOrDotDot(const char* name)
{
    // Matches exactly "." and ".."; names such as ".x" or "..a" are kept.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
} // namespace

FileUtils::FileInfo FileUtils::GetInfo(const std::string& path)
{
    struct stat st{};
    // stat follows links, so a dangling link gives the same default result as a missing file.
    if (stat(path.c_str(), &st) != 0) return FileInfo();
    return infoOf(st);
}

bool FileUtils::Move(const std::string& from, const std::string& to)
{
    // rename replaces an existing destination file in one step, but fails when the two paths are
    // on different file systems.
    return rename(from.c_str(), to.c_str()) == 0;
}

bool FileUtils::Remove(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool FileUtils::HardLink(const std::string& existing, const std::string& newPath)
{
    // link fails when newPath already exists, so it never replaces a file.
    return link(existing.c_str(), newPath.c_str()) == 0;
}

// An existing destination is truncated, and a failure once it is open removes it, so no partial
// copy stays behind.
bool FileUtils::Copy(const std::string& from, const std::string& to)
{
    FilePtr src(SafeOpen(from, "rb"));
    if (!src) return false;
    FilePtr dst(SafeOpen(to, "wb"));
    if (!dst) return false;
    std::vector<char> buffer(kCopyBufferSize);
    bool ok = true;
    for (;;)
    {
        const size_t n = fread(buffer.data(), 1, buffer.size(), src.get());
        if (n == 0)
        {
            // Zero bytes means either the end of the file or a read error; only ferror tells them
            // apart.
            ok = ferror(src.get()) == 0;
            break;
        }
        if (fwrite(buffer.data(), 1, n, dst.get()) != n)
        {
            ok = false;
            break;
        }
    }
    src.reset();
    // Closing writes out the last buffered bytes, so a full disk may show only here. The release
    // keeps FilePtr from closing the file a second time.
    if (fclose(dst.release()) != 0) ok = false;
    if (!ok) Remove(to);
    return ok;
}

bool FileUtils::MakeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) == 0) return true;
    // A directory that is already there counts as success, a file of that name does not. Parents
    // are not created.
    return errno == EEXIST && GetInfo(path).isDirectory;
}

bool FileUtils::CreateDirectories(const std::filesystem::path& path)
{
    try
    {
        std::filesystem::create_directories(path);
        // create_directories returns false when nothing had to be made, so the outcome is judged
        // by what is there afterwards.
        return std::filesystem::is_directory(path);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::vector<FileUtils::DirectoryEntry> FileUtils::ListDirectory(const std::string& path)
{
    std::vector<DirectoryEntry> entries;
    DIR* dir = opendir(path.c_str());
    if (!dir) return entries;
    const int fd = dirfd(dir);
    while (dirent* e = readdir(dir))
    {
        if (isDotOrDotDot(e->d_name)) continue;
        // The kind readdir gives is enough, except for a link (followed, as
        // stat does) or a file system that does not say.
        bool isDirectory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK)
        {
            struct stat st{};
            isDirectory = fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({e->d_name, isDirectory});
    }
    closedir(dir);
    return entries;
}

std::vector<FileUtils::DirectoryEntryInfo> FileUtils::ListDirectoryWithInfo(const std::string& path)
{
    std::vector<DirectoryEntryInfo> entries;
    DIR* dir = opendir(path.c_str());
    if (!dir) return entries;
    const int fd = dirfd(dir);
    while (dirent* e = readdir(dir))
    {
        if (isDotOrDotDot(e->d_name)) continue;
        struct stat st{};
        // An entry that cannot be examined, perhaps deleted since it was read, stays in the list
        // with a default FileInfo.
        entries.push_back({e->d_name, fstatat(fd, e->d_name, &st, 0) == 0 ? infoOf(st) : FileInfo()});
    }
    closedir(dir);
    return entries;
}

bool FileUtils::ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    // Opened without blocking, so a FIFO without a writer cannot hold the
    // caller; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    // Checks the descriptor already open, not the path, so the file tested is the one that gets
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        return false;
    }
    FilePtr f(fdopen(fd, "rb"));
    if (!f)
    {
        close(fd);
        return false;
    }
    bool ok = fseeko(f.get(), 0, SEEK_END) == 0;
    const off_t length = ok ? ftello(f.get()) : -1;
    ok = ok && length >= 0 && fseeko(f.get(), 0, SEEK_SET) == 0;
    if (ok && length > 0)
    {
        out.resize(static_cast<size_t>(length));
        // A file that shrank after it was measured reads short and counts as a failure, leaving
        // out empty. A file of length zero succeeds.
        ok = fread(out.data(), 1, out.size(), f.get()) == out.size();
    }
    if (!ok) out.clear();
    return ok;
}

bool FileUtils::WriteWholeFile(const std::string& path, const std::string& data)
{
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep writers of the same path apart, for example "a.tmp-12-3". The
    // temporary file sits beside its target, so the rename stays on one file system and readers
    // see the old content or the new, not a half-written file.
    const std::string temp =
        path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    FilePtr f(SafeOpen(temp, "wb"));
    if (!f) return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f.get()) == data.size();
    ok = fflush(f.get()) == 0 && ok;
    if (fclose(f.release()) != 0) ok = false;
    if (ok) ok = Move(temp, path);
    if (!ok) Remove(temp);
    return ok;
}

uint64_t FileUtils::FreeSpaceInMB(const std::string& path)
{
    struct statvfs st{};
    if (statvfs(path.c_str(), &st) != 0) return 0;
    // Counts blocks open to unprivileged users, widened before the multiplication to avoid
    // overflow. 1,000,000 blocks of 4096 bytes give 3906 MB, rounded down. A failed query also
    // returns 0, like a full disk.
    return (static_cast<uint64_t>(st.f_bavail) * st.f_frsize) >> 20;
}

std::string FileUtils::GetEnvironment(const std::string& name)
{
    const char* value = getenv(name.c_str());
    // An unset variable and an empty one look the same to the caller.
    return value ? value : "";
}

#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The owner of a stdio stream: closed once, when the owner goes.
struct FileCloser
{
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Static wrappers of the POSIX file calls; every bool result is true on
// success. None of them logs.
class FileUtils
{
public:
    struct FileInfo
    {
        bool exists = false;
        bool isDirectory = false;
        uint64_t size = 0;
        int64_t accessTime = 0;
        int64_t modificationTime = 0;
    };

    struct DirectoryEntry
    {
        std::string name;
        bool isDirectory = false;
    };

    // fopen with "e" added to the mode (close-on-exec).
    static FILE* SafeOpen(const std::string& path, const char* mode);
    static int OpenDescriptor(const std::string& path, int flags, int mode);
    // Sets the access time to now and leaves the modification time.
    static bool TouchDescriptor(int fd);

    static bool Exists(const std::string& path);
    static FileInfo GetInfo(const std::string& path);
    static bool Move(const std::string& from, const std::string& to);
    static bool Remove(const std::string& path);
    static bool HardLink(const std::string& existing, const std::string& newPath);
    // Copies through a 64 KiB buffer; a failed copy leaves no destination.
    static bool Copy(const std::string& from, const std::string& to);
    // mkdir with mode 0700; an existing directory counts as success, an
    // existing path of another kind as failure.
    static bool MakeDirectory(const std::string& path);
    static bool CreateDirectories(const std::filesystem::path& path);
    static std::vector<DirectoryEntry> ListDirectory(const std::string& path);
    struct DirectoryEntryInfo
    {
        std::string name;
        FileInfo info;
    };
    // The entries of a folder with what stat says of each (one stat per
    // name, relative to the open folder: no full paths are made); an entry
    // that cannot be stat'ed has info.exists false.
    static std::vector<DirectoryEntryInfo> ListDirectoryWithInfo(const std::string& path);
    // Reads a regular file whole. Anything else (a directory, a FIFO, a
    // device) fails at once, without blocking on it.
    static bool ReadWholeFile(const std::string& path, std::string& out);
    // Writes to a temporary name beside the path and renames it into place, so
    // a failed write keeps the old content.
    static bool WriteWholeFile(const std::string& path, const std::string& data);
    static uint64_t FreeSpaceInMB(const std::string& path);
    static std::string GetEnvironment(const std::string& name);
};

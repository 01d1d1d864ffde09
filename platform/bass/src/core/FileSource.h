#pragma once

#include "bass.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bassimpl {

class Channel;

// The bytes of a file a decoder reads: a path, the caller's file
// procedures, or either of those behind the read-ahead. Read by one thread
// at a time (the stream's pull, or the creating thread before that).
class FileSource
{
public:
    virtual ~FileSource() = default;
    // Bytes read (0 at the end), or -1 when the source failed.
    virtual int64_t read(void* buffer, size_t size) = 0;
    virtual bool seek(uint64_t position) = 0;
    virtual uint64_t tell() const = 0;
    // The length in bytes, or -1 when not known.
    virtual int64_t length() = 0;
    // Releases the file (the close procedure); runs once, later calls do nothing.
    virtual void close() = 0;
    // The stream whose callbacks these are; its free waits for them.
    virtual void attach(const std::shared_ptr<Channel>& channel) {}
    virtual bool buffered() const { return false; }
    // Like read, but returns as soon as some bytes are there instead of
    // waiting to fill the whole buffer (for readers that take short reads).
    virtual int64_t readSome(void* buffer, size_t size) { return read(buffer, size); }
    // Bytes a read gets now without waiting for the file; SIZE_MAX when no
    // read waits (no read-ahead, its end reached, or its buffer full).
    virtual size_t readable() const { return SIZE_MAX; }
    // Waits, briefly, while a read-ahead that is not itself waiting for the
    // file fills up to wanted bytes: true once they are readable (or no
    // read waits), false when the file keeps the read-ahead waiting.
    virtual bool awaitReadable(size_t wanted) { return readable() >= wanted; }
    virtual const char* name() const { return nullptr; }
};

// What a decoder over a read-ahead keeps at hand before it reads on: more
// than the largest audio packet of the formats played. With less buffered
// (and the read-ahead still short of the end) its pull stalls instead.
constexpr size_t kReadAheadReserve = 65536;

// True when a reader holding `held` bytes already read can go on without
// waiting for the file.
inline bool canReadOn(const FileSource& source, size_t held)
{
    const size_t readable = source.readable();
    return readable == SIZE_MAX || held + readable >= kReadAheadReserve;
}

// The same, once a read-ahead that keeps up with the file (it has just been
// opened or repositioned) has had its moment to fill: only a read-ahead
// that waits for the file makes the reader stall.
inline bool awaitReadOn(FileSource& source, size_t held)
{
    return canReadOn(source, held) || (held < kReadAheadReserve && source.awaitReadable(kReadAheadReserve - held));
}

// A file on disk; null when it cannot be opened.
std::unique_ptr<FileSource> openPathSource(const std::string& path, uint64_t offset, uint64_t length);
// The caller's four file procedures over its user pointer.
std::unique_ptr<FileSource> openProcSource(const BASS_FILEPROCS& procs, void* user);
// Reads ahead of the decoder on its own thread, bufferBytes at most.
std::unique_ptr<FileSource> openAsyncSource(std::unique_ptr<FileSource> inner, size_t bufferBytes);

} // namespace bassimpl

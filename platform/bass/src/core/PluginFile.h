#pragma once

#include "bass_addon.h"

#include <memory>
#include <mutex>

namespace bassimpl {

class FileSource;

// A file handed to a plug-in as a BASSFILE: the add-on table's file
// functions reach the source through it. A stream that a plug-in associates
// with the file owns it from then on and closes it when it is finalized.
class PluginFile
{
public:
    explicit PluginFile(std::unique_ptr<FileSource> source);
    ~PluginFile();

    // Registers a file under a fresh handle.
    static std::shared_ptr<PluginFile> create(std::unique_ptr<FileSource> source);
    static std::shared_ptr<PluginFile> find(BASSFILE handle);
    // Unregisters the handle; the file lives on with its holders.
    static void forget(BASSFILE handle);

    BASSFILE handle() const { return m_handle; }
    // Takes the source back (a plug-in did not keep the file).
    std::unique_ptr<FileSource> release();

    int64_t read(void* buffer, size_t size);
    // The plug-in can read on without waiting for the file (see canReadOn).
    bool canReadOn();
    bool seek(uint64_t position);
    uint64_t tell();
    int64_t length();
    void close();

private:
    BASSFILE m_handle = 0;
    std::mutex m_mutex; // guards m_source (a plug-in may read from several threads)
    std::unique_ptr<FileSource> m_source;
};

} // namespace bassimpl

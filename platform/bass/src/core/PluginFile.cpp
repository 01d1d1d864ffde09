#include "core/PluginFile.h"

#include "core/FileSource.h"
#include "core/Registry.h"

#include <unordered_map>

namespace bassimpl {

namespace {

std::mutex g_filesMutex; // guards files()
// Read by the opening threads until the process ends, also while exit
// handlers run: made once and never destroyed (the mutex is trivially
// destructible).
std::unordered_map<BASSFILE, std::weak_ptr<PluginFile>>& files()
{
    static auto& table = *new std::unordered_map<BASSFILE, std::weak_ptr<PluginFile>>;
    return table;
}

} // namespace

PluginFile::PluginFile(std::unique_ptr<FileSource> source) : m_source(std::move(source)) {}

PluginFile::~PluginFile()
{
    close();
}

std::shared_ptr<PluginFile> PluginFile::create(std::unique_ptr<FileSource> source)
{
    auto file = std::make_shared<PluginFile>(std::move(source));
    file->m_handle = Registry::newHandle();
    std::lock_guard<std::mutex> lock(g_filesMutex);
    files()[file->m_handle] = file;
    return file;
}

std::shared_ptr<PluginFile> PluginFile::find(BASSFILE handle)
{
    std::lock_guard<std::mutex> lock(g_filesMutex);
    auto it = files().find(handle);
    return it == files().end() ? nullptr : it->second.lock();
}

void PluginFile::forget(BASSFILE handle)
{
    std::lock_guard<std::mutex> lock(g_filesMutex);
    files().erase(handle);
}

std::unique_ptr<FileSource> PluginFile::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_source);
}

bool PluginFile::canReadOn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_source || bassimpl::awaitReadOn(*m_source, 0);
}

int64_t PluginFile::read(void* buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_source)
        return -1;
    // Short only at the end or on failure, like a read of a plain file: the
    // caller's procedures may hand out any piece at a time.
    size_t done = 0;
    while (done < size) {
        int64_t got = m_source->read(static_cast<char*>(buffer) + done, size - done);
        if (got < 0)
            return done ? static_cast<int64_t>(done) : -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool PluginFile::seek(uint64_t position)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source && m_source->seek(position);
}

uint64_t PluginFile::tell()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source ? m_source->tell() : 0;
}

int64_t PluginFile::length()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source ? m_source->length() : -1;
}

void PluginFile::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_source)
        m_source->close();
}

} // namespace bassimpl

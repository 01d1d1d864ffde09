/*
 * Lets BASS pull a file's bytes through a caching reader, using a process-wide map that turns the
 * raw pointer BASS carries back into a shared reference. Create registers a context, its address
 * travels as the procedures' user value, and every procedure looks it up again before touching the
 * reader. Unregistering drops the map's reference, and the reader is closed once the last holder
 * of the context lets go. The map lock covers lookups and changes only, so a read that waits for
 * data does not hold up other streams.
 */
#include "BassFileContext.h"

#include "CachingFileReader.h"
#include "Lasting.h"
#include "Logger.h"

namespace
{
// Contexts come and go on engine threads until the process ends.
Lasting<std::map<BassFileContext*, std::shared_ptr<BassFileContext>>> g_liveContextsStorage;
Lasting<std::mutex> g_mutexStorage;
} // namespace

// These references are bound in order of definition within this file, so the storage they point
// into has to stay above them.
std::map<BassFileContext*, std::shared_ptr<BassFileContext>>& BassFileContext::g_liveContexts = *g_liveContextsStorage;
std::mutex& BassFileContext::g_mutex = *g_mutexStorage;

// The order is fixed by BASS_FILEPROCS: close, length, read, seek.
const BASS_FILEPROCS BassFileContext::Procs = {BassCachingNetworkFileClose, BassCachingNetworkLen,
                                               BassCachingNetworkRead, BassCachingNetworkSeek};

BassFileContext::BassFileContext(std::shared_ptr<CachingFileReader> reader) : m_reader(std::move(reader)) {}

BassFileContext::~BassFileContext()
{
    close();
}

std::shared_ptr<BassFileContext> BassFileContext::Create(std::shared_ptr<CachingFileReader> reader)
{
    auto context = std::make_shared<BassFileContext>(std::move(reader));
    size_t live = 0;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        // The map's reference keeps the object alive while its address is a key, so one key can't
        // come to stand for two contexts.
        g_liveContexts[context.get()] = context;
        live = g_liveContexts.size();
    }
    VLOG(LogLevel::Debug, "BASS: Created file context (%d live).", static_cast<int>(live));
    return context;
}

void BassFileContext::Destroy(BassFileContext* context)
{
    std::shared_ptr<BassFileContext> erased; // released after the lock, so a last reference closes unlocked
    size_t live = 0;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto it = g_liveContexts.find(context);
        // Reached when BASS's close procedure and the decoder's own close both unregister the same
        // context: the second finds no entry. The pointer is compared, not dereferenced, so null
        // ends here too.
        if (it == g_liveContexts.end()) return;
        erased = std::move(it->second);
        g_liveContexts.erase(it);
        live = g_liveContexts.size();
    }
    VLOG(LogLevel::Debug, "BASS: Destroyed file context (%d live).", static_cast<int>(live));
}

std::shared_ptr<BassFileContext> BassFileContext::Find(void* user)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    // The address serves as a key only; one that is no longer registered gives null.
    auto it = g_liveContexts.find(static_cast<BassFileContext*>(user));
    return it == g_liveContexts.end() ? nullptr : it->second;
}

std::shared_ptr<CachingFileReader> BassFileContext::reader()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reader;
}

bool BassFileContext::closed()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closed;
}

void BassFileContext::close()
{
    std::shared_ptr<CachingFileReader> reader;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Moved out under the lock but closed after it, so reader() and closed() don't wait for
        // the reader to shut down. A second close finds null and leaves the reader alone.
        reader = std::move(m_reader);
        m_reader.reset();
        m_closed = true;
    }
    // Closing wakes procedures blocked in the reader; they hold their own
    // reference, so the reader outlives their calls.
    if (reader) reader->close();
}

namespace
{
// The context and its reader, both kept for the whole procedure call.
struct FoundReader
{
    std::shared_ptr<BassFileContext> context;
    std::shared_ptr<CachingFileReader> reader;
};

FoundReader findReader(void* user)
{
    FoundReader found;
    found.context = BassFileContext::Find(user);
    // The reader can be null although the context was found: close() may already have taken it.
    if (found.context) found.reader = found.context->reader();
    return found;
}
} // namespace

void CALLBACK BassCachingNetworkFileClose(void* user)
{
    BassFileContext::Destroy(static_cast<BassFileContext*>(user));
}

QWORD CALLBACK BassCachingNetworkLen(void* user)
{
    const FoundReader found = findReader(user);
    return found.reader ? static_cast<QWORD>(found.reader->length()) : 0;
}

DWORD CALLBACK BassCachingNetworkRead(void* buffer, DWORD length, void* user)
{
    const FoundReader found = findReader(user);
    // The DWORD form of -1, which can't be mistaken for a count of 0 bytes read.
    if (!found.reader) return 0xFFFFFFFF;
    return static_cast<DWORD>(found.reader->read(length, static_cast<char*>(buffer)));
}

BOOL CALLBACK BassCachingNetworkSeek(QWORD offset, void* user)
{
    const FoundReader found = findReader(user);
    return found.reader && found.reader->seek(static_cast<size_t>(offset)) ? TRUE : FALSE;
}

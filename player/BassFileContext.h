#pragma once

#include <bass.h>

#include <map>
#include <memory>
#include <mutex>

class CachingFileReader;

// The user data BASS hands back to the caching network file procedures. A
// process-wide registry of live contexts lets a procedure that BASS calls
// late, after its decoder has gone, find nothing instead of freed memory:
// the registry holds one reference, the decoder another, and each running
// procedure a third for the length of its call.
class BassFileContext
{
public:
    explicit BassFileContext(std::shared_ptr<CachingFileReader> reader);
    ~BassFileContext();
    BassFileContext(const BassFileContext&) = delete;
    BassFileContext& operator=(const BassFileContext&) = delete;

    static std::shared_ptr<BassFileContext> Create(std::shared_ptr<CachingFileReader> reader);
    // Unregisters the pointer; one that is not registered is ignored.
    static void Destroy(BassFileContext* context);
    static std::shared_ptr<BassFileContext> Find(void* user);

    std::shared_ptr<CachingFileReader> reader();
    bool closed();
    // Closes the reader (waking every blocked read) and lets it go.
    void close();

    // The file procedures of BASS_StreamCreateFileUser over a context.
    static const BASS_FILEPROCS Procs;

private:
    std::shared_ptr<CachingFileReader> m_reader; // guarded by m_mutex
    bool m_closed = false;                      // guarded by m_mutex
    std::mutex m_mutex;

    // Both last until the process ends (never destroyed).
    static std::map<BassFileContext*, std::shared_ptr<BassFileContext>>& g_liveContexts; // guarded by g_mutex
    static std::mutex& g_mutex;
};

// The caching network file procedures; user is the raw context pointer.
void CALLBACK BassCachingNetworkFileClose(void* user);
QWORD CALLBACK BassCachingNetworkLen(void* user);
DWORD CALLBACK BassCachingNetworkRead(void* buffer, DWORD length, void* user);
BOOL CALLBACK BassCachingNetworkSeek(QWORD offset, void* user);

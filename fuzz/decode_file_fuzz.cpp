// A whole media file decoded the way the engine plays a download: the
// platform opens it through BASS user file procedures (here over the input
// bytes), with the engine's Opus plug-in loaded, and the stream is pulled to
// its end, then positioned into its middle and pulled again. This reaches
// the container and codec glue, the MP3 gapless header, the iTunes gapless
// comment, the MP4 edit lists and the Opus header.
#include <bass.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "OpusStreamPlugin.h"

namespace
{
struct MemoryFile
{
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

void CALLBACK fileClose(void*) {}

QWORD CALLBACK fileLength(void* user)
{
    return static_cast<MemoryFile*>(user)->size;
}

DWORD CALLBACK fileRead(void* buffer, DWORD length, void* user)
{
    auto* file = static_cast<MemoryFile*>(user);
    const size_t n = std::min<size_t>(length, file->size - file->position);
    std::memcpy(buffer, file->data + file->position, n);
    file->position += n;
    return static_cast<DWORD>(n);
}

BOOL CALLBACK fileSeek(QWORD offset, void* user)
{
    auto* file = static_cast<MemoryFile*>(user);
    if (offset > file->size) return FALSE;
    file->position = static_cast<size_t>(offset);
    return TRUE;
}

// Pulls to the end or up to a bound (a hostile file may claim hours).
void pull(HSTREAM stream, size_t maxBytes)
{
    std::vector<float> block(8192);
    for (size_t total = 0; total < maxBytes;)
    {
        const DWORD got = BASS_ChannelGetData(stream, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
        if (got == 0xFFFFFFFF || got == 0) return;
        if (got > block.size() * sizeof(float)) abort();
        total += got;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool loaded = BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC) != 0;
    (void)loaded;

    MemoryFile file{data, size};
    BASS_FILEPROCS procs{fileClose, fileLength, fileRead, fileSeek};
    const HSTREAM stream =
        BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &procs, &file);
    if (stream == 0) return 0;
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(stream, &info) || info.chans == 0 || info.freq == 0) abort();
    // Ten minutes of stereo at 48 kHz at most.
    constexpr size_t kMaxBytes = 600ull * 48000 * 2 * sizeof(float);
    pull(stream, kMaxBytes);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    if (length != static_cast<QWORD>(-1) && length > 0)
    {
        const QWORD frameBytes = static_cast<QWORD>(info.chans) * sizeof(float);
        BASS_ChannelSetPosition(stream, length / 2 / frameBytes * frameBytes, BASS_POS_BYTE);
        pull(stream, kMaxBytes);
    }
    BASS_StreamFree(stream);
    return 0;
}

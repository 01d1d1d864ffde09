/*
 * Connects BASS and opusfile in both directions. BASSOpusplugin stores BASS's function table and
 * hands out StreamCreateProc, which opens the file with opusfile and registers a BASS stream for
 * it. opusfile reads and seeks through the BassOpus callbacks, which go back to BASS's file
 * functions. Later calls from BASS arrive through AddOnFuncs with the instance pointer given to
 * CreateStream. The plug-in's mutex keeps seeks, length queries and bitrate queries from
 * overlapping on one decoder.
 */
#include "OpusStreamPlugin.h"

#include <opusfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Logger.h"

namespace
{
constexpr DWORD kOpusChannelType = 0x11200;
constexpr QWORD kInvalid = static_cast<QWORD>(-1);

// BASS's add-on table, stored again each time BASS calls the plug-in
// procedure; read by the plug-in's procedures on BASS's threads.
std::atomic<const BASS_FUNCTIONS*> g_bassfunc{nullptr};

const BASS_FUNCTIONS* addOnTable()
{
    return g_bassfunc.load(std::memory_order_acquire);
}
} // namespace

// Entries are matched by position, so their order must follow ADDON_FUNCTIONS.
const ADDON_FUNCTIONS OpusStreamPlugin::AddOnFuncs = {
    ADDON_OWNPOS,
    OpusStreamPlugin::Free,
    OpusStreamPlugin::GetLength,
    nullptr,
    OpusStreamPlugin::GetInfo,
    OpusStreamPlugin::CanSetPosition,
    OpusStreamPlugin::SetPosition,
    nullptr,
    OpusStreamPlugin::Attribute,
};

OpusStreamPlugin::OpusStreamPlugin(BASSFILE bassFile) : OpusStream(nullptr, 0, 128), file(bassFile)
{
    VLOG(LogLevel::Debug, "Opus: Creating stream plugin.");
}

OpusStreamPlugin::~OpusStreamPlugin()
{
    PointerTracker::Destroy(this);
    VLOG(LogLevel::Debug, "Opus: Destroying stream plugin.");
}

namespace
{
// The void pointer was made from an OpusStream pointer, so it has to return to that type before
// the downcast. A direct cast would give a wrong address if the base were not at offset zero.
OpusStreamPlugin* pluginOf(void* instance)
{
    return static_cast<OpusStreamPlugin*>(static_cast<OpusStream*>(instance));
}

// BASS_POS_INEXACT is a modifier on top of the mode, so it is masked off before the comparison.
bool bytesMode(DWORD mode)
{
    return (mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) == BASS_POS_BYTE;
}
} // namespace

int OpusStreamPlugin::BassOpusRead(void* user, unsigned char* buffer, int n)
{
    auto* plugin = pluginOf(user);
    if (n <= 0) return 0;
    const DWORD got = addOnTable()->file.Read(plugin->file, buffer, static_cast<DWORD>(n));
    // BASS reports a failed read as all ones, while opusfile expects a negative number and takes 0
    // as the end of the file.
    return got == 0xFFFFFFFF ? -1 : static_cast<int>(got);
}

// opusfile wants 0 for success. SEEK_SET uses the offset as it is; SEEK_END counts from
// fileLength, so offset -100 in a 1000-byte file seeks to byte 900.
int OpusStreamPlugin::BassOpusSeek(void* user, int64_t offset, int whence)
{
    auto* plugin = pluginOf(user);
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target = offset + static_cast<int64_t>(addOnTable()->file.GetPos(plugin->file, BASS_FILEPOS_CURRENT));
    else if (whence == SEEK_END)
        target = static_cast<int64_t>(plugin->fileLength) + offset;
    // The sign is tested before the cast, since -1 as a QWORD would be a huge position.
    if (target >= 0 && addOnTable()->file.Seek(plugin->file, static_cast<QWORD>(target))) return 0;
    VLOG(LogLevel::Error, "Opus: Failed to seek to %lld bytes.", static_cast<long long>(target));
    return -1;
}

int64_t OpusStreamPlugin::BassOpusTell(void* user)
{
    return static_cast<int64_t>(addOnTable()->file.GetPos(pluginOf(user)->file, BASS_FILEPOS_CURRENT));
}

HSTREAM CALLBACK OpusStreamPlugin::StreamCreateProc(BASSFILE file, DWORD flags)
{
    VLOG(LogLevel::Debug, "Opus: Creating a new stream for file 0x%08x", static_cast<unsigned>(file));
    auto* plugin = new OpusStreamPlugin(file);
    void* instance = static_cast<OpusStream*>(plugin);
    // Has to be set before op_open_callbacks, which seeks relative to the end of the file while
    // opening.
    plugin->fileLength = addOnTable()->file.GetPos(file, BASS_FILEPOS_END);
    // These three of the caller's flags are kept, then the file's own flags are added.
    flags &= BASS_SAMPLE_FLOAT | BASS_STREAM_AUTOFREE | BASS_STREAM_DECODE;
    flags |= addOnTable()->file.GetFlags(file);

    int error = 0;
    bool ok = false;
    {
        // The guard's scope ends before the delete below, because a mutex must not be destroyed
        // while it is locked.
        std::lock_guard<std::mutex> guard(plugin->mutex);
        // opusfile copies this struct, so a local one is enough. Without a close callback, freeing
        // the decoder leaves BASS's file open.
        OpusFileCallbacks callbacks{BassOpusRead, BassOpusSeek, BassOpusTell, nullptr};
        plugin->opusFile.reset(op_open_callbacks(instance, &callbacks, nullptr, 0, &error));
        ok = plugin->initializeOpusFile(true);
    }
    if (!ok)
    {
        VLOG(LogLevel::Error, "Opus: Failed to initialize the stream (Opus error %d)", error);
        delete plugin;
        addOnTable()->SetError(BASS_ERROR_FILEFORM);
        return 0;
    }
    const HSTREAM handle =
        addOnTable()->CreateStream(48000, static_cast<DWORD>(plugin->m_channels), flags, OpusStream::StreamProc, instance, &AddOnFuncs);
    if (handle == 0)
    {
        // There is no stream handle through which BASS could free the instance, so it is freed
        // here.
        Free(instance);
        return 0;
    }
    plugin->m_stream = handle;
    addOnTable()->file.SetStream(file, handle);
    BASS_ChannelLock(handle, FALSE);
    addOnTable()->SetError(BASS_OK);
    return handle;
}

void CALLBACK OpusStreamPlugin::Free(void* instance)
{
    delete pluginOf(instance);
}

// Callers hold the mutex. totalSamples counts samples per channel: 48000 in stereo give 48000 * 2
// * 4 = 384000 bytes. Without a count, the size of the file stands in.
QWORD OpusStreamPlugin::getStreamLength()
{
    if (totalSamples > 0) return static_cast<QWORD>(totalSamples) * m_channels * sizeof(float);
    return addOnTable()->file.GetPos(file, BASS_FILEPOS_END);
}

QWORD CALLBACK OpusStreamPlugin::GetLength(void* instance, DWORD mode)
{
    if (!bytesMode(mode))
    {
        addOnTable()->SetError(BASS_ERROR_NOTAVAIL);
        return kInvalid;
    }
    auto* plugin = pluginOf(instance);
    std::lock_guard<std::mutex> guard(plugin->mutex);
    return plugin->getStreamLength();
}

void CALLBACK OpusStreamPlugin::GetInfo(void* instance, BASS_CHANNELINFO* info)
{
    auto* plugin = pluginOf(instance);
    std::memset(info, 0, sizeof(*info));
    info->freq = 48000;
    info->chans = static_cast<DWORD>(plugin->m_channels);
    info->ctype = kOpusChannelType;
}

BOOL CALLBACK OpusStreamPlugin::CanSetPosition(void* instance, QWORD position, DWORD mode)
{
    if (!bytesMode(mode))
    {
        addOnTable()->SetError(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    auto* plugin = pluginOf(instance);
    std::lock_guard<std::mutex> guard(plugin->mutex);
    // The end itself is refused: with a length of 384000, the last accepted position is 383999.
    if (position >= plugin->getStreamLength())
    {
        addOnTable()->SetError(BASS_ERROR_POSITION);
        return FALSE;
    }
    return TRUE;
}

QWORD CALLBACK OpusStreamPlugin::SetPosition(void* instance, QWORD position, DWORD mode)
{
    auto* plugin = pluginOf(instance);
    std::lock_guard<std::mutex> guard(plugin->mutex);
    // Guards the division below against a channel count of zero.
    const int channels = std::max(plugin->m_channels, 1);
    // Turns bytes into samples per channel: 384000 / 2 / 4 = 48000 in stereo, one second at 48
    // kHz. A remainder is dropped.
    const auto sample = static_cast<int64_t>(position / static_cast<QWORD>(channels) / sizeof(float));
    if (!plugin->opusFile || op_pcm_seek(plugin->opusFile.get(), sample) != 0)
    {
        VLOG(LogLevel::Debug, "Opus: Failed to seek to %lld samples", static_cast<long long>(sample));
        addOnTable()->SetError(BASS_ERROR_NOTAVAIL);
        return kInvalid;
    }
    // A failed seek has returned by now and leaves this state as it was. Audio decoded for the old
    // position is discarded under the same lock as the seek.
    plugin->samplesOutput = sample;
    plugin->reading.store(true);
    plugin->decodedBuffer.clear(0);
    VLOG(LogLevel::Debug, "Opus: Successfully seeked to %lld samples.", static_cast<long long>(sample));
    return position;
}

BOOL CALLBACK OpusStreamPlugin::Attribute(void* instance, DWORD attribute, float* value, BOOL)
{
    auto* plugin = pluginOf(instance);
    if (attribute == BASS_ATTRIB_BITRATE)
    {
        std::lock_guard<std::mutex> guard(plugin->mutex);
        // -1 asks for the average over the whole stream, in bits per second. Without a decoder the
        // answer is 0.
        const int bitrate = plugin->opusFile ? static_cast<int>(op_bitrate(plugin->opusFile.get(), -1)) : 0;
        VLOG(LogLevel::Debug, "Opus: Bitrate is %d", bitrate);
        *value = static_cast<float>(bitrate / 1000);
        return TRUE;
    }
    VLOG(LogLevel::Debug, "Opus: Attribute %d not supported.", static_cast<int>(attribute));
    return FALSE;
}

const void* CALLBACK BASSOpusplugin(DWORD face)
{
    static const BASS_PLUGINFORM pluginFormats[] = {{kOpusChannelType, "Opus", "*.opus"}};
    // The 1 is the number of entries in pluginFormats and must change with it. Both are static
    // because BASS reads them after this call has returned.
    static const BASS_PLUGININFO pluginInfo = {0x01000000, 1, pluginFormats};
    // Stored before a pointer is returned, so StreamCreateProc finds the table set when BASS calls
    // it.
    g_bassfunc.store(static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON)), std::memory_order_release);
    switch (face)
    {
    case BASSPLUGIN_INFO: return &pluginInfo;
    case BASSPLUGIN_CREATE: return reinterpret_cast<const void*>(&OpusStreamPlugin::StreamCreateProc);
    default: VLOG(LogLevel::Error, "Opus: BASS plugin requested unknown xface %d.", static_cast<int>(face)); return nullptr;
    }
}

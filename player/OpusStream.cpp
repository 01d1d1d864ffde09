#include "OpusStream.h"

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BassHandles.h"
#include "CachingFileReader.h"
#include "Logger.h"
#include "StreamRecorder.h"

namespace
{
constexpr size_t kDecodedBufferSize = 131072;
constexpr double kSampleRate = 48000;
constexpr DWORD kOpusChannelType = 0x11200;
constexpr QWORD kInvalid = static_cast<QWORD>(-1);

// BASS's add-on table, stored again each time BASS calls the plug-in
// procedure; read by the plug-in's procedures on BASS's threads.
std::atomic<const BASS_FUNCTIONS*> g_bassfunc{nullptr};

const BASS_FUNCTIONS* addOnTable()
{
    return g_bassfunc.load(std::memory_order_acquire);
}

// Output channel j takes input channel map[j]: Vorbis order (L, C, R, rear,
// LFE) to BASS's (L, R, C, LFE, rear).
const int* channelMap(int channels)
{
    static const int map3[] = {0, 2, 1};
    static const int map4[] = {0, 1, 2, 3};
    static const int map5[] = {0, 2, 1, 3, 4};
    static const int map6[] = {0, 2, 1, 5, 3, 4};
    static const int map7[] = {0, 2, 1, 6, 5, 3, 4};
    static const int map8[] = {0, 2, 1, 7, 5, 6, 3, 4};
    switch (channels)
    {
    case 3: return map3;
    case 4: return map4;
    case 5: return map5;
    case 6: return map6;
    case 7: return map7;
    case 8: return map8;
    default: return nullptr;
    }
}
} // namespace

OpusStream::OpusStream(std::shared_ptr<CachingFileReader> reader, double duration, int conversionBitrate)
    : AudioStream(std::move(reader), duration),
      decodedBuffer(kDecodedBufferSize),
      recorder(std::make_shared<StreamRecorder>("Opus")),
      conversionBitrate(conversionBitrate)
{
}

OpusStream::~OpusStream()
{
    PointerTracker::Destroy(this);
    std::lock_guard<std::mutex> guard(mutex);
    if (opusFile) op_free(opusFile);
    opusFile = nullptr;
}

void OpusStream::RemapOpusToBassLayout(float* samples, unsigned frames, int channels)
{
    const int* map = channelMap(channels);
    if (!map) return;
    std::vector<float> source(samples, samples + static_cast<size_t>(frames) * channels);
    for (unsigned frame = 0; frame < frames; ++frame)
    {
        const float* in = source.data() + static_cast<size_t>(frame) * channels;
        float* out = samples + static_cast<size_t>(frame) * channels;
        for (int j = 0; j < channels; ++j) out[j] = in[map[j]];
    }
}

int OpusStream::OpusRead(void* user, unsigned char* buffer, int n)
{
    auto* self = static_cast<OpusStream*>(user);
    const long got = self->m_reader->read(static_cast<size_t>(n), reinterpret_cast<char*>(buffer));
    return got < 0 ? -1 : static_cast<int>(got);
}

int OpusStream::OpusSeek(void* user, int64_t offset, int whence)
{
    auto* self = static_cast<OpusStream*>(user);
    int64_t target = 0;
    switch (whence)
    {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = offset + static_cast<int64_t>(self->m_reader->tell()); break;
    case SEEK_END: target = offset + static_cast<int64_t>(self->m_reader->length()); break;
    default: target = 0; break;
    }
    if (target < 0) return -1;
    return self->m_reader->seek(static_cast<size_t>(target)) ? 0 : -1;
}

int64_t OpusStream::OpusTell(void* user)
{
    return static_cast<int64_t>(static_cast<OpusStream*>(user)->m_reader->tell());
}

HSTREAM OpusStream::doOpen(int startOffset, int endOffset)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (startOffset != 0)
    {
        m_reader->setTranscodeOffset(startOffset);
        timeOffset = startOffset / 1000.0;
    }
    m_reader->open(0);
    openOpusFile(false);
    const HSTREAM ret = CheckBass(
        BASS_StreamCreate(48000, static_cast<DWORD>(m_channels), BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc,
                          static_cast<OpusStream*>(this)),
        "ret = BASS_StreamCreate((DWORD)48000, (DWORD)m_channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, "
        "this)");
    // The end is in media time, like the start; the stream's time 0 is the
    // transcode's start.
    const double end = endOffset / 1000.0 - timeOffset;
    if (ret != 0 && endOffset > 0 && end > 0)
        CheckBass(BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, end), BASS_POS_END | BASS_POS_BYTE),
                  "BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0), "
                  "BASS_POS_END | BASS_POS_BYTE)");
    return ret;
}

bool OpusStream::openOpusFile(bool seekableSource)
{
    samplesOutput = 0;
    totalSamples = 0;
    decodedBuffer.clear(0);
    VLOG(LogLevel::Debug, "Opus: Opening file at offset %.1f sec (seekable: %d).", timeOffset,
         static_cast<int>(seekableSource));
    OpusFileCallbacks callbacks{};
    callbacks.read = OpusRead;
    if (seekableSource)
    {
        callbacks.seek = OpusSeek;
        callbacks.tell = OpusTell;
    }
    if (opusFile) op_free(opusFile);
    int error = 0;
    opusFile = op_open_callbacks(static_cast<OpusStream*>(this), &callbacks, nullptr, 0, &error);
    if (error != 0) VLOG(LogLevel::Error, "Opus: Failed to open file: %d.", error);
    return initializeOpusFile(seekableSource);
}

bool OpusStream::initializeOpusFile(bool seekableSource)
{
    if (!opusFile) return false;
    m_channels = op_channel_count(opusFile, -1);
    seekable = seekableSource;
    VLOG(LogLevel::Info, "Opus: The stream (seekable: %d) has %d channels.", static_cast<int>(seekable), m_channels);
    if (seekable && (!m_reader || m_reader->isFullyCached()))
    {
        const int64_t total = op_pcm_total(opusFile, -1);
        if (total > 0)
        {
            VLOG(LogLevel::Debug, "Opus: The stream has %lld samples.", static_cast<long long>(total));
            totalSamples = total;
        }
    }
    prepareBuffers();
    return true;
}

void OpusStream::prepareBuffers()
{
    const size_t floats = m_channels > 0 ? static_cast<size_t>(m_channels) * kMaxFrameSamples : 2 * kMaxFrameSamples;
    block.resize(floats);
    // The ring takes a block whole: keep room for two of the largest.
    const size_t needed = 2 * floats * sizeof(float);
    if (decodedBuffer.maxDataSize() < needed) decodedBuffer.resize(needed);
}

void OpusStream::updateTotalSamplesFromCache()
{
    int error = 0;
    OggOpusFile* file = op_open_file(m_reader->path().c_str(), &error);
    if (!file) return;
    const int64_t total = op_pcm_total(file, -1);
    if (total < 1)
        VLOG(LogLevel::Error, "Opus: Failed to retrieve total samples.");
    else
    {
        VLOG(LogLevel::Debug, "Opus: The stream has %lld samples.", static_cast<long long>(total));
        totalSamples = total;
    }
    op_free(file);
}

DWORD CALLBACK OpusStream::StreamProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* self = static_cast<OpusStream*>(user);
    PointerTracker::ScopedLock lock(self);
    if (!lock.isValid())
    {
        VLOG(LogLevel::Error, "Opus: StreamProc called after stream was deleted.");
        return BASS_STREAMPROC_END;
    }
    return self->read(buffer, length);
}

DWORD OpusStream::read(void* buffer, DWORD length)
{
    std::lock_guard<std::mutex> guard(mutex);
    const size_t blockBytes = block.size() * sizeof(float);
    // A block goes into the ring whole, so decode only while the largest fits.
    while (opusFile && reading.load() && decodedBuffer.dataSize() < length && decodedBuffer.freeSize() >= blockBytes)
    {
        const int ret = op_read_float(opusFile, block.data(), static_cast<int>(block.size()), nullptr);
        if (ret == OP_HOLE) continue;
        if (ret < 0 || (ret == 0 && (!m_reader || m_reader->atEndOfFile())))
        {
            VLOG(LogLevel::Debug, "Opus: No more data to read (ret: %d, asked to read: %d).", ret,
                 static_cast<int>(block.size()));
            reading.store(false);
            break;
        }
        if (ret == 0) break; // nothing more for now; the next call asks again
        int64_t samples = ret;
        if (totalSamples > 0)
        {
            const int64_t remaining = totalSamples - samplesOutput;
            if (remaining <= 0)
                samples = 0;
            else if (remaining < samples)
            {
                VLOG(LogLevel::Debug, "Opus: Skipping %lld samples of encoder padding.",
                     static_cast<long long>(samples - remaining));
                samples = remaining;
            }
        }
        if (samples > 0)
        {
            RemapOpusToBassLayout(block.data(), static_cast<unsigned>(samples), m_channels);
            const size_t bytes = static_cast<size_t>(samples) * m_channels * sizeof(float);
            decodedBuffer.write(reinterpret_cast<const char*>(block.data()), bytes);
            recorder->write(block.data(), bytes);
            samplesOutput += samples;
        }
    }
    if (opusFile && totalSamples == 0 && m_reader && m_reader->isFullyCached()) updateTotalSamplesFromCache();

    const size_t available = decodedBuffer.dataSize();
    if (available != 0)
    {
        const size_t count = std::min<size_t>(length, available);
        decodedBuffer.read(static_cast<char*>(buffer), count);
        return static_cast<DWORD>(count);
    }
    const bool aborted = m_reader && m_reader->isAborted();
    VLOG(LogLevel::Info, "Opus: Stream processing has completed (reading: %d, aborted: %d, samples output: %d)",
         static_cast<int>(reading.load()), static_cast<int>(aborted), static_cast<int>(samplesOutput));
    return !reading.load() || aborted ? BASS_STREAMPROC_END : 0;
}

double OpusStream::position()
{
    return AudioStream::position() + timeOffset;
}

double OpusStream::buffered()
{
    if (m_reader && m_reader->hasLength() && m_reader->length() == INDETERMINATE_LENGTH_PLACEHOLDER && m_duration > 0)
    {
        const auto estimate = static_cast<uint64_t>(conversionBitrate * (m_duration * 1000) / 8);
        if (estimate == 0) return 0;
        return std::min(99.0, static_cast<double>(m_reader->cachedLength()) / static_cast<double>(estimate) * 100);
    }
    return AudioStream::buffered();
}

bool OpusStream::seek(double seconds)
{
    std::lock_guard<std::mutex> guard(mutex);
    // A target before the start is the start.
    if (!(seconds > 0)) seconds = 0;
    reading.store(false);
    CheckBass(BASS_ChannelSetPosition(getStream(), 0, BASS_POS_BYTE), "BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    if (!seekable && m_reader->isFullyCached())
    {
        VLOG(LogLevel::Info, "Opus: Switching Opus stream over to being seekable.");
        m_reader->seek(0);
        openOpusFile(true);
    }
    bool ok = false;
    if (seekable)
    {
        const auto sample = static_cast<int64_t>(kSampleRate * seconds);
        ok = opusFile && op_pcm_seek(opusFile, sample) == 0;
        VLOG(LogLevel::Debug, "Opus: Seeking to %d samples with success %d", static_cast<int>(sample),
             static_cast<int>(ok));
        if (ok) samplesOutput = sample;
    }
    else
    {
        VLOG(LogLevel::Debug, "Opus: Restarting transcode to seek to %.2f seconds.", seconds);
        m_reader->setTranscodeOffset(static_cast<int>(std::lround(seconds * 1000)));
        timeOffset = seconds;
        m_reader->restart();
        ok = openOpusFile(false);
    }
    if (ok)
    {
        reading.store(true);
        decodedBuffer.clear(0);
        timeOffset = seconds;
    }
    return true;
}

// ---- The plug-in -----------------------------------------------------------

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
OpusStreamPlugin* pluginOf(void* instance)
{
    return static_cast<OpusStreamPlugin*>(static_cast<OpusStream*>(instance));
}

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
    return got == 0xFFFFFFFF ? -1 : static_cast<int>(got);
}

int OpusStreamPlugin::BassOpusSeek(void* user, int64_t offset, int whence)
{
    auto* plugin = pluginOf(user);
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target = offset + static_cast<int64_t>(addOnTable()->file.GetPos(plugin->file, BASS_FILEPOS_CURRENT));
    else if (whence == SEEK_END)
        target = static_cast<int64_t>(plugin->fileLength) + offset;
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
    plugin->fileLength = addOnTable()->file.GetPos(file, BASS_FILEPOS_END);
    flags &= BASS_SAMPLE_FLOAT | BASS_STREAM_AUTOFREE | BASS_STREAM_DECODE;
    flags |= addOnTable()->file.GetFlags(file);

    int error = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(plugin->mutex);
        OpusFileCallbacks callbacks{BassOpusRead, BassOpusSeek, BassOpusTell, nullptr};
        plugin->opusFile = op_open_callbacks(instance, &callbacks, nullptr, 0, &error);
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
    const int channels = std::max(plugin->m_channels, 1);
    const auto sample = static_cast<int64_t>(position / static_cast<QWORD>(channels) / sizeof(float));
    if (!plugin->opusFile || op_pcm_seek(plugin->opusFile, sample) != 0)
    {
        VLOG(LogLevel::Debug, "Opus: Failed to seek to %lld samples", static_cast<long long>(sample));
        addOnTable()->SetError(BASS_ERROR_NOTAVAIL);
        return kInvalid;
    }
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
        const int bitrate = plugin->opusFile ? static_cast<int>(op_bitrate(plugin->opusFile, -1)) : 0;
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
    static const BASS_PLUGININFO pluginInfo = {0x01000000, 1, pluginFormats};
    g_bassfunc.store(static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON)), std::memory_order_release);
    switch (face)
    {
    case BASSPLUGIN_INFO: return &pluginInfo;
    case BASSPLUGIN_CREATE: return reinterpret_cast<const void*>(&OpusStreamPlugin::StreamCreateProc);
    default: VLOG(LogLevel::Error, "Opus: BASS plugin requested unknown xface %d.", static_cast<int>(face)); return nullptr;
    }
}

/*
 * Opens a file for the library as a decoded float stream. answerFace publishes the plug-in's
 * formats and hands out createStream, which puts a file source over the library's handle, opens a
 * decoder on that source and registers both as one PluginStream. From then on the library reaches
 * the stream through the static procedures, each given the PluginStream pointer back as its user
 * or instance argument. Reads and seeks share the decoder under one mutex, and Free ends the
 * instance's life.
 */
#include "FormatPlugin.h"

#include "core/FileSource.h"
#include "core/Log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace bassplugin {

namespace {

// The library hands out one static table, so references kept to it stay valid for the life of a
// stream.
const BASS_FUNCTIONS* table()
{
    return static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON));
}

// The file the library opened for the plug-in, read through the table.
class AddOnFileSource : public bassimpl::FileSource
{
public:
    AddOnFileSource(const BASS_FUNCTIONS& funcs, BASSFILE file) : m_funcs(funcs), m_file(file) {}

    int64_t read(void* buffer, size_t size) override
    {
        // The table reports failure as the DWORD -1, which would widen to 4294967295 bytes, so it
        // is turned into a signed -1 first.
        const DWORD got = m_funcs.file.Read(m_file, buffer, static_cast<DWORD>(size));
        return got == static_cast<DWORD>(-1) ? -1 : static_cast<int64_t>(got);
    }
    bool seek(uint64_t position) override { return m_funcs.file.Seek(m_file, position) != FALSE; }
    uint64_t tell() const override
    {
        const QWORD position = m_funcs.file.GetPos(m_file, BASS_FILEPOS_CURRENT);
        return position == static_cast<QWORD>(-1) ? 0 : position;
    }
    int64_t length() override
    {
        const QWORD length = m_funcs.file.GetPos(m_file, BASS_FILEPOS_END);
        return length == static_cast<QWORD>(-1) ? -1 : static_cast<int64_t>(length);
    }
    void close() override {} // the library closes its file with the stream

private:
    const BASS_FUNCTIONS& m_funcs;
    const BASSFILE m_file;
};

// One stream of the plug-in: its file and its decoder. The library calls
// its procedures on the pulling thread and on the callers' threads.
class PluginStream
{
public:
    PluginStream(const PluginFormats& formats, std::unique_ptr<AddOnFileSource> source,
                 std::unique_ptr<bassimpl::FfmpegDecoder> decoder)
        : m_formats(formats), m_source(std::move(source)), m_decoder(std::move(decoder))
    {
    }

    // Delivers whole frames only: with stereo floats a frame is 8 bytes, so a length of 4100 gives
    // at most 512 frames, or 4096 bytes. The end flag is combined with the byte count, so the last
    // samples and the end can arrive in one call.
    static DWORD CALLBACK Read(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<PluginStream*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        const int frameBytes = self->m_decoder->channels() * static_cast<int>(sizeof(float));
        bool ended = false;
        const int frames =
            self->m_decoder->read(static_cast<float*>(buffer), static_cast<int>(length / frameBytes), ended);
        const DWORD bytes = static_cast<DWORD>(frames * frameBytes);
        return ended ? bytes | BASS_STREAMPROC_END : bytes;
    }

    static void CALLBACK Free(void* inst) { delete static_cast<PluginStream*>(inst); }

    // Answers in bytes of decoded float output, not of the file: 44100 stereo frames give 352800.
    // The inexact bit is masked off before the mode is compared; any other mode, or a length the
    // decoder doesn't know, fails with -1.
    static QWORD CALLBACK GetLength(void* inst, DWORD mode)
    {
        auto* self = static_cast<PluginStream*>(inst);
        const int64_t frames = self->m_decoder->lengthFrames();
        if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE || frames < 0) {
            table()->SetError(BASS_ERROR_NOTAVAIL);
            return static_cast<QWORD>(-1);
        }
        return static_cast<QWORD>(frames) * self->frameBytes();
    }

    static void CALLBACK GetInfo(void* inst, BASS_CHANNELINFO* info)
    {
        auto* self = static_cast<PluginStream*>(inst);
        const DWORD ctype = self->m_decoder->ctype();
        // A type of 0 or the generic "other" type says nothing about the format, so the plug-in's
        // declared type replaces it.
        info->ctype = ctype && ctype != BASS_CTYPE_STREAM_OTHER ? ctype : self->m_formats.ctype;
        info->origres = static_cast<DWORD>(self->m_decoder->resolution());
    }

    static BOOL CALLBACK CanSetPosition(void* inst, QWORD position, DWORD mode)
    {
        auto* self = static_cast<PluginStream*>(inst);
        if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE) {
            table()->SetError(BASS_ERROR_NOTAVAIL);
            return FALSE;
        }
        const int64_t frames = self->m_decoder->lengthFrames();
        // The end itself is a valid target: with 1000 stereo frames, byte 8000 is frame 1000 and
        // passes, while byte 8008 is frame 1001 and is refused. With an unknown length the check
        // is skipped and SetPosition decides.
        if (frames >= 0 && position / self->frameBytes() > static_cast<QWORD>(frames)) {
            table()->SetError(BASS_ERROR_POSITION);
            return FALSE;
        }
        return TRUE;
    }

    // Takes the lock because a pull may be inside Read on another thread. A position inside a
    // frame is rounded down to that frame for the decoder, but the value returned is the one
    // passed in.
    static QWORD CALLBACK SetPosition(void* inst, QWORD position, DWORD mode)
    {
        auto* self = static_cast<PluginStream*>(inst);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (!self->m_decoder->seek(position / self->frameBytes())) {
            table()->SetError(BASS_ERROR_POSITION);
            return static_cast<QWORD>(-1);
        }
        return position;
    }

    static BOOL CALLBACK Attribute(void* inst, DWORD attrib, float* value, BOOL set)
    {
        auto* self = static_cast<PluginStream*>(inst);
        // Only reading the bitrate is handled here. FALSE for the rest sets no error and lets the
        // library's stream answer for itself.
        if (attrib != BASS_ATTRIB_BITRATE || set)
            return FALSE;
        *value = self->m_decoder->bitrate();
        return TRUE;
    }

    int channels() const { return m_decoder->channels(); }
    int rate() const { return m_decoder->rate(); }

private:
    QWORD frameBytes() const { return static_cast<QWORD>(m_decoder->channels()) * sizeof(float); }

    const PluginFormats& m_formats;
    std::mutex m_mutex; // guards the decoder's reads and seeks
    // Must stay declared before m_decoder: members are destroyed in reverse order, so the decoder
    // goes while its source still exists.
    std::unique_ptr<AddOnFileSource> m_source; // read by m_decoder
    std::unique_ptr<bassimpl::FfmpegDecoder> m_decoder;
};

// The initialiser is positional, so the entries must keep the field order of ADDON_FUNCTIONS, with
// nullptr holding the place of a procedure that isn't offered.
const ADDON_FUNCTIONS kFunctions = {
    ADDON_OWNPOS,
    PluginStream::Free,
    PluginStream::GetLength,
    nullptr, // GetTags
    PluginStream::GetInfo,
    PluginStream::CanSetPosition,
    PluginStream::SetPosition,
    nullptr, // GetPosition
    PluginStream::Attribute,
};

// The plug-in's formats, for the create procedure (one plug-in per library;
// every opening thread asks for a face, so it is set atomically).
std::atomic<const PluginFormats*> g_formats{nullptr};

HSTREAM CALLBACK createStream(BASSFILE file, DWORD flags)
{
    const BASS_FUNCTIONS* funcs = table();
    const PluginFormats* formats = g_formats.load();
    if (!funcs || !formats)
        return 0;
    // Lives on the heap because the decoder is opened on a reference to it; moving the pointer
    // into PluginStream later leaves the object where it is.
    auto source = std::make_unique<AddOnFileSource>(*funcs, file);
    bassimpl::DecodeOptions options;
    options.family = formats->family;
    options.mono = (flags & BASS_SAMPLE_MONO) != 0;
    options.dsdGainDb = static_cast<int32_t>(BASS_GetConfig(BASS_CONFIG_DSD_GAIN));
    int error = BASS_OK;
    auto decoder = bassimpl::FfmpegDecoder::open(*source, options, error);
    if (!decoder) {
        funcs->SetError(error);
        return 0;
    }
    auto* stream = new PluginStream(*formats, std::move(source), std::move(decoder));
    // Request flags outside these four are dropped before the file's own flags are added.
    flags = (flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_AUTOFREE | BASS_STREAM_DECODE | BASS_SAMPLE_MONO)) |
            funcs->file.GetFlags(file);
    // Rate and channel count come from the opened decoder. On success the handle returns with its
    // channel lock held by this thread.
    const HSTREAM handle = funcs->CreateStream(static_cast<DWORD>(stream->rate()), static_cast<DWORD>(stream->channels()),
                                               flags, PluginStream::Read, stream, &kFunctions);
    if (!handle) {
        PluginStream::Free(stream); // the library keeps its error
        return 0;
    }
    // The file has to be attached before the lock is released, or the stream could be pulled
    // without it.
    funcs->file.SetStream(file, handle);
    BASS_ChannelLock(handle, FALSE);
    funcs->SetError(BASS_OK);
    return handle;
}

} // namespace

const void* answerFace(const PluginFormats& formats, DWORD face)
{
    // Stored before createStream can be handed out, so that procedure finds the formats set. Only
    // the address is kept, so the record must outlive every stream made from it.
    g_formats.store(&formats);
    switch (face) {
    case BASSPLUGIN_INFO:
        return &formats.info;
    case BASSPLUGIN_CREATE:
        return reinterpret_cast<const void*>(&createStream);
    default:
        bassimpl::logLine("format plug-in asked for unknown face %u", static_cast<unsigned>(face));
        return nullptr;
    }
}

} // namespace bassplugin

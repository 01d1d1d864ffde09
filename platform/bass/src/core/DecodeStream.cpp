/*
 * Joins a byte source and an FFmpeg decoder into a channel. createFileStream may wrap the source
 * for read-ahead, offers it to the plug-ins, and otherwise opens the built-in decoder, builds the
 * stream, attaches the source and registers the result. From then on produce and seekTo pass the
 * channel's pulls and seeks to the decoder.
 */
#include "core/DecodeStream.h"

#include "core/Config.h"
#include "core/Errors.h"
#include "core/FfmpegDecoder.h"
#include "core/FileSource.h"
#include "core/Plugins.h"
#include "core/Registry.h"

namespace bassimpl {

namespace {

int channelsOf(const FfmpegDecoder& decoder)
{
    return decoder.channels();
}

} // namespace

// The base class is initialised before the members, so the decoder can still be asked for its
// format here; only afterwards is it moved into m_decoder.
DecodeStream::DecodeStream(std::unique_ptr<FileSource> source, std::unique_ptr<FfmpegDecoder> decoder, DWORD flags)
    : Channel(decoder->rate(), channelsOf(*decoder), flags | BASS_SAMPLE_FLOAT, decoder->ctype()),
      m_source(std::move(source)), m_decoder(std::move(decoder))
{
}

DecodeStream::~DecodeStream()
{
    // The decoder reads through a raw pointer to the source, so it has to go before the source is
    // closed.
    m_decoder.reset();
    if (m_source)
        m_source->close();
}

void DecodeStream::attachSource()
{
    // shared_from_this needs an existing shared owner, so this cannot run in the constructor.
    m_source->attach(shared_from_this());
}

int64_t DecodeStream::lengthFrames() const
{
    return m_decoder->lengthFrames();
}

bool DecodeStream::getAttribute(DWORD attrib, float& value)
{
    if (attrib == BASS_ATTRIB_BITRATE) {
        value = m_decoder->bitrate();
        return true;
    }
    return Channel::getAttribute(attrib, value);
}

bool DecodeStream::setAttribute(DWORD attrib, float value)
{
    if (attrib == BASS_ATTRIB_BITRATE) {
        setError(BASS_ERROR_ILLTYPE);
        return false;
    }
    return Channel::setAttribute(attrib, value);
}

void DecodeStream::fillInfo(BASS_CHANNELINFO& info) const
{
    Channel::fillInfo(info);
    info.origres = static_cast<DWORD>(m_decoder->resolution());
    info.filename = m_source->name();
}

int DecodeStream::produce(float* out, int frames, bool& ended)
{
    return m_decoder->read(out, frames, ended);
}

bool DecodeStream::seekTo(uint64_t frame, bool inexact)
{
    if (!m_decoder->seek(frame)) {
        setError(BASS_ERROR_POSITION);
        return false;
    }
    return true;
}

void DecodeStream::onFinalize()
{
    m_source->close();
}

HSTREAM createFileStream(std::unique_ptr<FileSource> source, DWORD flags)
{
    if (flags & BASS_ASYNCFILE) {
        size_t buffer = Config::get().value(BASS_CONFIG_ASYNCFILE_BUFFER);
        source = openAsyncSource(std::move(source), buffer);
    }
    HSTREAM plugged = createPluginStream(source, flags);
    if (plugged)
        return ok(plugged);
    // A plug-in can take the source over and still give no handle; nothing is left to decode then.
    if (!source)
        return fail(BASS_ERROR_FILEFORM, HSTREAM(0));
    int error = BASS_OK;
    // The plug-ins may have read from the source, so decoding starts again from byte 0.
    if (!source->seek(0)) {
        source->close();
        return fail(BASS_ERROR_FILEFORM, HSTREAM(0));
    }
    DecodeOptions options;
    options.mono = (flags & BASS_SAMPLE_MONO) != 0;
    // Options are stored unsigned; the cast brings negative gains back, 0xFFFFFFFA being -6 dB.
    options.dsdGainDb = static_cast<int32_t>(Config::get().value(BASS_CONFIG_DSD_GAIN));
    auto decoder = FfmpegDecoder::open(*source, options, error);
    if (!decoder) {
        source->close();
        return fail(error, HSTREAM(0));
    }
    auto stream = std::make_shared<DecodeStream>(std::move(source), std::move(decoder),
                                                 flags & ~static_cast<DWORD>(BASS_ASYNCFILE | BASS_UNICODE));
    stream->attachSource();
    DWORD handle = Registry::get().add(stream);
    if (!handle)
        return fail(BASS_ERROR_MEM, HSTREAM(0));
    return ok(handle);
}

} // namespace bassimpl

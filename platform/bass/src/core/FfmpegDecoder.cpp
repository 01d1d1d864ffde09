/*
 * Decodes audio through FFmpeg into interleaved float frames at one fixed rate and channel count.
 * Opening reads the headers, decodes a first frame to fix where frame 0 lies, and settles length
 * and bitrate. After that, read copies from m_pending and calls decodeFrame when it runs dry;
 * decodeFrame moves packets from the demuxer to the codec, and takeFrame converts and appends what
 * comes out. A seek either skips ahead within m_pending or moves the demuxer and lets takeFrame
 * drop what lies before the target. m_nextOut is the frame number of the first unread sample
 * throughout.
 */
#include "core/FfmpegDecoder.h"

#include "core/FileSource.h"
#include "core/Log.h"
#include "core/Mp3Gapless.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bassimpl {

namespace {

constexpr int kIoBufferSize = 32768;

// FFmpeg's read callback. FFmpeg expects the end of the data as AVERROR_EOF and not as a count of
// 0, so the two are translated here; a short count is fine.
int readPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* source = static_cast<FileSource*>(opaque);
    int64_t got = source->readSome(buffer, static_cast<size_t>(size));
    if (got < 0)
        return AVERROR(EIO);
    if (got == 0)
        return AVERROR_EOF;
    return static_cast<int>(got);
}

// FFmpeg's seek callback: works out an absolute byte target and returns it. An offset of -128 from
// the end of a 1000-byte file gives 872.
int64_t seekPacket(void* opaque, int64_t offset, int whence)
{
    auto* source = static_cast<FileSource*>(opaque);
    // This request asks only for the size and must not move the position.
    if (whence & AVSEEK_SIZE) {
        int64_t length = source->length();
        return length >= 0 ? length : AVERROR(ENOSYS);
    }
    // The force bit can be combined with the origin and would keep the switch from matching.
    whence &= ~AVSEEK_FORCE;
    int64_t target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<int64_t>(source->tell()) + offset;
        break;
    case SEEK_END: {
        int64_t length = source->length();
        if (length < 0)
            return AVERROR(ENOSYS);
        target = length + offset;
        break;
    }
    default:
        return AVERROR(EINVAL);
    }
    // The sign is tested first, because a negative target would turn into a huge offset in the
    // unsigned cast.
    if (target < 0 || !source->seek(static_cast<uint64_t>(target)))
        return AVERROR(EIO);
    return target;
}

// The codec alone does not settle the type: FLAC, AAC and PCM also depend on the container. FFmpeg
// names its MP4 demuxer with a comma-separated list, hence the substring search, while ogg and wav
// are compared whole.
DWORD channelType(const AVFormatContext& format, AVCodecID codec)
{
    const char* container = format.iformat ? format.iformat->name : "";
    const bool mp4 = std::strstr(container, "mp4") || std::strstr(container, "mov");
    const bool ogg = std::strcmp(container, "ogg") == 0;
    switch (codec) {
    case AV_CODEC_ID_MP3:
        return BASS_CTYPE_STREAM_MP3;
    case AV_CODEC_ID_MP2:
        return BASS_CTYPE_STREAM_MP2;
    case AV_CODEC_ID_MP1:
        return BASS_CTYPE_STREAM_MP1;
    case AV_CODEC_ID_FLAC:
        return ogg ? BASS_CTYPE_STREAM_FLAC_OGG : BASS_CTYPE_STREAM_FLAC;
    case AV_CODEC_ID_AAC:
        return mp4 ? BASS_CTYPE_STREAM_MP4 : BASS_CTYPE_STREAM_AAC;
    case AV_CODEC_ID_ALAC:
        return BASS_CTYPE_STREAM_ALAC;
    case AV_CODEC_ID_OPUS:
        return BASS_CTYPE_STREAM_OPUS;
    case AV_CODEC_ID_VORBIS:
        return BASS_CTYPE_STREAM_VORBIS;
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE:
        return std::strcmp(container, "wav") == 0 ? BASS_CTYPE_STREAM_WAV_FLOAT : BASS_CTYPE_STREAM_OTHER;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_U8:
        return std::strcmp(container, "wav") == 0 ? BASS_CTYPE_STREAM_WAV_PCM : BASS_CTYPE_STREAM_OTHER;
    default:
        return BASS_CTYPE_STREAM_OTHER;
    }
}

template <typename T>
float toFloat(T value);
template <>
float toFloat<uint8_t>(uint8_t value)
{
    // Unsigned 8-bit audio has its silence at 128, so 0 becomes -1.0, 128 becomes 0 and 255 about
    // 0.992.
    return (static_cast<int>(value) - 128) * (1.0f / 128.0f);
}
template <>
float toFloat<int16_t>(int16_t value)
{
    // Full scale is 32768, so -32768 gives exactly -1.0 and 32767 stays just below 1.0.
    return value * (1.0f / 32768.0f);
}
template <>
float toFloat<int32_t>(int32_t value)
{
    return static_cast<float>(value * (1.0 / 2147483648.0));
}
template <>
float toFloat<int64_t>(int64_t value)
{
    return static_cast<float>(static_cast<double>(value) * (1.0 / 9223372036854775808.0));
}
template <>
float toFloat<float>(float value)
{
    return value;
}
template <>
float toFloat<double>(double value)
{
    return static_cast<float>(value);
}

// Appends samples [skip, nb) of the frame, interleaved, to out.
template <typename T>
void appendFrames(const AVFrame& frame, bool planar, int channels, int skip, bool mono, float* out)
{
    // The caller must have made room at out for nb - skip frames; convert points it at the tail
    // takeFrame has just added.
    const int nb = frame.nb_samples;
    if (mono && channels == 2) {
        // Stereo to mono in one pass that is vectorised (the sum, then half
        // of it, exactly as the general loop below does).
        const T* left = reinterpret_cast<const T*>(frame.extended_data[0]);
        // Planar audio has one plane per channel. Packed audio alternates left and right in plane
        // 0, so right starts one sample on and both advance by two.
        const T* right = planar ? reinterpret_cast<const T*>(frame.extended_data[1]) : left + 1;
        const int stride = planar ? 1 : 2;
        if (planar)
            for (int i = skip; i < nb; ++i)
                *out++ = (toFloat(left[i]) + toFloat(right[i])) * 0.5f;
        else
            for (int i = skip; i < nb; ++i)
                *out++ = (toFloat(left[i * stride]) + toFloat(right[i * stride])) * 0.5f;
        return;
    }
    // Any other channel count is averaged: six channels at 0.5 sum to 3.0 and give 0.5 again, so
    // the mix cannot get louder than its loudest input.
    if (mono) {
        const float scale = 1.0f / channels;
        for (int i = skip; i < nb; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += planar ? toFloat(reinterpret_cast<const T*>(frame.extended_data[c])[i])
                              : toFloat(reinterpret_cast<const T*>(frame.extended_data[0])[i * channels + c]);
            *out++ = sum * scale;
        }
        return;
    }
    if (planar && channels == 2) {
        // Both channels in one pass: most files are stereo, and the stride
        // of one channel at a time keeps the loop from being vectorised.
        const T* left = reinterpret_cast<const T*>(frame.extended_data[0]);
        const T* right = reinterpret_cast<const T*>(frame.extended_data[1]);
        for (int i = skip; i < nb; ++i, out += 2) {
            out[0] = toFloat(left[i]);
            out[1] = toFloat(right[i]);
        }
        return;
    }
    // Each plane fills every channels-th slot of the output. With six channels, channel 2 goes to
    // out[2], out[8], out[14] and so on.
    if (planar) {
        for (int c = 0; c < channels; ++c) {
            const T* in = reinterpret_cast<const T*>(frame.extended_data[c]);
            float* o = out + c;
            for (int i = skip; i < nb; ++i, o += channels)
                *o = toFloat(in[i]);
        }
        return;
    }
    // Packed input already has the output's order, so it is converted as one run of samples; skip
    // counts frames and is multiplied by the channels.
    const T* in = reinterpret_cast<const T*>(frame.extended_data[0]) + static_cast<size_t>(skip) * channels;
    const size_t count = static_cast<size_t>(nb - skip) * channels;
    if constexpr (std::is_same_v<T, float>) {
        std::memcpy(out, in, count * sizeof(float));
    } else {
        // In fixed blocks that the compiler turns into vector code.
        size_t i = 0;
        // Only full blocks run here; the loop below takes the rest. Of 20 samples, 16 go through
        // blocks and 4 remain.
        for (; i + 8 <= count; i += 8) {
#pragma GCC unroll 8
            for (size_t k = 0; k < 8; ++k)
                out[i + k] = toFloat(in[i + k]);
        }
        for (; i < count; ++i)
            out[i] = toFloat(in[i]);
    }
}

bool isDsd(AVCodecID codec)
{
    return codec == AV_CODEC_ID_DSD_LSBF || codec == AV_CODEC_ID_DSD_MSBF || codec == AV_CODEC_ID_DSD_LSBF_PLANAR ||
           codec == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

// A codec with no case of its own that is not DSD either belongs to Core. The opening code
// compares this with the family asked for and turns down a mismatch.
DecodeFamily familyOf(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_AAC:
        return DecodeFamily::Aac;
    case AV_CODEC_ID_ALAC:
        return DecodeFamily::Alac;
    case AV_CODEC_ID_FLAC:
        return DecodeFamily::Flac;
    case AV_CODEC_ID_APE:
        return DecodeFamily::Ape;
    case AV_CODEC_ID_MUSEPACK7:
    case AV_CODEC_ID_MUSEPACK8:
        return DecodeFamily::Mpc;
    default:
        return isDsd(codec) ? DecodeFamily::Dsd : DecodeFamily::Core;
    }
}

// Keeps the output gain of an Opus header (bytes 16-17 of the codec's
// extra data, signed Q7.8 dB) at kMaxOpusHeaderGain at most.
void capOpusHeaderGain(AVCodecContext& codec)
{
    // A complete Opus header has at least 19 bytes; anything shorter is left alone.
    if (codec.codec_id != AV_CODEC_ID_OPUS || !codec.extradata || codec.extradata_size < 19)
        return;
    uint8_t* gain = codec.extradata + 16;
    // The bytes are little-endian and the int16_t cast restores the sign: 00 FA reads as 0xFA00,
    // which is -1536, or -6 dB. Negative gains lie under the cap and stay as they are.
    const int value = static_cast<int16_t>(static_cast<uint16_t>(gain[0] | gain[1] << 8));
    if (value <= kMaxOpusHeaderGain)
        return;
    logLine("Opus header gain of %.1f dB capped at %.1f dB", value / 256.0, kMaxOpusHeaderGain / 256.0);
    gain[0] = static_cast<uint8_t>(kMaxOpusHeaderGain & 0xff);
    gain[1] = static_cast<uint8_t>(kMaxOpusHeaderGain >> 8);
}

void clampNonFinite(float* samples, size_t count)
{
    // NaN becomes silence and an infinity becomes full scale of the same sign; finite samples
    // beyond 1.0 are not touched.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
            samples[i] = std::isnan(samples[i]) ? 0.0f : std::copysign(1.0f, samples[i]);
}

} // namespace

float gainFactor(int db)
{
    // Decibels to an amplitude factor: 0 gives 1.0, 6 about 1.995 and -20 gives 0.1.
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

void applyGain(float* samples, size_t count, float factor)
{
    // 0 dB gives exactly 1.0, so the comparison holds and the pass over the samples is saved.
    if (factor == 1.0f)
        return;
    for (size_t i = 0; i < count; ++i)
        samples[i] *= factor;
}

// Returns null with error set on failure. The decoder keeps a plain pointer to the source, so the
// source must outlive it. The log level is process-wide in FFmpeg and is set once, on the first
// call.
std::unique_ptr<FfmpegDecoder> FfmpegDecoder::open(FileSource& source, const DecodeOptions& options, int& error)
{
    // FFmpeg's own messages only with the layer's diagnostics.
    static const bool quiet = [] {
        if (!std::getenv("VANTIC_BASS_LOG"))
            av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    std::unique_ptr<FfmpegDecoder> decoder(new FfmpegDecoder());
    if (!decoder->init(source, options, error))
        return nullptr;
    return decoder;
}

FfmpegDecoder::~FfmpegDecoder() = default;

bool FfmpegDecoder::init(FileSource& source, const DecodeOptions& options, int& error)
{
    const bool mono = options.mono;
    m_source = &source;
    // Set up front, so the early returns below that give no code of their own report an unusable
    // file.
    error = BASS_ERROR_FILEFORM;
    // Read before FFmpeg takes the source: the MP3 gapless header.
    int64_t mp3Length = -1;
    if (!readMp3GaplessLength(source, mp3Length))
        mp3Length = -1;
    // Has to come from av_malloc, since FFmpeg may free or replace this buffer. Once the I/O
    // context exists the buffer belongs to it; until then it must be freed here.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) {
        error = BASS_ERROR_MEM;
        return false;
    }
    m_io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &source, readPacket, nullptr, seekPacket));
    if (!m_io) {
        av_free(buffer);
        error = BASS_ERROR_MEM;
        return false;
    }
    AVFormatContext* format = avformat_alloc_context();
    if (!format) {
        error = BASS_ERROR_MEM;
        return false;
    }
    format->pb = m_io.get();
    // Tells FFmpeg that the I/O context is the caller's, so closing the format leaves it to m_io.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    const char* name = source.name() ? source.name() : "";
    if (avformat_open_input(&format, name, nullptr, nullptr) < 0) {
        logLine("no format recognised in %s", name);
        return false; // avformat_open_input frees the context on failure
    }
    // Owned only from here on: taking the context before the open succeeded would free it twice
    // after a failure.
    m_format.reset(format);
    if (avformat_find_stream_info(format, nullptr) < 0) {
        logLine("no stream information in %s", name);
        return false;
    }
    const AVCodec* codec = nullptr;
    m_streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m_streamIndex < 0 || !codec) {
        // Audio that was found but has no decoder is reported as a codec error, other failures as
        // a format error.
        error = m_streamIndex == AVERROR_DECODER_NOT_FOUND ? BASS_ERROR_CODEC : BASS_ERROR_FILEFORM;
        logLine("no decodable audio stream in %s", name);
        return false;
    }
    // The formats of the platform's plug-ins are theirs alone.
    if (familyOf(codec->id) != options.family) {
        logLine("%s is a format of another decoder (%s)", name, codec->name);
        return false;
    }
    // Packets of other streams, such as cover art or video, are dropped in the demuxer and need no
    // handling later.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != m_streamIndex)
            format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[m_streamIndex];
    m_timeBase = stream->time_base;

    m_codec.reset(avcodec_alloc_context3(codec));
    if (!m_codec || avcodec_parameters_to_context(m_codec.get(), stream->codecpar) < 0) {
        error = BASS_ERROR_MEM;
        return false;
    }
    m_codec->pkt_timebase = stream->time_base;
    // Has to happen before avcodec_open2, because the Opus decoder takes the gain from its header
    // when it is opened.
    capOpusHeaderGain(*m_codec);
    m_clampNonFinite = codec->id == AV_CODEC_ID_OPUS;
    if (avcodec_open2(m_codec.get(), codec, nullptr) < 0) {
        error = BASS_ERROR_CODEC;
        logLine("cannot open the %s decoder", codec->name);
        return false;
    }
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    if (!m_packet || !m_frame) {
        error = BASS_ERROR_MEM;
        return false;
    }

    // From here on the rate and channel count are fixed for the life of the decoder; frames that
    // differ later are converted to them.
    m_rate = m_codec->sample_rate;
    m_inChannels = m_codec->ch_layout.nb_channels;
    if (m_rate <= 0 || m_inChannels <= 0) {
        logLine("no rate or channel count in %s", name);
        return false;
    }
    // The decoder's own layout follows the frames; the stream keeps this one.
    if (m_codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        m_layoutMask = m_codec->ch_layout.u.mask;
    // Mixing is needed only with more than one input channel. A mono file asked for as mono has
    // one output channel and no mixing.
    m_mono = mono && m_inChannels > 1;
    m_outChannels = mono ? 1 : m_inChannels;
    m_ctype = channelType(*format, m_codec->codec_id);
    // The raw figure is the true sample depth where the codec gives one; otherwise the size of the
    // coded sample stands in.
    m_resolution = stream->codecpar->bits_per_raw_sample ? stream->codecpar->bits_per_raw_sample
                                                         : stream->codecpar->bits_per_coded_sample;
    // Converts the preroll from the container's rate to the output rate: 3840 samples at 48000 Hz
    // are 3528 at 44100 Hz. A missing container rate counts as equal, which also avoids a division
    // by zero.
    m_seekPreroll = av_rescale(stream->codecpar->seek_preroll, m_rate, stream->codecpar->sample_rate
                                                                           ? stream->codecpar->sample_rate
                                                                           : m_rate);
    // Lossy frames depend on the frames before them (bit reservoir, overlap).
    if (m_ctype == BASS_CTYPE_STREAM_MP3 || m_ctype == BASS_CTYPE_STREAM_MP2 || m_ctype == BASS_CTYPE_STREAM_MP1 ||
        m_codec->codec_id == AV_CODEC_ID_AAC || m_codec->codec_id == AV_CODEC_ID_VORBIS)
        m_seekPreroll = std::max<int64_t>(m_seekPreroll, 4096);

    // DSD is converted to PCM at the configured gain (dB, a signed value).
    if (isDsd(m_codec->codec_id))
        m_gain = gainFactor(options.dsdGainDb);

    int64_t itunesLength = -1;
    int64_t priming = 0;
    // Needs the type and rate set above, and must come before the first decodeFrame, since
    // takeFrame otherwise takes the origin from the first timestamp.
    if (readItunesGapless(*stream, priming, itunesLength)) {
        m_origin = priming;
        m_originKnown = true;
    }
    // The first frame fixes the time of frame 0 (after the encoder delay).
    if (decodeFrame() != Decoded::Frame) {
        logLine("no audio decoded from %s", name);
        return false;
    }

    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        // The end is taken on the file's own time line and the origin subtracted. In units of
        // 1/44100 s, a start of 1024 and a duration of 441000 end at 442024; with the origin at
        // 1024 the length is 441000.
        int64_t end = av_rescale_q_rnd(stream->duration + (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0),
                                       m_timeBase, AVRational{1, m_rate},
                                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        m_length = std::max<int64_t>(0, end - m_origin);
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        // The container's duration is in microseconds: 10000000 at 44100 Hz is 441000 frames. It
        // serves only when the stream has none of its own.
        m_length = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, m_rate});
    }
    // The Opus pre-skip is counted in the stream's duration.
    if (m_length > 0 && m_codec->codec_id == AV_CODEC_ID_OPUS)
        m_length = std::max<int64_t>(0, m_length.load() - stream->codecpar->initial_padding);
    // Where the container gives the exact length the decoder may still
    // deliver the padding of the last packet: cut it there.
    m_trimToLength = m_length >= 0 && (m_ctype == BASS_CTYPE_STREAM_MP4 || m_ctype == BASS_CTYPE_STREAM_ALAC);
    // The stated length replaces the one worked out above, and reading stops there, which cuts the
    // encoder's padding.
    if (itunesLength >= 0) {
        m_length = itunesLength;
        m_trimToLength = true;
    }
    // The gapless header has the last word on an MP3's length. It does not turn on trimming; read
    // corrects the length if decoding ends elsewhere.
    if (m_codec->codec_id == AV_CODEC_ID_MP3 && mp3Length > 0)
        m_length = mp3Length;

    // The average over the whole file in kbit/s: 4000000 bytes over 100 seconds are 320. The rates
    // stated in the file are used only when size or length is unknown.
    int64_t bytes = source.length();
    if (bytes > 0 && m_length > 0)
        m_bitrate = static_cast<float>(bytes * 8.0 / (static_cast<double>(m_length.load()) / m_rate) / 1000.0);
    else if (stream->codecpar->bit_rate > 0)
        m_bitrate = static_cast<float>(stream->codecpar->bit_rate / 1000.0);
    else if (format->bit_rate > 0)
        m_bitrate = static_cast<float>(format->bit_rate / 1000.0);
    // Opening may wait for the file; the pulls after it never do.
    m_neverWait = source.buffered();
    error = BASS_OK;
    return true;
}

// Looks for the tag on the stream first, then on the container. The two results are written only
// on success, so a false return leaves the caller's values alone.
bool FfmpegDecoder::readItunesGapless(const AVStream& stream, int64_t& priming, int64_t& length) const
{
    if (m_ctype != BASS_CTYPE_STREAM_MP4)
        return false;
    const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "iTunSMPB", nullptr, 0);
    if (!tag)
        tag = av_dict_get(m_format->metadata, "iTunSMPB", nullptr, 0);
    if (!tag)
        return false;
    // " 00000000 PPPPPPPP EEEEEEEE LLLLLLLLLLLLLLLL ...": priming, padding
    // and length in frames, hexadecimal.
    unsigned int first = 0, delay = 0, padding = 0;
    unsigned long long frames = 0;
    // All four fields must parse. A delay field of 00000840 reads as 2112 frames. The upper limit
    // on the length keeps the sum with the delay below from overflowing.
    if (std::sscanf(tag->value, " %x %x %x %llx", &first, &delay, &padding, &frames) != 4 || frames == 0 ||
        frames > static_cast<unsigned long long>(INT64_MAX / 2))
        return false;
    if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0)
        return false;
    // An edit list has already cut the priming: the track is no longer than
    // the stated length then, and the container's own trimming holds.
    const int64_t total = av_rescale_q(stream.duration, stream.time_base, AVRational{1, m_rate});
    // With a delay of 2112 and 441000 frames, a track of at least 443112 frames still contains its
    // priming; one of 441000 has lost it already, and the tag is ignored.
    if (total < static_cast<int64_t>(delay) + static_cast<int64_t>(frames))
        return false;
    // Frame 0 is the sample after the priming on the file's own time line
    // (whether or not the demuxer already skips the priming itself).
    priming = static_cast<int64_t>(delay);
    length = static_cast<int64_t>(frames);
    return true;
}

bool FfmpegDecoder::inputReady() const
{
    // Bytes FFmpeg has fetched but not yet parsed are counted too, since they need no further read
    // from the source.
    const size_t held = m_io->buf_end > m_io->buf_ptr ? static_cast<size_t>(m_io->buf_end - m_io->buf_ptr) : 0;
    return awaitReadOn(*m_source, held);
}

// Asks the codec for a frame first and feeds it a packet only when it wants one. Frame means one
// was received, though takeFrame may have dropped it all. Starved changes nothing and the call can
// be repeated later. End lasts until a seek clears the two done flags.
FfmpegDecoder::Decoded FfmpegDecoder::decodeFrame()
{
    while (!m_decoderDone) {
        int result = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (result == 0) {
            takeFrame();
            // takeFrame has copied what it needs into m_pending, so the frame's buffers can go
            // back.
            av_frame_unref(m_frame.get());
            return Decoded::Frame;
        }
        if (result == AVERROR_EOF) {
            m_decoderDone = true;
            break;
        }
        // AVERROR(EAGAIN) only means the codec wants more input; any other error ends decoding.
        if (result != AVERROR(EAGAIN)) {
            logLine("decoding failed (%d)", result);
            m_decoderDone = true;
            break;
        }
        if (m_demuxDone) {
            // Drained: the decoder gives what it holds, then AVERROR_EOF.
            if (avcodec_send_packet(m_codec.get(), nullptr) < 0)
                m_decoderDone = true;
            continue;
        }
        // Nothing is taken from the demuxer until its packet is at hand, so
        // a dry read-ahead never looks like the end of the file to FFmpeg.
        if (m_neverWait && !inputReady())
            return Decoded::Starved;
        result = av_read_frame(m_format.get(), m_packet.get());
        if (result < 0) {
            if (result != AVERROR_EOF)
                logLine("reading the file failed (%d)", result);
            m_demuxDone = true;
            // A null packet starts draining. The codec still holds delayed frames, which would be
            // lost if the loop stopped at the end of the file; a read error is handled the same
            // way.
            avcodec_send_packet(m_codec.get(), nullptr);
            continue;
        }
        if (m_packet->stream_index == m_streamIndex) {
            result = avcodec_send_packet(m_codec.get(), m_packet.get());
            if (result < 0 && result != AVERROR(EAGAIN))
                logLine("a damaged packet was skipped (%d)", result);
        }
        // Packets of other streams are released as well, since each successful read hands over a
        // reference.
        av_packet_unref(m_packet.get());
    }
    return Decoded::End;
}

// A frame without a rate counts as matching. Only the number of channels is compared, not their
// arrangement.
bool FfmpegDecoder::matchesStream(const AVFrame& frame) const
{
    return frame.ch_layout.nb_channels == m_inChannels && (frame.sample_rate == m_rate || frame.sample_rate <= 0);
}

// Leaves the frame in m_converted at the stream's rate and channel count and returns the converted
// frame count, or 0 when it cannot. The resampler carries samples over between calls, so it is
// rebuilt only when the input's rate, channels or format change.
int FfmpegDecoder::convertForeign(const AVFrame& frame)
{
    const int inChannels = frame.ch_layout.nb_channels;
    if (inChannels <= 0 || frame.sample_rate <= 0 || !frame.extended_data)
        return 0;
    if (!m_resampler || m_resamplerRate != frame.sample_rate || m_resamplerChannels != inChannels ||
        m_resamplerFormat != frame.format) {
        m_resampler.reset();
        m_resamplerRate = frame.sample_rate;
        m_resamplerChannels = inChannels;
        m_resamplerFormat = frame.format;
        AVChannelLayout in{};
        AVChannelLayout out{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
            av_channel_layout_copy(&in, &frame.ch_layout);
        else
            av_channel_layout_default(&in, inChannels);
        // The stream's own layout is used only if it is known, fits the output count and no mixing
        // takes place; otherwise the default layout for that count serves.
        if (m_outChannels != m_inChannels || m_layoutMask == 0 ||
            av_channel_layout_from_mask(&out, m_layoutMask) < 0 || out.nb_channels != m_outChannels) {
            av_channel_layout_uninit(&out);
            av_channel_layout_default(&out, m_outChannels);
        }
        SwrContext* context = nullptr;
        int result = swr_alloc_set_opts2(&context, &out, AV_SAMPLE_FMT_FLT, m_rate, &in,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        m_resampler.reset(context);
        // Mono goes to the front pair at its own level, and everything to a
        // mono stream is averaged, as the stream's own frames are.
        if (result >= 0 && (inChannels == 1 || m_outChannels == 1) && inChannels != m_outChannels) {
            // One row per output channel, one column per input. Six channels to mono give six
            // entries of 1/6; mono to six channels gives 1, 1, 0, 0, 0, 0. It has to be set before
            // swr_init.
            std::vector<double> matrix(static_cast<size_t>(m_outChannels) * inChannels, 0.0);
            for (int o = 0; o < m_outChannels; ++o)
                for (int i = 0; i < inChannels; ++i)
                    if (m_outChannels == 1)
                        matrix[static_cast<size_t>(o) * inChannels + i] = 1.0 / inChannels;
                    else if (o < 2)
                        matrix[static_cast<size_t>(o) * inChannels + i] = 1.0;
            result = swr_set_matrix(m_resampler.get(), matrix.data(), inChannels);
        }
        if (result >= 0)
            result = swr_init(m_resampler.get());
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (result < 0) {
            logLine("cannot convert frames of %d channels at %d Hz (%d)", inChannels, frame.sample_rate, result);
            m_resampler.reset();
            return 0;
        }
        logLine("converting frames of %d channels at %d Hz to %d channels at %d Hz", inChannels, frame.sample_rate,
                m_outChannels, m_rate);
    }
    if (!m_resampler)
        return 0;
    // An upper bound that includes samples the resampler still holds; swr_convert returns the
    // number really made.
    const int capacity = swr_get_out_samples(m_resampler.get(), frame.nb_samples);
    if (capacity <= 0)
        return 0;
    m_converted.resize(static_cast<size_t>(capacity) * m_outChannels);
    auto* out = reinterpret_cast<uint8_t*>(m_converted.data());
    const int made = swr_convert(m_resampler.get(), &out, capacity,
                                 const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    return std::max(made, 0);
}

// Places the codec's frame on the stream's time line, drops what lies before the seek target and
// appends the rest to m_pending.
void FfmpegDecoder::takeFrame()
{
    const AVFrame& frame = *m_frame;
    if (frame.nb_samples <= 0)
        return;
    // A frame of another layout or rate than the stream's (a stream that
    // changes midway) is converted first; its frame count is then the
    // converted one. Back to the stream's own, the converter goes.
    const bool foreign = !matchesStream(frame);
    if (!foreign)
        m_resampler.reset();
    const int nb = foreign ? convertForeign(frame) : frame.nb_samples;
    if (nb <= 0)
        return;
    // With neither timestamp present the frame is taken to follow the previous one, at
    // m_decodePos.
    int64_t ts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
    int64_t start = m_decodePos;
    if (ts != AV_NOPTS_VALUE) {
        int64_t samples = av_rescale_q_rnd(ts, m_timeBase, AVRational{1, m_rate},
                                           static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        // The first timestamp becomes frame 0: a first frame at 1105 gives start 0, and one at
        // 2257 then starts at 1152.
        if (!m_originKnown) {
            m_origin = samples;
            m_originKnown = true;
        }
        start = samples - m_origin;
    } else if (!m_originKnown) {
        // Without a time on the first frame the origin stays as it is, and marking it known stops
        // a later timestamp from shifting frame 0.
        m_originKnown = true;
    }
    // Advanced before the early return below, so a dropped frame still counts towards the position
    // of the next one.
    m_decodePos = start + nb;
    int skip = 0;
    // With a target of 10000, a frame of 1024 starting at 9216 loses 784 samples per channel and
    // keeps 240.
    if (start < m_discardUntil)
        skip = static_cast<int>(std::min<int64_t>(nb, m_discardUntil - start));
    if (skip == nb)
        return;
    // Keep what is left of earlier frames.
    if (m_pendingPos > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingPos));
        m_pendingPos = 0;
    }
    // Only an empty buffer takes its position from the new frame. Otherwise the samples queue
    // behind older ones, and m_nextOut still belongs to the first of those.
    if (m_pending.empty())
        m_nextOut = start + skip;
    const size_t count = static_cast<size_t>(nb - skip) * m_outChannels;
    // Has to grow before convert, which writes into the last count floats.
    m_pending.resize(m_pending.size() + count);
    if (!foreign) {
        convert(frame, skip);
        return;
    }
    float* out = m_pending.data() + m_pending.size() - count;
    std::memcpy(out, m_converted.data() + static_cast<size_t>(skip) * m_outChannels, count * sizeof(float));
    applyGain(out, count, m_gain);
    if (m_clampNonFinite)
        clampNonFinite(out, count);
}

// Relies on takeFrame having just enlarged m_pending by this same count. Only frames that match
// the stream come here.
void FfmpegDecoder::convert(const AVFrame& frame, int skip)
{
    const size_t count = static_cast<size_t>(frame.nb_samples - skip) * m_outChannels;
    float* out = m_pending.data() + m_pending.size() - count;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    // Planar and packed variants share a case; the planar flag tells appendFrames how to step
    // through the data.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        appendFrames<uint8_t>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    case AV_SAMPLE_FMT_S16:
        appendFrames<int16_t>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    case AV_SAMPLE_FMT_S32:
        appendFrames<int32_t>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    case AV_SAMPLE_FMT_S64:
        appendFrames<int64_t>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    case AV_SAMPLE_FMT_FLT:
        appendFrames<float>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    case AV_SAMPLE_FMT_DBL:
        appendFrames<double>(frame, planar, m_inChannels, skip, m_mono, out);
        break;
    default:
        // A sample format not handled above becomes silence of the same length, so later positions
        // stay right.
        std::fill(out, out + count, 0.0f);
        break;
    }
    // Clamping comes after the gain, so that a value the gain made infinite is caught too.
    applyGain(out, count, m_gain);
    if (m_clampNonFinite)
        clampNonFinite(out, count);
}

// Returns the number of frames copied. Fewer than asked with ended set means the end; fewer
// without it means data is not at hand yet and the call can be repeated. ended is never cleared
// here, so the caller has to start it at false.
int FfmpegDecoder::read(float* out, int frames, bool& ended)
{
    int got = 0;
    while (got < frames) {
        if (m_trimToLength && m_nextOut >= m_length) {
            ended = true;
            break;
        }
        const size_t available = (m_pending.size() - m_pendingPos) / m_outChannels;
        if (available == 0) {
            m_pending.clear();
            m_pendingPos = 0;
            const Decoded decoded = decodeFrame();
            if (decoded == Decoded::Starved)
                break;
            if (decoded == Decoded::End) {
                // The frames decoded are the length, whatever the file said
                // (an iTunes comment or a header claiming more).
                if (m_nextOut > 0 && m_nextOut != m_length.load())
                    m_length.store(m_nextOut);
                ended = true;
                break;
            }
            // Goes round again without assuming samples, since takeFrame may have dropped the
            // whole frame.
            continue;
        }
        int64_t take = std::min<int64_t>(frames - got, static_cast<int64_t>(available));
        // Stops exactly at the stated length: at frame 900 of 1000, a request for 512 takes 100.
        // The check at the top of the loop keeps this above zero.
        if (m_trimToLength)
            take = std::min(take, m_length.load() - m_nextOut);
        const size_t floats = static_cast<size_t>(take) * m_outChannels;
        std::memcpy(out + static_cast<size_t>(got) * m_outChannels, m_pending.data() + m_pendingPos,
                    floats * sizeof(float));
        m_pendingPos += floats;
        m_nextOut += take;
        got += static_cast<int>(take);
    }
    return got;
}

// On failure the pending samples and the codec's state are left as they were, because both are
// cleared only after the demuxer has moved.
bool FfmpegDecoder::seek(uint64_t frame)
{
    const int64_t target = static_cast<int64_t>(frame);
    // Still ahead in what is decoded: drop up to it.
    const int64_t available = static_cast<int64_t>((m_pending.size() - m_pendingPos) / m_outChannels);
    // With 1000 frames pending from 5000, a target of 5600 skips 600 and 6000 just empties the
    // buffer, so the next read decodes on. 4999 needs a real seek.
    if (target >= m_nextOut && target <= m_nextOut + available) {
        m_pendingPos += static_cast<size_t>(target - m_nextOut) * m_outChannels;
        m_nextOut = target;
        return true;
    }
    // From before the target, before frame 0 too: priming packets sit there.
    const int64_t from = target - m_seekPreroll;
    // For target 100000, a preroll of 4096 and an origin of 1105, this asks for 95904 + 1105 =
    // 97009 on the file's time line. The backward flag lands at or before that point.
    const int64_t ts = av_rescale_q(m_origin + from, AVRational{1, m_rate}, m_timeBase);
    int result = av_seek_frame(m_format.get(), m_streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (result < 0 && from < 0) {
        // Nothing before frame 0 to go to: the start of the stream.
        const AVStream* stream = m_format->streams[m_streamIndex];
        const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        result = av_seek_frame(m_format.get(), m_streamIndex, std::min(first, ts > first ? ts : first),
                               AVSEEK_FLAG_BACKWARD);
        if (result < 0)
            result = av_seek_frame(m_format.get(), -1, 0, AVSEEK_FLAG_BACKWARD);
    }
    // The last try accepts any position up to ts, which is also the upper limit of the range.
    if (result < 0)
        result = avformat_seek_file(m_format.get(), m_streamIndex, INT64_MIN, ts, ts, 0);
    if (result < 0) {
        logLine("seek to frame %lld failed (%d)", static_cast<long long>(target), result);
        return false;
    }
    // Clears what the codec holds from the old position, and also ends its draining state, so a
    // stream that had reached its end can decode again.
    avcodec_flush_buffers(m_codec.get());
    m_pending.clear();
    m_pendingPos = 0;
    m_demuxDone = false;
    m_decoderDone = false;
    // takeFrame drops the preroll up to this frame, so output starts exactly at the target.
    m_discardUntil = target;
    // Only an estimate, used when the frames after the seek carry no timestamp; a timestamp
    // replaces it.
    m_decodePos = from;
    m_nextOut = target;
    return true;
}

} // namespace bassimpl

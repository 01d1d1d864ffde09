#pragma once

#include "core/FfmpegHandles.h"

#include "bass.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace bassimpl {

class FileSource;

// Which formats a decoder takes: the library's own (MP3, MP2, MP1, WAV and
// AIFF PCM, Ogg Vorbis, Opus and every format no plug-in of the platform
// stands for), or the one family of a format plug-in.
enum class DecodeFamily { Core, Aac, Alac, Flac, Ape, Mpc, Dsd };

struct DecodeOptions
{
    DecodeFamily family = DecodeFamily::Core;
    bool mono = false;
    int dsdGainDb = 0; // DSD converted to PCM at this gain (dB, signed)
};

// The most an Opus header's output gain may raise the level, in its own
// unit (Q7.8 dB): real files carry a few dB of loudness correction, a
// hostile one up to +128 dB. The engine's own Opus decoder caps the same.
constexpr int kMaxOpusHeaderGain = 24 * 256;

// The linear factor of a gain in dB.
float gainFactor(int db);
// Scales count samples by factor (nothing to do at 1).
void applyGain(float* samples, size_t count, float factor);

// Decodes one audio stream of a file with FFmpeg into interleaved float,
// sample-exact: frame 0 is the first sample after the encoder delay the
// container declares, seeks land on the exact frame (decoding from before
// the target and dropping up to it), and the end padding is cut.
class FfmpegDecoder
{
public:
    // Null with error set (BASS_ERROR_*) when the file cannot be decoded
    // (BASS_ERROR_FILEFORM for a format of another family).
    static std::unique_ptr<FfmpegDecoder> open(FileSource& source, const DecodeOptions& options, int& error);
    ~FfmpegDecoder();

    int rate() const { return m_rate; }
    int channels() const { return m_outChannels; }
    DWORD ctype() const { return m_ctype; }
    int resolution() const { return m_resolution; }
    // Frames, or -1 when the file does not say.
    int64_t lengthFrames() const { return m_length.load(); }
    // Average bitrate in kbps, 0 when not known.
    float bitrate() const { return m_bitrate; }

    // Up to frames frames; ended once the stream has no more after them.
    // Over a read-ahead it never waits for the file: fewer frames without
    // ended means the read-ahead ran dry (a stall), and the next read goes on
    // from exactly there.
    int read(float* out, int frames, bool& ended);
    bool seek(uint64_t frame);

private:
    FfmpegDecoder() = default;
    bool init(FileSource& source, const DecodeOptions& options, int& error);
    enum class Decoded { Frame, End, Starved };
    // Decodes the next frame into m_pending; Starved when the next packet
    // would wait for the file.
    Decoded decodeFrame();
    // The demuxer can take its next packet without waiting for the file.
    bool inputReady() const;
    void takeFrame();
    // Appends frames [skip, nb) of a frame in the stream's own layout and rate.
    void convert(const AVFrame& frame, int skip);
    // A frame of another channel count or rate (the stream changed midway):
    // remixed and resampled to the stream's into m_converted; the frames
    // made, 0 when it cannot be converted (then it is dropped).
    int convertForeign(const AVFrame& frame);
    bool matchesStream(const AVFrame& frame) const;
    // The iTunes gapless comment of an MP4 whose priming the container does
    // not cut: frame 0 and the length from it. False when it does not apply.
    bool readItunesGapless(const AVStream& stream, int64_t& priming, int64_t& length) const;

    FileSource* m_source = nullptr;
    IoPtr m_io;
    FormatPtr m_format; // declared after m_io: closed first
    CodecPtr m_codec;
    PacketPtr m_packet;
    FramePtr m_frame;
    int m_streamIndex = -1;
    AVRational m_timeBase{1, 1};

    int m_rate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    uint64_t m_layoutMask = 0; // the stream's channel layout, 0 when it has none
    bool m_mono = false;
    DWORD m_ctype = 0;
    int m_resolution = 0;
    // Frames; a stated length the decode falls short of becomes the frames
    // decoded once the end is reached. Read by other threads.
    std::atomic<int64_t> m_length{-1};
    bool m_trimToLength = false;
    float m_bitrate = 0;
    float m_gain = 1.0f; // applied to every decoded sample (the DSD conversion gain)
    bool m_clampNonFinite = false; // Opus: a sample that is not finite becomes 0 or full scale

    int64_t m_origin = 0; // time of frame 0, in samples
    bool m_originKnown = false;
    int64_t m_decodePos = 0;    // frame index after the last decoded frame
    int64_t m_discardUntil = 0; // frames before this are dropped (after a seek)
    bool m_demuxDone = false;
    bool m_decoderDone = false;
    int64_t m_seekPreroll = 0;
    bool m_neverWait = false; // reading over a read-ahead: stall instead of waiting

    // Converts frames whose layout or rate differ from the stream's; made for
    // the first such frame, again when the foreign format changes, dropped
    // when the frames match the stream again.
    ResamplerPtr m_resampler;
    int m_resamplerRate = 0;
    int m_resamplerChannels = 0;
    int m_resamplerFormat = -1;
    std::vector<float> m_converted;

    std::vector<float> m_pending; // decoded frames not yet delivered
    size_t m_pendingPos = 0;      // in floats
    int64_t m_nextOut = 0;        // frame index of m_pending[m_pendingPos]
};

} // namespace bassimpl

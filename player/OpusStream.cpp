#include "OpusStream.h"

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BassHandles.h"
#include "CachingFileReader.h"
#include "Logger.h"
#include "StreamRecorder.h"
#include "ThreadPool.h"

namespace
{
constexpr size_t kDecodedBufferSize = 131072;
constexpr double kSampleRate = 48000;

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

// What the decoder hands on stays finite: a damaged packet must not reach
// the effects and the mix as NaN or infinity.
void clampNonFinite(float* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) samples[i] = std::isnan(samples[i]) ? 0.0f : std::copysign(1.0f, samples[i]);
}
} // namespace

void OpusFileDeleter::operator()(OggOpusFile* file) const
{
    op_free(file);
}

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
    opusFile.reset();
    // A restart still running keeps what it shares with this stream alive
    // and drops its decoder when it ends.
    restart.reset();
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
    auto* source = static_cast<ReaderSource*>(user);
    char* destination = reinterpret_cast<char*>(buffer);
    const long got = source->wait.load() ? source->reader->read(static_cast<size_t>(n), destination)
                                         : source->reader->readHeld(static_cast<size_t>(n), destination);
    // Nothing held yet reads as no data for now: opusfile keeps the partial
    // page and the next pull asks again.
    if (got == CachingFileReader::kNothingHeld) return 0;
    return got < 0 ? -1 : static_cast<int>(got);
}

int OpusStream::OpusSeek(void* user, int64_t offset, int whence)
{
    const std::shared_ptr<CachingFileReader>& reader = static_cast<ReaderSource*>(user)->reader;
    int64_t target = 0;
    switch (whence)
    {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = offset + static_cast<int64_t>(reader->tell()); break;
    case SEEK_END: target = offset + static_cast<int64_t>(reader->length()); break;
    default: target = 0; break;
    }
    if (target < 0) return -1;
    return reader->seek(static_cast<size_t>(target)) ? 0 : -1;
}

int64_t OpusStream::OpusTell(void* user)
{
    return static_cast<int64_t>(static_cast<ReaderSource*>(user)->reader->tell());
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

OpusFilePtr OpusStream::OpenOverReader(const std::shared_ptr<ReaderSource>& source, bool seekableSource)
{
    OpusFileCallbacks callbacks{};
    callbacks.read = OpusRead;
    if (seekableSource)
    {
        callbacks.seek = OpusSeek;
        callbacks.tell = OpusTell;
    }
    int error = 0;
    OpusFilePtr file(op_open_callbacks(source.get(), &callbacks, nullptr, 0, &error));
    if (error != 0) VLOG(LogLevel::Error, "Opus: Failed to open file: %d.", error);
    // Decoding then takes only what the reader holds.
    source->wait.store(false);
    return file;
}

bool OpusStream::openOpusFile(bool seekableSource)
{
    samplesOutput = 0;
    totalSamples = 0;
    totalSamplesAsked = false;
    decodedBuffer.clear(0);
    VLOG(LogLevel::Debug, "Opus: Opening file at offset %.1f sec (seekable: %d).", timeOffset.load(),
         static_cast<int>(seekableSource));
    opusFile.reset();
    source = std::make_shared<ReaderSource>();
    source->reader = m_reader;
    opusFile = OpenOverReader(source, seekableSource);
    return initializeOpusFile(seekableSource);
}

bool OpusStream::initializeOpusFile(bool seekableSource)
{
    if (!opusFile) return false;
    m_channels = op_channel_count(opusFile.get(), -1);
    seekable = seekableSource;
    VLOG(LogLevel::Info, "Opus: The stream (seekable: %d) has %d channels.", static_cast<int>(seekable), m_channels);
    if (seekable && (!m_reader || m_reader->isFullyCached()))
    {
        const int64_t total = op_pcm_total(opusFile.get(), -1);
        if (total > 0)
        {
            VLOG(LogLevel::Debug, "Opus: The stream has %lld samples.", static_cast<long long>(total));
            totalSamples = total;
        }
    }
    headerGain = 0;
    capHeaderGain();
    prepareBuffers();
    return true;
}

void OpusStream::capHeaderGain()
{
    const OpusHead* head = op_head(opusFile.get(), -1);
    if (!head || head->output_gain == headerGain) return;
    headerGain = head->output_gain;
    const int offset = std::min(0, kMaxHeaderGain - headerGain);
    op_set_gain_offset(opusFile.get(), OP_HEADER_GAIN, offset);
    if (offset != 0)
        VLOG(LogLevel::Warning, "Opus: Header gain of %.1f dB capped at %.1f dB.", headerGain / 256.0,
             kMaxHeaderGain / 256.0);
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
    // Asked once per decoder: a file without a total would otherwise be
    // opened again on every pull.
    totalSamplesAsked = true;
    int error = 0;
    OpusFilePtr file(op_open_file(m_reader->path().c_str(), &error));
    if (!file) return;
    const int64_t total = op_pcm_total(file.get(), -1);
    if (total < 1)
        VLOG(LogLevel::Error, "Opus: Failed to retrieve total samples.");
    else
    {
        VLOG(LogLevel::Debug, "Opus: The stream has %lld samples.", static_cast<long long>(total));
        totalSamples = total;
    }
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

void OpusStream::startRestart(double seconds)
{
    VLOG(LogLevel::Debug, "Opus: Restarting transcode to seek to %.2f seconds.", seconds);
    opusFile.reset();
    source.reset();
    timeOffset = seconds;
    samplesOutput = 0;
    totalSamples = 0;
    totalSamplesAsked = false;
    auto job = std::make_shared<Restart>();
    restart = job;
    // The new transcode's headers come from the network: the worker waits
    // for them, the stream procedure stalls meanwhile.
    const uint64_t number = latestRestart->fetch_add(1) + 1;
    ThreadPool::Get()->pool().submit([job, serial = restartSerial, latest = latestRestart, number, reader = m_reader,
                                      offset = static_cast<int>(std::lround(seconds * 1000)), seconds] {
        std::lock_guard<std::mutex> one(*serial);
        if (latest->load() != number)
        {
            // Overtaken: the stream waits for the newer one only.
            std::lock_guard<std::mutex> guard(job->mutex);
            job->done = true;
            return;
        }
        reader->setTranscodeOffset(offset);
        reader->restart();
        VLOG(LogLevel::Debug, "Opus: Opening file at offset %.1f sec (seekable: %d).", seconds, 0);
        auto source = std::make_shared<ReaderSource>();
        source->reader = reader;
        OpusFilePtr file = OpenOverReader(source, false);
        std::lock_guard<std::mutex> guard(job->mutex);
        job->file = std::move(file);
        job->source = std::move(source);
        job->done = true;
    });
}

bool OpusStream::takeRestart()
{
    if (!restart) return true;
    {
        std::lock_guard<std::mutex> guard(restart->mutex);
        if (!restart->done) return false;
        opusFile = std::move(restart->file);
        source = std::move(restart->source);
    }
    restart.reset();
    decodedBuffer.clear(0);
    // A transcode that cannot be opened ends the stream, as a failed seek does.
    reading.store(initializeOpusFile(false));
    return true;
}

DWORD OpusStream::read(void* buffer, DWORD length)
{
    std::lock_guard<std::mutex> guard(mutex);
    // A restart still running: nothing to decode yet, a stall (its worker
    // ends soon after the reader closes).
    if (!takeRestart()) return m_reader->isAborted() ? BASS_STREAMPROC_END : 0;
    const size_t blockBytes = block.size() * sizeof(float);
    // A block goes into the ring whole, so decode only while the largest fits.
    while (opusFile && reading.load() && decodedBuffer.dataSize() < length && decodedBuffer.freeSize() >= blockBytes)
    {
        const int ret = op_read_float(opusFile.get(), block.data(), static_cast<int>(block.size()), nullptr);
        if (ret == OP_HOLE) continue;
        if (ret < 0 || (ret == 0 && (!m_reader || m_reader->atEndOfFile())))
        {
            VLOG(LogLevel::Debug, "Opus: No more data to read (ret: %d, asked to read: %d).", ret,
                 static_cast<int>(block.size()));
            reading.store(false);
            break;
        }
        if (ret == 0) break; // nothing more held for now; the next call asks again
        // A chained stream's next link brings its own header gain.
        capHeaderGain();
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
            const size_t floats = static_cast<size_t>(samples) * m_channels;
            clampNonFinite(block.data(), floats);
            RemapOpusToBassLayout(block.data(), static_cast<unsigned>(samples), m_channels);
            const size_t bytes = floats * sizeof(float);
            decodedBuffer.write(reinterpret_cast<const char*>(block.data()), bytes);
            recorder->write(block.data(), bytes);
            samplesOutput += samples;
        }
    }
    if (opusFile && totalSamples == 0 && !totalSamplesAsked && m_reader && m_reader->isFullyCached())
        updateTotalSamplesFromCache();

    const size_t available = decodedBuffer.dataSize();
    if (available != 0)
    {
        const size_t count = std::min<size_t>(length, available);
        decodedBuffer.read(static_cast<char*>(buffer), count);
        return static_cast<DWORD>(count);
    }
    const bool aborted = m_reader && m_reader->isAborted();
    // A stall (the reader holds nothing more yet) is not the end and is not
    // logged on every pull.
    if (reading.load() && !aborted) return 0;
    VLOG(LogLevel::Info, "Opus: Stream processing has completed (reading: %d, aborted: %d, samples output: %d)",
         static_cast<int>(reading.load()), static_cast<int>(aborted), static_cast<int>(samplesOutput));
    return BASS_STREAMPROC_END;
}

double OpusStream::position()
{
    return AudioStream::position() + timeOffset.load();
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
    // While a restart runs the reader is the worker's: a complete file is
    // only taken up by a later seek.
    bool restartRunning = false;
    if (restart)
    {
        std::lock_guard<std::mutex> job(restart->mutex);
        restartRunning = !restart->done;
    }
    if (!seekable && !restartRunning && m_reader->isFullyCached())
    {
        restart.reset();
        VLOG(LogLevel::Info, "Opus: Switching Opus stream over to being seekable.");
        m_reader->seek(0);
        openOpusFile(true);
    }
    bool ok = false;
    if (seekable)
    {
        const auto sample = static_cast<int64_t>(kSampleRate * seconds);
        ok = opusFile && op_pcm_seek(opusFile.get(), sample) == 0;
        VLOG(LogLevel::Debug, "Opus: Seeking to %d samples with success %d", static_cast<int>(sample),
             static_cast<int>(ok));
        if (ok) samplesOutput = sample;
    }
    else
    {
        // The stream stalls until the worker has the new transcode open; a
        // transcode that cannot be opened then ends it.
        startRestart(seconds);
        ok = true;
    }
    if (ok)
    {
        reading.store(true);
        decodedBuffer.clear(0);
        timeOffset = seconds;
    }
    return true;
}

#include "SilenceCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Logger.h"

namespace
{
constexpr size_t kOutputRingSize = 32000;
constexpr size_t kInputPiece = 4096;
constexpr DWORD kReadFailed = 0xFFFFFFFF;
// The most source audio one call takes, as a multiple of what it was asked
// for: a long silence is cut over several calls (each a stall of the
// mixer input) instead of being decoded whole on the mixing thread. Each
// stall is heard as silence as long as the call, so a pause of p seconds
// still sounds for about p / 64 (an 8 s pause for 125 ms).
constexpr size_t kSourceBudget = 64;
} // namespace

SilenceCompressor::SilenceCompressor(HSTREAM source) : m_sourceStream(source)
{
    BASS_CHANNELINFO info{};
    CheckBass(BASS_ChannelGetInfo(m_sourceStream, &info), "BASS_ChannelGetInfo(m_sourceStream, &info)");
    m_sampleRate = static_cast<int>(info.freq);
    m_channels = static_cast<int>(info.chans);
    threshold = std::pow(10.0f, -2.1f);
    VLOG(LogLevel::Info, "Silence: Silence threshold is %f.", threshold);

    // 2 ms in whole frames, so a dropped chunk never shifts the channels.
    const size_t frameBytes = 4 * static_cast<size_t>(std::max(m_channels, 1));
    chunkSize = frameBytes * std::max<size_t>(1, static_cast<size_t>(m_sampleRate * 0.002));
    // The input ring holds a piece of source audio plus more than a chunk.
    const size_t inputSize = std::max(kInputPiece, 2 * chunkSize + frameBytes);
    outputRing = std::make_unique<RingBuffer>(std::max(kOutputRingSize, 8 * chunkSize));
    inputRing = std::make_unique<RingBuffer>(inputSize);
    silenceHead = std::make_unique<RingBuffer>(2 * chunkSize);
    silenceTail = std::make_unique<RingBuffer>(2 * chunkSize);
    sourceBuffer.resize(inputSize);
    chunkBuffer.resize(chunkSize);
    pairBufferA.resize(2 * chunkSize / 4);
    pairBufferB.resize(2 * chunkSize / 4);

    m_stream.reset(CheckBass(BASS_StreamCreate(static_cast<DWORD>(m_sampleRate), static_cast<DWORD>(m_channels),
                                               BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, this),
                             "m_stream = BASS_StreamCreate((DWORD)m_sampleRate, (DWORD)m_channels, BASS_SAMPLE_FLOAT | "
                             "BASS_STREAM_DECODE, StreamProc, this)"));
}

SilenceCompressor::~SilenceCompressor()
{
    VLOG(LogLevel::Info, "Silence: Destroying compressor.");
    // Freeing waits for a stream procedure running on another thread, so
    // none still uses the rings when they go.
    m_stream.reset();
}

DWORD CALLBACK SilenceCompressor::StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user)
{
    return static_cast<SilenceCompressor*>(user)->read(handle, buffer, length);
}

void SilenceCompressor::flush()
{
    std::lock_guard<std::mutex> guard(mutex);
    CheckBass(BASS_ChannelSetPosition(m_stream.get(), 0, BASS_POS_BYTE), "BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    for (RingBuffer* ring : {outputRing.get(), inputRing.get(), silenceHead.get(), silenceTail.get()}) ring->clear(0);
    sourceEnded = false;
}

bool SilenceCompressor::isChunkSilent(const char* chunk, size_t bytes) const
{
    const size_t count = bytes / sizeof(float);
    for (size_t i = 0; i < count; ++i)
    {
        float sample;
        std::memcpy(&sample, chunk + i * sizeof(float), sizeof(float));
        if (std::fabs(sample) > threshold) return false;
    }
    return true;
}

DWORD SilenceCompressor::read(HSTREAM, void* buffer, DWORD length)
{
    std::lock_guard<std::mutex> guard(mutex);
    const size_t minFree = 4 * chunkSize;
    const size_t frameBytes = 4 * static_cast<size_t>(std::max(m_channels, 1));
    const size_t budget = std::max<size_t>(kSourceBudget * length, sourceBuffer.size());
    size_t taken = 0;
    while (!sourceEnded && outputRing->dataSize() < length && outputRing->freeSize() > minFree && taken < budget)
    {
        size_t n = std::min(sourceBuffer.size(), inputRing->freeSize());
        n -= n % frameBytes; // the source is asked for whole frames
        if (n == 0) break;
        const DWORD got = BASS_ChannelGetData(m_sourceStream, sourceBuffer.data(), static_cast<DWORD>(n) | BASS_DATA_FLOAT);
        if (got == kReadFailed)
            sourceEnded = true;
        else
        {
            inputRing->write(sourceBuffer.data(), got);
            taken += got;
        }

        // A sound chunk may bring up to three held chunks of a short
        // silence with it: keep room for all four, so none is dropped.
        while (outputRing->freeSize() >= 4 * chunkSize && inputRing->dataSize() > chunkSize)
        {
            inputRing->read(chunkBuffer.data(), chunkSize);
            if (isChunkSilent(chunkBuffer.data(), chunkSize))
                processSilentChunk(chunkBuffer.data(), chunkSize);
            else
                processAudioChunk(chunkBuffer.data(), chunkSize);
            ++chunkCount;
            if (chunkCount % 100 == 0) updateSpeed();
        }
        // A source with nothing for now (its reader is starved) is asked
        // again on the next call instead of being spun on here.
        if (got == 0) break;
    }

    const size_t available = outputRing->dataSize();
    if (available != 0)
    {
        const size_t count = std::min<size_t>(length, available);
        outputRing->read(static_cast<char*>(buffer), count);
        return static_cast<DWORD>(count);
    }
    if (!sourceEnded) return 0;
    VLOG(LogLevel::Info, "Silence: Stream processing has completed.");
    return BASS_STREAMPROC_END;
}

void SilenceCompressor::processSilentChunk(const char* chunk, size_t bytes)
{
    if (!silenceHead->full())
        silenceHead->write(chunk, bytes);
    else
    {
        if (silenceTail->full()) silenceTail->skip(bytes);
        silenceTail->write(chunk, bytes);
    }
    ++silentChunkCount;
}

void SilenceCompressor::processAudioChunk(const char* chunk, size_t bytes)
{
    if (silenceHead->full() && silenceTail->full())
    {
        // A silence of four chunks or more becomes its start laid over its end.
        const size_t pairBytes = 2 * chunkSize;
        silenceHead->read(reinterpret_cast<char*>(pairBufferA.data()), pairBytes);
        silenceTail->read(reinterpret_cast<char*>(pairBufferB.data()), pairBytes);
        for (size_t i = 0; i < pairBufferA.size(); ++i) pairBufferA[i] += pairBufferB[i];
        outputRing->write(reinterpret_cast<const char*>(pairBufferA.data()), pairBytes);
        silentChunkCount -= 4;
    }
    else
    {
        // A short silence passes unchanged and in order.
        for (RingBuffer* ring : {silenceHead.get(), silenceTail.get()})
        {
            const size_t held = ring->dataSize();
            if (held == 0) continue;
            char* scratch = reinterpret_cast<char*>(pairBufferA.data());
            ring->read(scratch, held);
            outputRing->write(scratch, held);
            silentChunkCount -= held / chunkSize;
        }
    }
    outputRing->write(chunk, bytes);
}

void SilenceCompressor::updateSpeed()
{
    const int64_t d = static_cast<int64_t>(chunkCount - lastChunkCount);
    const int64_t s = static_cast<int64_t>(silentChunkCount) - static_cast<int64_t>(lastSilentChunkCount);
    if (d == s || chunkCount == silentChunkCount) return;
    const double instant = static_cast<double>(d) / static_cast<double>(d - s);
    const double overall = static_cast<double>(chunkCount) / static_cast<double>(chunkCount - silentChunkCount);
    speed = 0.2 * instant + 0.8 * speed;
    if (chunkCount % 200 == 0)
        VLOG(LogLevel::Info,
             "Silence: Silence-suppressed speed: %.2f overall %.2f instant %.2f smoothed (silent blocks: %zu).", overall,
             instant, speed, static_cast<size_t>(silentChunkCount));
    lastChunkCount = chunkCount;
    lastSilentChunkCount = silentChunkCount;
}

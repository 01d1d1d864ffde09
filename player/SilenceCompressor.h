#pragma once

#include <bass.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "BassHandles.h"
#include "RingBuffer.h"

// Shortens the pauses of spoken-word audio. It is a decode stream over the
// item's decoder channel (same rate and channel count): it cuts the audio
// into chunks of 2 ms (whole frames), and every run of four or more silent
// chunks becomes two chunks, the first two and the last two of the run laid
// over each other. Shorter pauses pass unchanged. `rate` is the smoothed
// speed-up this gives.
class SilenceCompressor
{
public:
    explicit SilenceCompressor(HSTREAM source);
    ~SilenceCompressor();
    SilenceCompressor(const SilenceCompressor&) = delete;
    SilenceCompressor& operator=(const SilenceCompressor&) = delete;

    HSTREAM stream() const { return m_stream.get(); }
    double rate() const { return speed; }
    // Drops everything buffered (held silence too) and restarts the stream,
    // also after it ended; called after every seek of the source.
    void flush();

    static DWORD CALLBACK StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);
    // The mixing thread. Takes a bounded multiple of length from the source
    // per call; within a long silence that may give nothing yet (a stall).
    DWORD read(HSTREAM handle, void* buffer, DWORD length);

    bool isChunkSilent(const char* chunk, size_t bytes) const;
    size_t chunkBytes() const { return chunkSize; }

private:
    void processSilentChunk(const char* chunk, size_t bytes);
    void processAudioChunk(const char* chunk, size_t bytes);
    void updateSpeed();

    HSTREAM m_sourceStream;
    BassStreamHandle m_stream;
    int m_sampleRate = 0;
    int m_channels = 0;
    float threshold;
    size_t chunkSize = 0;
    // Every ring and buffer below is guarded by mutex, as are the counters.
    std::unique_ptr<RingBuffer> outputRing;
    std::unique_ptr<RingBuffer> inputRing;
    std::unique_ptr<RingBuffer> silenceHead; // the first two chunks of the current silence
    std::unique_ptr<RingBuffer> silenceTail; // its last two chunks
    uint64_t chunkCount = 0;
    uint64_t silentChunkCount = 0;
    bool sourceEnded = false;
    std::mutex mutex;
    std::vector<char> sourceBuffer;
    std::vector<char> chunkBuffer;
    std::vector<float> pairBufferA;
    std::vector<float> pairBufferB;
    double speed = 1.0; // written only by read
    uint64_t lastChunkCount = 0;
    uint64_t lastSilentChunkCount = 0;
};

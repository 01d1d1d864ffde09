#pragma once

#include <bass.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

class CachingFileReader;

// The decoder of one media part behind a playing item: one BASS decode
// channel of interleaved 32-bit float samples read from a caching reader,
// with the item's questions about position, duration, buffering, bitrate,
// codec and container. The channel itself is freed by the item
// (BASS_StreamFree) after `close`.
class AudioStream
{
public:
    AudioStream(std::shared_ptr<CachingFileReader> reader, double duration);
    virtual ~AudioStream() = default;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Creates the channel (startOffset and endOffset in ms, end 0 for none),
    // detached from every device; 0 on failure.
    HSTREAM open(int startOffset, int endOffset);
    virtual void close();
    HSTREAM getStream();

    virtual bool seek(double seconds) = 0;
    virtual double position();
    virtual double duration() = 0;
    virtual double buffered();
    virtual bool transcoding() { return false; }
    virtual int bitrate();
    virtual std::string codec() { return formatAndCodec().second; }
    virtual std::string container() { return formatAndCodec().first; }

    // (container, codec) from the channel type; both empty without a channel
    // or for a type the engine does not name.
    std::pair<std::string, std::string> formatAndCodec();

protected:
    virtual HSTREAM doOpen(int startOffset, int endOffset) = 0;
    virtual void doClose() {}

    std::shared_ptr<CachingFileReader> m_reader;
    HSTREAM m_stream = 0; // guarded by m_streamMutex in getStream and close
    double m_duration = 0;
    int m_channels = 0;
    std::mutex m_streamMutex;
};

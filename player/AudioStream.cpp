/*
 * Wraps one BASS decode channel: open stores the handle a subclass creates, and the queries copy
 * it under the lock, then call BASS with the lock released. A zero handle means no channel, which
 * the queries answer with zero or empty strings. Buffering is answered from the reader alone.
 */
#include "AudioStream.h"

#include <algorithm>

#include "BassHandles.h"
#include "CachingFileReader.h"

AudioStream::AudioStream(std::shared_ptr<CachingFileReader> reader, double duration)
    : m_reader(std::move(reader)), m_duration(duration)
{
}

HSTREAM AudioStream::open(int startOffset, int endOffset)
{
    if (m_reader) m_reader->touch();
    const HSTREAM handle = doOpen(startOffset, endOffset);
    {
        std::lock_guard<std::mutex> guard(m_streamMutex);
        // Stored even when zero, so a failed open leaves no earlier handle behind.
        m_stream = handle;
    }
    // Decode channels never play on a device; the playing item pulls them.
    if (handle != 0) CheckBass(BASS_ChannelSetDevice(handle, BASS_NODEVICE), "BASS_ChannelSetDevice(ret, BASS_NODEVICE)");
    return handle;
}

void AudioStream::close()
{
    std::lock_guard<std::mutex> guard(m_streamMutex);
    // Runs with m_streamMutex held: an override that calls getStream would lock the same
    // non-recursive mutex twice.
    doClose();
    m_stream = 0;
}

HSTREAM AudioStream::getStream()
{
    std::lock_guard<std::mutex> guard(m_streamMutex);
    return m_stream;
}

double AudioStream::position()
{
    const HSTREAM handle = getStream();
    if (handle == 0) return 0;
    QWORD bytes = BASS_ChannelGetPosition(handle, BASS_POS_BYTE);
    // BASS signals failure with all bits set, which would otherwise convert to an enormous time.
    if (bytes > 0xF000000000000000ULL) bytes = 0;
    return std::max(0.0, BASS_ChannelBytes2Seconds(handle, bytes));
}

double AudioStream::buffered()
{
    if (!m_reader) return 0;
    // Asked before the length, so a complete file gives 100 even when its length is zero.
    if (m_reader->isFullyCached()) return 100;
    if (!m_reader->hasLength()) return 0;
    const double length = static_cast<double>(m_reader->length());
    if (length <= 0) return 0;
    // A percentage: 2000 of 8000 bytes gives 25.
    return static_cast<double>(m_reader->cachedLength()) / length * 100;
}

int AudioStream::bitrate()
{
    const HSTREAM handle = getStream();
    if (handle == 0) return 0;
    float bitrate = 0;
    if (!CheckBass(BASS_ChannelGetAttribute(handle, BASS_ATTRIB_BITRATE, &bitrate),
                   "BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate)"))
        return 0;
    // The fraction is cut off, not rounded: 127.9 gives 127.
    return static_cast<int>(bitrate);
}

std::pair<std::string, std::string> AudioStream::formatAndCodec()
{
    const HSTREAM handle = getStream();
    BASS_CHANNELINFO info{};
    if (handle == 0 || !BASS_ChannelGetInfo(handle, &info)) return {};
    switch (info.ctype)
    {
    case BASS_CTYPE_STREAM_MP3: return {"mp3", "mp3"};
    case BASS_CTYPE_STREAM_FLAC: return {"flac", "flac"};
    case BASS_CTYPE_STREAM_MP4: return {"mp4", "aac"};
    case BASS_CTYPE_STREAM_ALAC: return {"mp4", "alac"};
    case BASS_CTYPE_STREAM_OPUS: return {"ogg", "opus"};
    default: return {};
    }
}

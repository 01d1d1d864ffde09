/*
 * Feeds a mixer endless silence. The constructor takes the mixer's rate and channel count for a
 * float decode stream and plugs it in paused; data is then pulled through StreamProc, and the
 * destructor unplugs the stream before releasing its handle.
 */
#include "SilentStream.h"

#include <bassmix.h>
#include <cstring>

#include "Logger.h"

SilentStream::SilentStream(HSTREAM mixer)
{
    BASS_CHANNELINFO info{};
    CheckBass(BASS_ChannelGetInfo(mixer, &info), "BASS_ChannelGetInfo(mixer, &info)");
    m_stream.reset(CheckBass(BASS_StreamCreate(info.freq, info.chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, this),
                             "m_stream = BASS_StreamCreate(info.freq, info.chans, BASS_SAMPLE_FLOAT | "
                             "BASS_STREAM_DECODE, StreamProc, this)"));
    if (!m_stream) return;
    VLOG(LogLevel::Debug, "BASS: Adding silent stream to the mixer.");
    CheckBass(BASS_Mixer_StreamAddChannel(mixer, m_stream.get(), BASS_MIXER_PAUSE),
              "BASS_Mixer_StreamAddChannel(mixer, m_stream, BASS_MIXER_PAUSE)");
    CheckBass(BASS_ChannelSetDevice(m_stream.get(), BASS_NODEVICE), "BASS_ChannelSetDevice(m_stream, BASS_NODEVICE)");
}

SilentStream::~SilentStream()
{
    if (!m_stream) return;
    CheckBass(BASS_Mixer_ChannelRemove(m_stream.get()), "BASS_Mixer_ChannelRemove(m_stream)");
    m_stream.reset();
}

DWORD CALLBACK SilentStream::StreamProc(HSTREAM, void* buffer, DWORD length, void*)
{
    // Zero bytes are 0.0f as float samples. The full length, returned without the
    // BASS_STREAMPROC_END flag, keeps the stream from ending.
    std::memset(buffer, 0, length);
    return length;
}

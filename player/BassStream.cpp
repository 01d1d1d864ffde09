#include "BassStream.h"

#include <algorithm>
#include <cmath>

#include "BassFileContext.h"
#include "BassHandles.h"
#include "CachingFileReader.h"
#include "Logger.h"

namespace
{
constexpr QWORD kPositionError = static_cast<QWORD>(-1);
}

BassStream::BassStream(std::shared_ptr<CachingFileReader> reader, double duration)
    : AudioStream(std::move(reader), duration)
{
}

BassStream::~BassStream()
{
    m_context.reset();
}

HSTREAM BassStream::doOpen(int startOffset, int endOffset)
{
    const DWORD flags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_ASYNCFILE;
    HSTREAM ret = 0;
    if (m_reader->isFullyCached() || m_reader->isFile())
    {
        ret = CheckBass(BASS_StreamCreateFile(FALSE, m_reader->path().c_str(), 0, 0, flags),
                        "ret = BASS_StreamCreateFile(FALSE, m_reader->path().c_str(), 0, 0, (DWORD)flags)");
        VLOG(LogLevel::Info, "Cache: Media was fully cached, just reading from disk.");
    }
    else
    {
        m_reader->open(0);
        // A close may come from another thread while this open waits for
        // data: the member is set and dropped under the stream lock.
        const std::shared_ptr<BassFileContext> context = BassFileContext::Create(m_reader);
        {
            std::lock_guard<std::mutex> guard(m_streamMutex);
            m_context = context;
        }
        ret = CheckBass(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, flags, &BassFileContext::Procs, context.get()),
                        "ret = BASS_StreamCreateFileUser((DWORD)STREAMFILE_NOBUFFER, flags, &proc, m_context.get())");
        if (ret == 0) BassFileContext::Destroy(context.get());
    }
    if (ret == 0) return 0;

    // A start before the beginning of the track is the beginning.
    if (startOffset > 0)
        CheckBass(BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, startOffset / 1000.0),
                                          BASS_POS_INEXACT | BASS_POS_BYTE),
                  "BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, startOffset / 1000.0), "
                  "BASS_POS_INEXACT | BASS_POS_BYTE)");
    if (endOffset > 0)
        CheckBass(BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0),
                                          BASS_POS_END | BASS_POS_BYTE),
                  "BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0), "
                  "BASS_POS_END | BASS_POS_BYTE)");
    return ret;
}

void BassStream::doClose()
{
    BassFileContext::Destroy(m_context.get());
    m_context.reset();
}

double BassStream::duration()
{
    // The state thread asks while the stream may still be opening.
    const HSTREAM stream = getStream();
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    if (length == kPositionError) return 0;
    return BASS_ChannelBytes2Seconds(stream, length);
}

bool BassStream::seek(double seconds)
{
    // The target is found by proportion of the byte length. The fraction
    // stays within the track: a target before the start (the player seeks to
    // negative times) is the start, and a channel without a length seeks to 0.
    const double total = duration();
    double fraction = total > 0 && std::isfinite(seconds) ? seconds / total : 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const HSTREAM stream = getStream();
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    QWORD byteOffset = 0;
    if (length != kPositionError && length > 0)
        byteOffset = std::min(static_cast<QWORD>(static_cast<double>(length) * fraction), length - 1);
    CheckBass(BASS_ChannelSetPosition(stream, byteOffset, BASS_POS_BYTE | BASS_POS_INEXACT),
              "BASS_ChannelSetPosition(m_stream, byteOffset, BASS_POS_BYTE | BASS_POS_INEXACT)");
    return true;
}

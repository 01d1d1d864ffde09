#pragma once

#include "core/Channel.h"

#include <memory>

namespace bassimpl {

class FileSource;
class FfmpegDecoder;

// A stream decoded from a file (a path or the caller's file procedures).
// It owns its file: the close procedure runs once, when the stream is
// finalized after its free.
class DecodeStream : public Channel
{
public:
    DecodeStream(std::unique_ptr<FileSource> source, std::unique_ptr<FfmpegDecoder> decoder, DWORD flags);
    ~DecodeStream() override;
    // Makes the file's procedure calls callbacks of this stream.
    void attachSource();

    int64_t lengthFrames() const override;
    bool getAttribute(DWORD attrib, float& value) override;
    bool setAttribute(DWORD attrib, float value) override;
    void fillInfo(BASS_CHANNELINFO& info) const override;

protected:
    int produce(float* out, int frames, bool& ended) override;
    bool seekTo(uint64_t frame, bool inexact) override;
    void onFinalize() override;

private:
    std::unique_ptr<FileSource> m_source;
    std::unique_ptr<FfmpegDecoder> m_decoder; // reads m_source; under the pull lock
};

// Opens a decode stream over the source: the plug-ins first, then the
// built-in decoders. Registers it and returns its handle, or 0 with the
// error set (the source is closed then).
HSTREAM createFileStream(std::unique_ptr<FileSource> source, DWORD flags);

} // namespace bassimpl

#pragma once

#include <memory>

#include "AudioStream.h"

class BassFileContext;

// The decoder that lets BASS decode: a fully cached entry or a local file is
// opened by its path, anything still arriving through the caching network
// file procedures, which turn BASS's file reads into blocking reads of the
// caching reader.
class BassStream : public AudioStream
{
public:
    BassStream(std::shared_ptr<CachingFileReader> reader, double duration);
    ~BassStream() override;

    // Seeks by proportion of the channel's byte length; always true (a
    // failed position call is logged).
    bool seek(double seconds) override;
    double duration() override;

protected:
    HSTREAM doOpen(int startOffset, int endOffset) override;
    void doClose() override;

private:
    std::shared_ptr<BassFileContext> m_context;
};

#pragma once

#include "core/Channel.h"
#include "dsp/Tempo.h"

#include <memory>
#include <vector>

namespace bassimpl {

// A decode stream that plays its source channel faster or slower without
// changing its pitch. It pulls the source in its own pull; the source is
// flushed through at its end and the buffered audio is dropped when the
// source is repositioned, which also brings an ended tempo stream back. Freeing it leaves the source alive unless it was
// made with BASS_FX_FREESOURCE.
class TempoStream final : public Channel
{
public:
    TempoStream(std::shared_ptr<Channel> source, DWORD flags);

    const std::shared_ptr<Channel>& source() const { return m_source; }

    bool getAttribute(DWORD attrib, float& value) override;
    bool setAttribute(DWORD attrib, float value) override;
    int64_t lengthFrames() const override;

protected:
    int produce(float* out, int frames, bool& ended) override;
    bool seekTo(uint64_t frame, bool inexact) override;
    bool canSeekTo(uint64_t frame) const override;
    void onFinalize() override;
    bool resumesAfterEnd() override;

private:
    static constexpr int kChunkFrames = 2048;

    const std::shared_ptr<Channel> m_source;
    Tempo m_tempo;
    // Used only inside produce/seekTo, which run under the pull lock.
    std::vector<float> m_chunk;
    uint64_t m_sourceGeneration;
    bool m_flushed = false;
};

} // namespace bassimpl

/*
 * Pulls chunks from a source channel, passes them through a Tempo and delivers the result as a
 * channel of its own. The source's seek generation, compared with the one last seen, tells produce
 * when buffered audio is out of date. Attributes for tempo are handled here and the rest go to
 * Channel.
 */
#include "dsp/TempoStream.h"

#include "core/Errors.h"
#include "core/Registry.h"
#include "bass_fx.h"

#include <cmath>

namespace bassimpl {

TempoStream::TempoStream(std::shared_ptr<Channel> source, DWORD flags)
    : Channel(source->rate(), source->channels(), flags, source->ctype()),
      m_source(std::move(source)),
      m_tempo(m_source->rate(), m_source->channels()),
      m_chunk(static_cast<size_t>(kChunkFrames) * m_source->channels()),
      m_sourceGeneration(m_source->seekGeneration())
{
}

bool TempoStream::getAttribute(DWORD attrib, float& value)
{
    switch (attrib) {
    case BASS_ATTRIB_TEMPO:
        value = m_tempo.tempo();
        return true;
    case BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO:
        value = m_tempo.quickAlgo() ? 1.0f : 0.0f;
        return true;
    case BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK:
        value = m_tempo.preventClick() ? 1.0f : 0.0f;
        return true;
    default:
        return Channel::getAttribute(attrib, value);
    }
}

bool TempoStream::setAttribute(DWORD attrib, float value)
{
    switch (attrib) {
    case BASS_ATTRIB_TEMPO:
        if (!m_tempo.setTempo(value)) {
            setError(BASS_ERROR_ILLPARAM);
            return false;
        }
        return true;
    case BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO:
    case BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK:
        // NaN compares unequal to zero and would otherwise switch the option on.
        if (!std::isfinite(value)) {
            setError(BASS_ERROR_ILLPARAM);
            return false;
        }
        if (attrib == BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO)
            m_tempo.setQuickAlgo(value != 0.0f);
        else
            m_tempo.setPreventClick(value != 0.0f);
        return true;
    default:
        return Channel::setAttribute(attrib, value);
    }
}

int64_t TempoStream::lengthFrames() const
{
    int64_t source = m_source->lengthFrames();
    if (source < 0)
        return -1;
    // A source of 1000 frames at tempo 25 gives 1000 / 1.25 = 800; a negative, unknown length is
    // passed on as -1.
    return static_cast<int64_t>(source / (1.0 + m_tempo.tempo() / 100.0));
}

int TempoStream::produce(float* out, int frames, bool& ended)
{
    const int channels = this->channels();
    int delivered = 0;
    while (delivered < frames) {
        uint64_t generation = m_source->seekGeneration();
        if (generation != m_sourceGeneration) {
            // The source was repositioned: what is buffered belongs to the old place.
            m_sourceGeneration = generation;
            m_tempo.clear();
            m_flushed = false;
        }
        // Output is appended: with 400 of 1000 frames delivered, it writes from frame 400 and asks
        // for 600.
        delivered += m_tempo.receive(out + static_cast<size_t>(delivered) * channels, frames - delivered);
        if (delivered == frames)
            break;
        // The end is reported only after the flushed tail runs out. If the tail exactly fills the
        // request, the next call reports it.
        if (m_flushed) {
            ended = true;
            break;
        }
        int got = m_source->pull(m_chunk.data(), kChunkFrames);
        if (got == Channel::kPullEnded) {
            m_tempo.flush();
            m_flushed = true;
            // Goes round again to collect what the flush released.
            continue;
        }
        if (got == 0)
            break; // the source stalls: a short read
        m_tempo.put(m_chunk.data(), got);
    }
    return delivered;
}

bool TempoStream::canSeekTo(uint64_t frame) const
{
    int64_t length = m_source->lengthFrames();
    // A frame equal to the length is allowed, and an unknown length lets any frame through to the
    // source's own check.
    if (length >= 0 && frame > static_cast<uint64_t>(length)) {
        setError(BASS_ERROR_POSITION);
        return false;
    }
    return true;
}

bool TempoStream::seekTo(uint64_t frame, bool inexact)
{
    // Positions are the source's; the source's own reposition clears the
    // buffered audio on the next produce.
    if (!m_source->setPosition(frame, inexact))
        return false;
    m_tempo.clear();
    m_flushed = false;
    // Read after the source has moved, so the next produce does not mistake this seek for another
    // one and clear again.
    m_sourceGeneration = m_source->seekGeneration();
    return true;
}

// Only compares and does not store the generation; storing it here would hide the change from
// produce, which must still clear and drop the flushed state.
bool TempoStream::resumesAfterEnd()
{
    // The next produce sees the new generation and starts afresh.
    return m_source->seekGeneration() != m_sourceGeneration;
}

void TempoStream::onFinalize()
{
    if (!(flags() & BASS_FX_FREESOURCE))
        return;
    // The source is freed only if the registry still held it, so one already removed is not freed
    // again here.
    if (auto source = Registry::get().remove(m_source->handle()))
        source->free();
}

} // namespace bassimpl

/*
 * Turns what a source delivers into blocks in the mixer's format. Audio passes from the source
 * through a downmix, an optional resampler and an upmix, and readBlock puts the start delay,
 * length limit and ramp-in around that chain. An ended input is probed again on later blocks, and
 * frames obtained that way wait in m_pending to be read first. Each block that carries source
 * audio is also recorded with its place in the mix, so that another thread can translate a heard
 * mixer frame back to a source position.
 */
#include "mix/MixerInput.h"

#include <algorithm>
#include <cmath>

namespace bassimpl {

// The work channel count is the smaller of the two, so the resampler handles as few channels as
// possible: 6 to 2 is mixed down before it, 1 to 6 is spread after it. m_workChannels has to stay
// declared ahead of both matrices, which are built from it.
MixerInput::MixerInput(uint32_t handle, PullFunction source, Format input, Format mixer, uint32_t flags,
                       int64_t delayFrames, int rampFrames, int quality)
    : m_handle(handle), m_source(std::move(source)), m_inputFormat(input), m_mixerFormat(mixer), m_flags(flags),
      m_workChannels(std::min(input.channels, mixer.channels)), m_before(input.channels, m_workChannels),
      m_after(m_workChannels, mixer.channels), m_delayLeft(std::max<int64_t>(delayFrames, 0)),
      m_rampFrames(std::max(rampFrames, 0))
{
    if (input.rate != mixer.rate)
        m_resampler = std::make_unique<Resampler>(input.rate, mixer.rate, m_workChannels, quality);
    m_convertedSource = [this](float* out, int frames) { return pullConverted(out, frames); };
}

int MixerInput::pullSource(float* out, int frames)
{
    const size_t channels = static_cast<size_t>(m_inputFormat.channels);
    // Probed frames are older than anything the source gives next, so they go first. This may
    // return fewer frames than asked for; the rest takes another call.
    if (m_pendingOffset < m_pending.size()) {
        size_t available = (m_pending.size() - m_pendingOffset) / channels;
        size_t take = std::min(available, static_cast<size_t>(frames));
        std::copy_n(m_pending.data() + m_pendingOffset, take * channels, out);
        m_pendingOffset += take * channels;
        if (m_pendingOffset >= m_pending.size()) {
            m_pending.clear();
            m_pendingOffset = 0;
        }
        return static_cast<int>(take);
    }
    int got = m_source(out, frames);
    return got == kPullEnded ? kPullEnded : std::clamp(got, 0, frames);
}

int MixerInput::pullConverted(float* out, int frames)
{
    if (m_before.identity())
        return pullSource(out, frames);
    size_t need = static_cast<size_t>(frames) * static_cast<size_t>(m_inputFormat.channels);
    if (m_sourceBuffer.size() < need)
        m_sourceBuffer.resize(need);
    int got = pullSource(m_sourceBuffer.data(), frames);
    if (got > 0)
        m_before.apply(m_sourceBuffer.data(), out, got);
    return got;
}

int MixerInput::readConverted(float* out, int frames, bool& ended)
{
    ended = false;
    const size_t work = static_cast<size_t>(m_workChannels);
    float* target = out;
    if (!m_after.identity()) {
        size_t need = static_cast<size_t>(frames) * work;
        if (m_workBuffer.size() < need)
            m_workBuffer.resize(need);
        target = m_workBuffer.data();
    }
    int got = 0;
    if (m_resampler) {
        // A short read alone is only a shortage. It counts as the end when the resampler is also
        // drained, with nothing left to give out.
        int n = m_resampler->read(m_convertedSource, target, frames);
        if (n == kPullEnded) {
            ended = true;
            n = 0;
        } else if (n < frames && m_resampler->drained()) {
            ended = true;
        }
        got = n;
    } else {
        // Keep asking until the block is full: a short read followed by the
        // end is an end, not a stall.
        while (got < frames) {
            int n = pullConverted(target + static_cast<size_t>(got) * work, frames - got);
            if (n == kPullEnded) {
                ended = true;
                break;
            }
            if (n <= 0)
                break;
            got += n;
        }
    }
    if (!m_after.identity() && got > 0)
        m_after.apply(m_workBuffer.data(), out, got);
    return got;
}

bool MixerInput::probeRevival(int frames)
{
    // An ended input stays plugged in; it comes back when its source delivers
    // again (for example after being repositioned to its start).
    const size_t channels = static_cast<size_t>(m_inputFormat.channels);
    m_pending.resize(static_cast<size_t>(frames) * channels);
    m_pendingOffset = 0;
    int got = m_source(m_pending.data(), frames);
    if (got == kPullEnded) {
        m_pending.clear();
        return false;
    }
    // Any result but kPullEnded revives the input, even 0 frames, which then shows up as a stall.
    // The resampler starts afresh so that nothing from the earlier run leaks into the new one.
    got = std::clamp(got, 0, frames);
    m_pending.resize(static_cast<size_t>(got) * channels);
    if (m_resampler)
        m_resampler->reset();
    m_ended = false;
    return true;
}

void MixerInput::watchRepositions(std::function<uint64_t()> generation)
{
    m_generation = std::move(generation);
    // Taking the current count as seen keeps repositionings from before this call from causing a
    // drop.
    m_seenGeneration = m_generation ? m_generation() : 0;
}

void MixerInput::dropStaleConversion()
{
    if (!m_generation)
        return;
    const uint64_t generation = m_generation();
    if (generation == m_seenGeneration)
        return;
    m_seenGeneration = generation;
    m_pending.clear();
    m_pendingOffset = 0;
    if (m_resampler)
        m_resampler->reset();
}

void MixerInput::watchSourcePosition(std::function<uint64_t()> position)
{
    m_sourcePosition = std::move(position);
}

void MixerInput::recordGiven(const Given& given)
{
    std::lock_guard lock(m_givenMutex);
    m_given[m_givenNext] = given;
    // Once 256 blocks are held, the newest overwrites the oldest.
    m_givenNext = (m_givenNext + 1) % kGivenBlocks;
    m_givenCount = std::min(m_givenCount + 1, kGivenBlocks);
}

int64_t MixerInput::sourcePositionAt(uint64_t mixerFrame, uint64_t mixerGeneration) const
{
    // Read before the lock is taken, so the callback does not run under m_givenMutex.
    const uint64_t sourceGeneration = m_generation ? m_generation() : 0;
    std::lock_guard lock(m_givenMutex);
    int64_t oldest = -1;
    for (size_t i = 0; i < m_givenCount; ++i) {
        // Goes from newest to oldest: with m_givenNext at 0, the first slot looked at is 255.
        const Given& g = m_given[(m_givenNext + kGivenBlocks - 1 - i) % kGivenBlocks];
        if (g.mixGeneration != mixerGeneration || g.sourceGeneration != sourceGeneration)
            break; // this and every older block are from before a move
        if (g.mixStart <= mixerFrame) {
            // Past the block's end the position stays at sourceEnd, as during a stall. Inside it,
            // mixer frames 1000 to 1480 carrying source frames 2000 to 2441 put frame 1240
            // halfway, at 2220.
            if (mixerFrame >= g.mixEnd || g.mixEnd == g.mixStart)
                return static_cast<int64_t>(g.sourceEnd);
            // Within the block: in proportion (the source's frames map
            // evenly onto the block's, whatever the rate conversion).
            const double part = static_cast<double>(mixerFrame - g.mixStart) / static_cast<double>(g.mixEnd - g.mixStart);
            return static_cast<int64_t>(g.sourceStart) +
                   static_cast<int64_t>(part * static_cast<double>(g.sourceEnd - g.sourceStart));
        }
        oldest = static_cast<int64_t>(g.sourceStart);
    }
    return oldest;
}

uint64_t MixerInput::representedSource() const
{
    // The resampler takes its input a chunk ahead and its filter holds some:
    // those frames are in no output yet.
    const uint64_t taken = m_sourcePosition();
    if (!m_resampler)
        return taken;
    const auto held = static_cast<uint64_t>(std::llround(m_resampler->heldInputFrames()));
    // The min keeps the unsigned difference from wrapping: 100 taken and 130 held give 0.
    return taken - std::min(taken, held);
}

MixerInput::Block MixerInput::readBlock(float* out, int frames, MixTime at)
{
    Block block;
    // Has to come before any read, or frames from before a move would be mixed in. It also updates
    // m_seenGeneration, which tags this block's record.
    dropStaleConversion();
    const size_t channels = static_cast<size_t>(m_mixerFormat.channels);
    // Silence only where nothing is written: the delay before the input
    // starts and what it falls short by.
    auto silenceFrom = [&](int frame) {
        if (frame < frames)
            std::fill(out + static_cast<size_t>(frame) * channels, out + static_cast<size_t>(frames) * channels, 0.0f);
    };
    int pos = 0;
    // A delay of 700 with blocks of 480 makes the first block all silence; the second has 220
    // silent frames and 260 from the source.
    if (m_delayLeft > 0) {
        pos = static_cast<int>(std::min<int64_t>(m_delayLeft, frames));
        m_delayLeft -= pos;
        block.frames = pos;
        std::fill_n(out, static_cast<size_t>(pos) * channels, 0.0f);
    }
    if (pos >= frames)
        return block;
    // An input that used up its set length is not probed, so repositioning its source does not
    // bring it back.
    if (m_ended && (m_lengthLeft == 0 || !probeRevival(frames - pos))) {
        block.ended = true;
        silenceFrom(pos);
        return block;
    }
    int want = frames - pos;
    if (m_lengthLeft >= 0)
        want = static_cast<int>(std::min<int64_t>(want, m_lengthLeft));
    bool ended = false;
    float* dst = out + static_cast<size_t>(pos) * channels;
    const uint64_t sourceBefore = m_sourcePosition ? representedSource() : 0;
    int got = want > 0 ? readConverted(dst, want, ended) : 0;
    silenceFrom(pos + got);
    if (got > 0 && m_sourcePosition) {
        Given given;
        given.mixStart = at.frame + static_cast<uint64_t>(pos);
        given.mixEnd = given.mixStart + static_cast<uint64_t>(got);
        given.sourceStart = sourceBefore;
        // The max keeps the recorded range from running backwards if the source's position drops
        // during the read.
        given.sourceEnd = std::max(sourceBefore, representedSource());
        given.mixGeneration = at.generation;
        given.sourceGeneration = m_seenGeneration;
        recordGiven(given);
    }
    if (m_lengthLeft >= 0) {
        // Counts mixer frames actually delivered, so delay and stalls do not use up the length.
        // Reaching 0 ends the input even if its source has more; -1 skips this.
        m_lengthLeft -= got;
        if (m_lengthLeft == 0)
            ended = true;
    }
    // Goes on across blocks and counts only delivered frames. With a ramp of 240, the first frame
    // has gain 0 and frame 120 has gain 0.5.
    for (int f = 0; f < got && m_rampDone < m_rampFrames; ++f, ++m_rampDone) {
        float gain = static_cast<float>(m_rampDone) / static_cast<float>(m_rampFrames);
        for (size_t c = 0; c < channels; ++c)
            dst[static_cast<size_t>(f) * channels + c] *= gain;
    }
    block.frames = pos + got;
    block.fromSource = got > 0;
    // The end takes precedence over a shortage, so a block is not marked as both. onEnded runs
    // inside the pull, and again if a revived input ends once more.
    if (ended) {
        m_ended = true;
        block.ended = true;
        onEnded();
    } else if (got < want) {
        block.stalled = true;
    }
    return block;
}

void MixerInput::skipDelay(int frames)
{
    // The delay is measured in mix time, so it runs on during a pause.
    m_delayLeft = std::max<int64_t>(m_delayLeft - frames, 0);
}

void MixerInput::clearBuffers()
{
    m_pending.clear();
    m_pendingOffset = 0;
    // The resampler of an ended input is left alone here; probeRevival resets it if the source
    // delivers again.
    if (m_resampler && !m_ended)
        m_resampler->reset();
}

} // namespace bassimpl

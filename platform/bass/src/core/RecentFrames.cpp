/*
 * Mixes each delivered block down to mono and writes it into a ring of kSize frames. feed() moves
 * m_write past what it wrote, which leaves it on the oldest frame, where oldestFirst() starts
 * reading.
 */
#include "core/RecentFrames.h"

#include <algorithm>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace bassimpl {

void RecentFrames::feed(const float* interleaved, int frames, int channels)
{
    if (!interleaved || frames <= 0 || channels <= 0)
        return;
    // Older frames would be overwritten at once, so they are skipped: of 600 stereo frames, the
    // first 88 (176 floats) are passed over.
    if (frames > kSize) {
        interleaved += static_cast<long>(frames - kSize) * channels;
        frames = kSize;
    }
    // The ring is written in at most two straight runs, stereo four frames
    // at a time.
    while (frames > 0) {
        // Stops at the end of the ring: with m_write at 500, 20 frames go in as 12 and then 8 from
        // slot 0.
        const int n = std::min(frames, kSize - m_write);
        float* to = m_ring.data() + m_write;
        if (channels == 2) {
            int i = 0;
#if defined(__SSE2__)
            // Four frames at a time: the lefts and the rights apart, summed.
            const __m128 half = _mm_set1_ps(0.5f);
            for (; i + 4 <= n; i += 4) {
                const __m128 a = _mm_loadu_ps(interleaved + 2 * i);
                const __m128 b = _mm_loadu_ps(interleaved + 2 * i + 4);
                // From a = L0 R0 L1 R1 and b = L2 R2 L3 R3 this picks L0 L1 L2 L3; the next line
                // picks the rights.
                const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
                _mm_storeu_ps(to + i, _mm_mul_ps(_mm_add_ps(left, right), half));
            }
#endif
            // Finishes the last one to three frames, or does the whole run without SSE2.
            for (; i < n; ++i)
                to[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
        } else if (channels == 1) {
            std::copy(interleaved, interleaved + n, to);
        } else {
            const float scale = 1.0f / static_cast<float>(channels);
            for (int i = 0; i < n; ++i) {
                const float* frame = interleaved + static_cast<long>(i) * channels;
                float sum = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    sum += frame[ch];
                to[i] = sum * scale;
            }
        }
        interleaved += static_cast<long>(n) * channels;
        frames -= n;
        m_write = (m_write + n) % kSize;
    }
}

} // namespace bassimpl

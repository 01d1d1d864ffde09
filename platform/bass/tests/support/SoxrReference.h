#pragma once
// A reference conversion for the mixer tests: the whole signal resampled by
// libsoxr in one go, tail flushed, at the mixer's quality setting 0-4.

#include <soxr.h>

#include <algorithm>
#include <vector>

namespace basstest {

inline std::vector<float> resampleWhole(const std::vector<float>& in, int channels, double from, double to,
                                        int quality)
{
    const unsigned long recipes[] = {SOXR_QQ, SOXR_LQ, SOXR_MQ, SOXR_HQ, SOXR_VHQ};
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(recipes[std::clamp(quality, 0, 4)], 0);
    soxr_t soxr = soxr_create(from, to, channels, nullptr, &io, &q, nullptr);
    const size_t inFrames = in.size() / channels;
    std::vector<float> out((static_cast<size_t>(inFrames * to / from) + 4096) * channels);
    size_t idone = 0, odone = 0, total = 0;
    soxr_process(soxr, in.data(), inFrames, &idone, out.data(), out.size() / channels, &odone);
    total = odone;
    do {
        soxr_process(soxr, nullptr, 0, nullptr, out.data() + total * channels, out.size() / channels - total, &odone);
        total += odone;
    } while (odone);
    soxr_delete(soxr);
    out.resize(total * channels);
    return out;
}

} // namespace basstest

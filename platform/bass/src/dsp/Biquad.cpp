/*
 * Computes peaking filter coefficients and runs one or two such bands in place over interleaved
 * stereo. Both runStereo forms load the callers' histories into vector pairs, work through the
 * frames in order and store the histories back at the end, so consecutive blocks join without a
 * break.
 */
#include "dsp/Biquad.h"

#include <algorithm>
#include <numbers>

namespace bassimpl {

BiquadCoefficients BiquadCoefficients::peaking(double rate, double centre, double gainDb,
                                               double bandwidth, double q)
{
    // A centre at or above Nyquist has no meaning; keep it just below.
    double f0 = std::min(centre, rate * 0.49);
    // Divided by 40, not 20, because the gain at the centre is a squared: for +6 dB a is about
    // 1.413 and its square about 1.995. At 0 dB a is 1, numerator and denominator match, and the
    // signal passes unchanged.
    double a = std::pow(10.0, gainDb / 40.0);
    double w0 = 2.0 * std::numbers::pi * f0 / rate;
    double sinW0 = std::sin(w0);
    double cosW0 = std::cos(w0);
    // For a low centre, where w0 / sinW0 is near 1, one octave gives about 0.354 * sinW0, the same
    // as a q of 1.414. The q is used only when bandwidth is not above 0, and must then not be
    // zero.
    double alpha;
    if (bandwidth > 0)
        alpha = sinW0 * std::sinh(std::numbers::ln2 / 2.0 * bandwidth * w0 / sinW0);
    else
        alpha = sinW0 / (2.0 * q);

    double a0 = 1.0 + alpha / a;
    BiquadCoefficients c;
    c.b0 = (1.0 + alpha * a) / a0;
    c.b1 = (-2.0 * cosW0) / a0;
    c.b2 = (1.0 - alpha * a) / a0;
    c.a1 = (-2.0 * cosW0) / a0;
    c.a2 = (1.0 - alpha / a) / a0;
    return c;
}

namespace {

using FloatPair = float __attribute__((vector_size(8)));

DoublePair loadFrame(const float* frame) { return DoublePair{frame[0], frame[1]}; }

void storeFrame(float* frame, DoublePair y)
{
    frame[0] = static_cast<float>(y[0]);
    frame[1] = static_cast<float>(y[1]);
}

// What a band hands the next one: its output rounded to float, as it would
// be when stored in the block between the two.
DoublePair throughFloat(DoublePair y) { return __builtin_convertvector(__builtin_convertvector(y, FloatPair), DoublePair); }

} // namespace

void runStereo(const BiquadCoefficients& c, BiquadState& left, BiquadState& right, float* interleaved, int frames)
{
    StereoBiquadState s(left, right);
    for (int i = 0; i < frames; ++i) {
        float* frame = interleaved + 2 * i;
        storeFrame(frame, s.run(c, loadFrame(frame)));
    }
    s.store(left, right);
}

void runStereo(const BiquadCoefficients& first, BiquadState& firstLeft, BiquadState& firstRight,
               const BiquadCoefficients& second, BiquadState& secondLeft, BiquadState& secondRight,
               float* interleaved, int frames)
{
    // The four histories must be separate objects: each is copied here and written back whole
    // after the loop.
    StereoBiquadState a(firstLeft, firstRight);
    StereoBiquadState b(secondLeft, secondRight);
    for (int i = 0; i < frames; ++i) {
        float* frame = interleaved + 2 * i;
        storeFrame(frame, b.run(second, throughFloat(a.run(first, loadFrame(frame)))));
    }
    a.store(firstLeft, firstRight);
    b.store(secondLeft, secondRight);
}

} // namespace bassimpl

#pragma once

#include <cmath>

namespace bassimpl {

// Normalised biquad coefficients (a0 = 1).
struct BiquadCoefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    // The standard (RBJ cookbook) peaking filter. The width comes from
    // `bandwidth` in octaves when it is above 0, otherwise from `q`.
    static BiquadCoefficients peaking(double rate, double centre, double gainDb,
                                      double bandwidth, double q);
};

// Direct form I history of one channel. Its state is the signal itself, so
// coefficients can change under it without a jump in the filter's memory.
struct BiquadState
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    float run(const BiquadCoefficients& c, float in)
    {
        double x = in;
        double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return static_cast<float>(y);
    }

    // Keeps denormals out of the recursion once the input has gone quiet.
    void flushTiny()
    {
        if (std::fabs(y1) < 1e-25 && std::fabs(y2) < 1e-25) {
            y1 = 0;
            y2 = 0;
        }
    }
};

// Two doubles in one vector register: the left and right channel of a
// stereo frame worked on together, each lane with the same arithmetic as a
// BiquadState of its own, so the results are the same to the bit.
using DoublePair = double __attribute__((vector_size(16)));

// The histories of both channels of a stereo band, side by side.
struct StereoBiquadState
{
    DoublePair x1{}, x2{}, y1{}, y2{};

    StereoBiquadState(const BiquadState& left, const BiquadState& right)
        : x1{left.x1, right.x1}, x2{left.x2, right.x2}, y1{left.y1, right.y1}, y2{left.y2, right.y2}
    {
    }

    void store(BiquadState& left, BiquadState& right) const
    {
        left = BiquadState{x1[0], x2[0], y1[0], y2[0]};
        right = BiquadState{x1[1], x2[1], y1[1], y2[1]};
    }

    DoublePair run(const BiquadCoefficients& c, DoublePair x)
    {
        DoublePair y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One band over interleaved stereo frames, both channels at once.
void runStereo(const BiquadCoefficients& c, BiquadState& left, BiquadState& right, float* interleaved, int frames);
// Two bands in a row over interleaved stereo frames, as the first over the
// whole block and then the second, but frame by frame: the recursions of
// both bands and both channels overlap instead of waiting on each other.
void runStereo(const BiquadCoefficients& first, BiquadState& firstLeft, BiquadState& firstRight,
               const BiquadCoefficients& second, BiquadState& secondLeft, BiquadState& secondRight,
               float* interleaved, int frames);

} // namespace bassimpl

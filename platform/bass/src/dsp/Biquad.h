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

} // namespace bassimpl

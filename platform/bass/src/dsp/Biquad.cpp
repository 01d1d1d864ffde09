#include "dsp/Biquad.h"

#include <algorithm>
#include <numbers>

namespace bassimpl {

BiquadCoefficients BiquadCoefficients::peaking(double rate, double centre, double gainDb,
                                               double bandwidth, double q)
{
    // A centre at or above Nyquist has no meaning; keep it just below.
    double f0 = std::min(centre, rate * 0.49);
    double a = std::pow(10.0, gainDb / 40.0);
    double w0 = 2.0 * std::numbers::pi * f0 / rate;
    double sinW0 = std::sin(w0);
    double cosW0 = std::cos(w0);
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

} // namespace bassimpl

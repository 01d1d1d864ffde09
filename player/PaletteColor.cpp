/*
 * Converts a colour between RGB and HSL so that it can be darkened while keeping its hue. RGB is
 * set at construction; HSL is worked out when lightness or darken first needs it, and then kept.
 * darken changes the stored lightness and rewrites RGB from it, which keeps the two forms in step.
 */
#include "PaletteColor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace
{
constexpr float kThird = 0.33333334f;
constexpr float kSixth = 0.16666667f;
constexpr float kTwoThirds = 0.6666667f;

// t is a hue as a fraction of a turn, shifted by at most a third, so one wrap is enough. The
// result climbs from p to q, stays there, falls back and rests at p.
float hueToComponent(float p, float q, float t)
{
    if (t < 0.0f) t += 1.0f;
    if (t > 1.0f) t -= 1.0f;
    if (t < kSixth) return p + (q - p) * 6.0f * t;
    if (t < 0.5f) return q;
    if (t < kTwoThirds) return p + (q - p) * (kTwoThirds - t) * 6.0f;
    return p;
}
} // namespace

PaletteColor::PaletteColor(const ColorCubeColor& color) : m_red(color.red), m_green(color.green), m_blue(color.blue)
{
}

float PaletteColor::lightness()
{
    if (!m_hslValid) updateHSLfromRGB();
    return m_lightness;
}

// Not the same as m_saturation, which is the HSL one: (1, 0.5, 0.5) gives 50 here and 100 there.
float PaletteColor::saturation() const
{
    const float maxC = std::max({m_red, m_green, m_blue});
    const float minC = std::min({m_red, m_green, m_blue});
    return maxC > 0.0f ? 100.0f * (maxC - minC) / maxC : 0.0f;
}

float PaletteColor::luminance() const
{
    return std::max({100.0f * m_red, 100.0f * m_green, 100.0f * m_blue});
}

void PaletteColor::darken(float factor)
{
    if (!m_hslValid) updateHSLfromRGB();
    m_lightness = (1.0f - factor) * m_lightness;
    updateRGBfromHSL();
}

// Fractions are cut off, so 0.5 becomes 127, or 7F. Components must not exceed 1, or they would
// spill into the next byte.
std::string PaletteColor::hexString() const
{
    const int r = static_cast<int>(m_red * 255.0f);
    const int g = static_cast<int>(m_green * 255.0f);
    const int b = static_cast<int>(m_blue * 255.0f);
    return fmt::format("#{:06X}", (r << 16) | (g << 8) | b);
}

void PaletteColor::updateHSLfromRGB()
{
    const float maxC = std::max({m_red, m_green, m_blue});
    const float minC = std::min({m_red, m_green, m_blue});
    const float l = (maxC + minC) / 2.0f;
    float h = 0.0f;
    float s = 0.0f;
    // Greys keep hue and saturation at 0, which avoids dividing by zero.
    if (maxC != minC)
    {
        const float d = maxC - minC;
        s = l > 0.5f ? d / (2.0f - maxC - minC) : d / (maxC + minC);
        // The added 6 keeps the hue positive: (1, 0, 0.5) gives -0.5 + 6 = 5.5, or 330 degrees.
        if (m_red == maxC)
            h = (m_green - m_blue) / d + (m_green < m_blue ? 6.0f : 0.0f);
        else if (m_green == maxC)
            h = (m_blue - m_red) / d + 2.0f;
        else
            h = (m_red - m_green) / d + 4.0f;
        h /= 6.0f;
    }
    m_hue = 360.0f * h;
    m_saturation = 100.0f * s;
    m_lightness = 100.0f * l;
    m_hslValid = true;
}

void PaletteColor::updateRGBfromHSL()
{
    const float h = m_hue / 360.0f;
    const float s = m_saturation / 100.0f;
    const float l = m_lightness / 100.0f;
    if (s <= 0.0f)
    {
        m_red = m_green = m_blue = l;
        return;
    }
    if (l <= 0.0f)
    {
        m_red = m_green = m_blue = 0.0f;
        return;
    }
    const float q = l < 0.5f ? l * (1.0f + s) : l + s - l * s;
    const float p = 2.0f * l - q;
    m_red = hueToComponent(p, q, h + kThird);
    m_green = hueToComponent(p, q, h);
    m_blue = hueToComponent(p, q, h - kThird);
}

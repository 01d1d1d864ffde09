#pragma once

#include <string>

#include "ColorCube.h"

// A colour of the gradient picker: RGB components from 0 to 1 with HSL values
// (hue in degrees, saturation and lightness in percent) computed on first use.
// All arithmetic is single precision.
class PaletteColor
{
public:
    explicit PaletteColor(const ColorCubeColor& color);

    float red() const { return m_red; }
    float green() const { return m_green; }
    float blue() const { return m_blue; }

    // HSL lightness in percent.
    float lightness();
    // HSV-style saturation and value ("luminance") in percent, from RGB.
    float saturation() const;
    float luminance() const;

    // Scales the lightness by (1 - factor) and recomputes RGB from HSL.
    void darken(float factor);

    // "#RRGGBB", upper-case.
    std::string hexString() const;

    void updateHSLfromRGB();
    void updateRGBfromHSL();

private:
    float m_red;
    float m_green;
    float m_blue;
    float m_hue = 0.0f;
    float m_saturation = 0.0f;
    float m_lightness = 0.0f;
    bool m_hslValid = false;
};

#pragma once

#include <string>
#include <vector>

#include "ColorCube.h"
#include "PaletteColor.h"

// Picks four colours for a circular gradient behind an artwork image, one per
// corner (top-left, top-right, bottom-right, bottom-left): per corner the
// first colour that is neither dull nor garish, darkened where it would look
// like its neighbour or is too light. One processor serves one call.
class ColorProcessor
{
public:
    // Empty, or exactly four "#RRGGBB" texts.
    std::vector<std::string> pickBestCircularGradientColors(ColorCubeImage& image, int flags);

    // Tries a sequence of saturation and luminance windows on the first, the
    // second and the other colours (at least two); never empty.
    static std::vector<PaletteColor> dropBoringColorsInStages(const std::vector<PaletteColor>& colors);
    static std::vector<PaletteColor> dropBoringColors(const std::vector<PaletteColor>& colors, int minSaturation,
                                                      int maxSaturation, int minLuminance, int maxLuminance);
    static bool colorInRange(const PaletteColor& color, int minSaturation, int maxSaturation, int minLuminance,
                             int maxLuminance);
    // Mean absolute channel difference in percent.
    static float percentageDifferent(const PaletteColor& a, const PaletteColor& b);

private:
    ColorCube m_cube;
};

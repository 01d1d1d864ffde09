/*
 * Reduces the colours found near the corners of an image to one text per corner. The cube delivers
 * them in groups of five, dropBoringColorsInStages filters each group, and its first survivor
 * becomes the pick. Only then are the picks compared and darkened, so the filtering sees the
 * colours before any darkening. The helpers are static and work on their arguments alone.
 */
#include "ColorProcessor.h"

#include <cmath>

namespace
{
constexpr int kColorsPerCorner = 5;
constexpr float kCornerFraction = 0.4f;
constexpr float kFillGrey = 0.8666667f; // 221 / 255
constexpr float kMinDifference = 15.0f;
constexpr float kNeighbourDarkening = 0.7f;
constexpr float kLightDarkening = 0.1f;
constexpr float kMaxLightness = 50.0f;

std::vector<PaletteColor> one(const PaletteColor& color)
{
    return {color};
}
} // namespace

bool ColorProcessor::colorInRange(const PaletteColor& color, int minSaturation, int maxSaturation, int minLuminance,
                                  int maxLuminance)
{
    const float saturation = color.saturation();
    const float luminance = color.luminance();
    // The sum has a limit of its own: saturation 100 and luminance 95 both fit a window of 25 to
    // 100, yet 195 exceeds 190 and the colour is rejected.
    return saturation >= static_cast<float>(minSaturation) && saturation <= static_cast<float>(maxSaturation) &&
           luminance >= static_cast<float>(minLuminance) && luminance <= static_cast<float>(maxLuminance) &&
           !(saturation + luminance > 190.0f);
}

std::vector<PaletteColor> ColorProcessor::dropBoringColors(const std::vector<PaletteColor>& colors, int minSaturation,
                                                           int maxSaturation, int minLuminance, int maxLuminance)
{
    std::vector<PaletteColor> kept;
    for (const auto& c : colors)
        if (colorInRange(c, minSaturation, maxSaturation, minLuminance, maxLuminance)) kept.push_back(c);
    return kept;
}

std::vector<PaletteColor> ColorProcessor::dropBoringColorsInStages(const std::vector<PaletteColor>& colors)
{
    if (colors.empty()) return {};
    if (colors.size() < 2) return one(colors[0]);

    const std::vector<PaletteColor> first = one(colors[0]);
    const std::vector<PaletteColor> second = one(colors[1]);
    const std::vector<PaletteColor> others(colors.begin() + 1, colors.end());

    struct Window
    {
        const std::vector<PaletteColor>* colors;
        int minSaturation, maxSaturation, minLuminance, maxLuminance;
    };
    // The order is the preference, as the first window that keeps anything wins. With luminance 50
    // throughout, a first colour of saturation 10 fails the first window, so a second colour of
    // saturation 20 is taken before the third window could admit the first one.
    const Window windows[] = {
        {&first, 25, 100, 25, 100}, {&second, 15, 100, 25, 100}, {&first, 2, 40, 30, 95},
        {&second, 2, 40, 60, 95},   {&others, 30, 100, 25, 100}, {&others, 15, 100, 25, 100},
        {&colors, 5, 90, 5, 90},
    };
    for (const auto& w : windows)
    {
        auto kept = dropBoringColors(*w.colors, w.minSaturation, w.maxSaturation, w.minLuminance, w.maxLuminance);
        if (!kept.empty()) return kept;
    }
    // Not even the last window kept a colour, so the first one is returned unfiltered and callers
    // can rely on front().
    return first;
}

float ColorProcessor::percentageDifferent(const PaletteColor& a, const PaletteColor& b)
{
    return (std::fabs(a.red() - b.red()) + std::fabs(a.green() - b.green()) + std::fabs(a.blue() - b.blue())) / 3.0f *
           100.0f;
}

std::vector<std::string> ColorProcessor::pickBestCircularGradientColors(ColorCubeImage& image, int flags)
{
    const auto found = m_cube.extractQuadrantColorsFromImage(image, flags, kColorsPerCorner, kCornerFraction);
    if (found.empty()) return {};

    // Whole byte values, as the host will see them.
    std::vector<PaletteColor> colors;
    colors.reserve(4 * kColorsPerCorner + 1);
    for (const auto& c : found) colors.emplace_back(ColorCubeColor(c.color()));
    // A corner without colours leaves fewer than twenty entries; grey fills the tail so that the
    // four slices below stay inside the vector.
    if (colors.size() <= 19)
        while (colors.size() < 21) colors.emplace_back(ColorCubeColor(kFillGrey, kFillGrey, kFillGrey));

    std::vector<PaletteColor> picks;
    for (size_t k = 0; k < 4; ++k)
    {
        const auto begin = colors.begin() + static_cast<std::ptrdiff_t>(k * kColorsPerCorner);
        const std::vector<PaletteColor> group(begin, begin + kColorsPerCorner);
        picks.push_back(dropBoringColorsInStages(group).front());
    }

    // A difference of 0.1 in each channel gives 10 percent, below 15, so the second of the pair is
    // darkened. The lightness check comes later and may darken the same pick again.
    if (percentageDifferent(picks[0], picks[1]) < kMinDifference) picks[1].darken(kNeighbourDarkening);
    if (percentageDifferent(picks[2], picks[3]) < kMinDifference) picks[3].darken(kNeighbourDarkening);
    for (auto& pick : picks)
        if (pick.lightness() > kMaxLightness) pick.darken(kLightDarkening);

    std::vector<std::string> texts;
    for (const auto& pick : picks) texts.push_back(pick.hexString());
    return texts;
}

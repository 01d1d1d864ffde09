// Gradient colours: the colour windows, the HSL round trip and the four
// corner picks, on pixel fixtures built here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ColorProcessor.h"

namespace
{
constexpr int kAvoidBoth = ColorCubeFlags::AvoidWhite | ColorCubeFlags::AvoidBlack;

struct Rgb
{
    uint8_t r, g, b;
};

std::vector<uint8_t> picture(int width, int height, Rgb fill)
{
    std::vector<uint8_t> px(size_t(width) * height * 4, 255);
    for (size_t i = 0; i < px.size(); i += 4)
    {
        px[i] = fill.r;
        px[i + 1] = fill.g;
        px[i + 2] = fill.b;
    }
    return px;
}

void paint(std::vector<uint8_t>& px, int width, int x0, int y0, int x1, int y1, Rgb c)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
        {
            uint8_t* p = &px[(size_t(y) * width + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
}

std::vector<std::string> pick(const std::vector<uint8_t>& px, int width, int height)
{
    ColorCubeImage image(px.data(), width, height);
    ColorProcessor processor;
    return processor.pickBestCircularGradientColors(image, kAvoidBoth);
}

PaletteColor palette(float r, float g, float b)
{
    return PaletteColor(ColorCubeColor(r, g, b));
}

PaletteColor palette(int rgb)
{
    return PaletteColor(ColorCubeColor(rgb));
}

using Strings = std::vector<std::string>;
} // namespace

TEST(PaletteColor, HexStringTruncates)
{
    EXPECT_EQ(palette(1.0f, 0.5f, 0.0f).hexString(), "#FF7F00");
    EXPECT_EQ(palette(0x000000).hexString(), "#000000");
    EXPECT_EQ(palette(0x0A0B0C).hexString(), "#0A0B0C");
}

TEST(PaletteColor, HslValues)
{
    auto sand = palette(0xF0C878); // 240, 200, 120: hue 40, saturation 80, lightness 70.6
    EXPECT_NEAR(sand.lightness(), 100.0f * 360 / 510, 1e-4);
    // HSV-style saturation and value.
    EXPECT_NEAR(sand.saturation(), 50.0f, 1e-4);
    EXPECT_NEAR(sand.luminance(), 100.0f * 240 / 255, 1e-4);
    EXPECT_EQ(palette(0x000000).saturation(), 0.0f);

    // Darkening by 0.1 scales the lightness to 63.5 percent, keeping hue and
    // saturation: worked out by hand as 236, 186, 87.
    sand.darken(0.1f);
    EXPECT_NEAR(sand.lightness(), 0.9f * 100.0f * 360 / 510, 1e-4);
    EXPECT_EQ(sand.hexString(), "#ECBA57");

    // HSL and back in every hue sector (red, green or blue largest, ties,
    // grey) gives the components again, up to rounding.
    for (int rgb : {0xF0C878, 0xC81E1E, 0x28A03C, 0x1E3CB4, 0x808080, 0xFF00FF, 0x00FFFF, 0xFF0080})
    {
        auto c = palette(rgb);
        const auto original = palette(rgb);
        c.updateHSLfromRGB();
        c.updateRGBfromHSL();
        EXPECT_NEAR(c.red(), original.red(), 1e-5) << std::hex << rgb;
        EXPECT_NEAR(c.green(), original.green(), 1e-5) << std::hex << rgb;
        EXPECT_NEAR(c.blue(), original.blue(), 1e-5) << std::hex << rgb;
    }
}

TEST(ColorProcessor, PercentageDifferent)
{
    EXPECT_FLOAT_EQ(ColorProcessor::percentageDifferent(palette(1, 1, 1), palette(0, 0, 0)), 100.0f);
    EXPECT_FLOAT_EQ(ColorProcessor::percentageDifferent(palette(0x336699), palette(0x336699)), 0.0f);
    EXPECT_NEAR(ColorProcessor::percentageDifferent(palette(0.5f, 0.2f, 0.2f), palette(0.4f, 0.2f, 0.2f)), 3.333f,
                0.001f);
}

TEST(ColorProcessor, Windows)
{
    // Saturation 95 and luminance 96: inside the bounds of most windows, but
    // their sum is above 190, so no window admits it.
    const auto garish = palette(0.96f, 0.048f, 0.048f);
    EXPECT_NEAR(garish.saturation(), 95.0f, 1e-3);
    EXPECT_NEAR(garish.luminance(), 96.0f, 1e-3);
    EXPECT_FALSE(ColorProcessor::colorInRange(garish, 0, 100, 0, 100));
    const auto dull = palette(0x808080);
    const auto fine = palette(0xC81E1E); // saturation 85, luminance 78.4
    EXPECT_TRUE(ColorProcessor::colorInRange(fine, 25, 100, 25, 100));
    EXPECT_FALSE(ColorProcessor::colorInRange(fine, 86, 100, 25, 100));

    auto hexes = [](const std::vector<PaletteColor>& colors) {
        Strings out;
        for (const auto& c : colors) out.push_back(c.hexString());
        return out;
    };
    // Nothing fits: the first colour alone.
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColorsInStages({garish, dull, garish, dull, dull})),
              Strings{garish.hexString()});
    // A colourful first colour wins at once.
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColorsInStages({fine, dull, dull, dull, dull})), Strings{"#C81E1E"});
    // A dull first colour gives way to a colourful second.
    const auto blue = palette(0x1E3CB4);
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColorsInStages({dull, blue, fine, dull, dull})), Strings{"#1E3CB4"});
    // A muted first (saturation 17, luminance 50) is taken by the third window
    // before the colourful others.
    const auto muted = palette(0x80736A);
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColorsInStages({muted, dull, fine, dull, dull})),
              Strings{"#80736A"});
    // The other colours are all returned, in order.
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColorsInStages({dull, dull, fine, dull, blue})),
              (Strings{"#C81E1E", "#1E3CB4"}));
    EXPECT_EQ(hexes(ColorProcessor::dropBoringColors({fine, dull, blue}, 25, 100, 25, 100)),
              (Strings{"#C81E1E", "#1E3CB4"}));
}

TEST(ColorProcessor, GreyImage)
{
    const auto px = picture(64, 64, {128, 128, 128});
    EXPECT_EQ(pick(px, 64, 64), (Strings{"#737373", "#262626", "#737373", "#262626"}));
}

TEST(ColorProcessor, DistinctSaturatedCorners)
{
    // Red, blue and green are dark enough (lightness 45, 41, 39) and stay;
    // the light sand (lightness 70.6) is darkened by 0.1.
    auto px = picture(100, 100, {200, 30, 30});
    paint(px, 100, 50, 0, 100, 50, {30, 60, 180});
    paint(px, 100, 50, 50, 100, 100, {40, 160, 60});
    paint(px, 100, 0, 50, 50, 100, {240, 200, 120});
    EXPECT_EQ(pick(px, 100, 100), (Strings{"#C81E1E", "#1E3CB4", "#28A03C", "#ECBA57"}));
}

TEST(ColorProcessor, MissingCornersMoveForwardAndGreyFillsTheRest)
{
    // Two pixels wide: the left corners hold no pixels. The right corners'
    // colours take the first two picks, the grey fill the last two; the
    // fourth equals the third and is darkened by 0.7, the third (lightness
    // 86.7) by 0.1.
    auto px = picture(2, 5, {200, 30, 30});
    paint(px, 2, 0, 3, 2, 5, {40, 160, 60});
    EXPECT_EQ(pick(px, 2, 5), (Strings{"#C81E1E", "#28A03C", "#C6C6C6", "#424242"}));
}

TEST(ColorProcessor, NoDataGivesNothing)
{
    ColorCubeImage image(nullptr, 10, 10);
    ColorProcessor processor;
    EXPECT_TRUE(processor.pickBestCircularGradientColors(image, kAvoidBoth).empty());
}

// Dominant colours of images: histogram levels, local maxima, filters and the
// corner regions, on pixel fixtures built here.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ColorCube.h"

namespace
{
struct Rgb
{
    uint8_t r, g, b;
};

constexpr int kAvoidBoth = ColorCubeFlags::AvoidWhite | ColorCubeFlags::AvoidBlack;

// An RGBA8 picture painted in code; alpha is set to a varying value to show
// that it plays no part.
class Picture
{
public:
    Picture(int width, int height, Rgb fill) : m_width(width), m_height(height), m_pixels(size_t(width) * height * 4)
    {
        paint(0, 0, width, height, fill);
    }

    void paint(int x0, int y0, int x1, int y1, Rgb c)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
            {
                uint8_t* p = &m_pixels[(size_t(y) * m_width + x) * 4];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = uint8_t(x * 7 + y);
            }
    }
    void set(int x, int y, Rgb c) { paint(x, y, x + 1, y + 1, c); }

    ColorCubeImage image() const { return ColorCubeImage(m_pixels.data(), m_width, m_height); }

private:
    int m_width;
    int m_height;
    std::vector<uint8_t> m_pixels;
};

int rgbInt(Rgb c)
{
    return (c.r << 16) | (c.g << 8) | c.b;
}

std::vector<int> ints(const std::vector<ColorCubeColor>& colors)
{
    std::vector<int> out;
    for (const auto& c : colors) out.push_back(c.color());
    return out;
}

std::vector<int> repeat(Rgb c, int n)
{
    return std::vector<int>(size_t(n), rgbInt(c));
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ColorCubeLocalMaximum maximum(double r, double g, double b, int hits = 1)
{
    ColorCubeLocalMaximum m;
    m.hitCount = hits;
    m.red = r;
    m.green = g;
    m.blue = b;
    m.brightness = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return m;
}

std::vector<double> reds(const std::vector<ColorCubeLocalMaximum>& maxima)
{
    std::vector<double> out;
    for (const auto& m : maxima) out.push_back(m.red);
    return out;
}

const Rgb kRed{200, 30, 30};
const Rgb kBlue{30, 60, 180};
const Rgb kGreen{40, 160, 60};
const Rgb kSand{240, 200, 120};
const Rgb kGrey{128, 128, 128};
const Rgb kWhite{255, 255, 255};
} // namespace

TEST(ColorCubeColor, IntRoundTripAndTruncation)
{
    for (int v = 0; v < 256; ++v)
    {
        EXPECT_EQ(ColorCubeColor(v << 16).color(), v << 16) << v;
        EXPECT_EQ(ColorCubeColor(v << 8).color(), v << 8) << v;
        EXPECT_EQ(ColorCubeColor(v).color(), v) << v;
    }
    EXPECT_EQ(ColorCubeColor(0x12ABEF).color(), 0x12ABEF);
    EXPECT_EQ(ColorCubeColor(0.999f, 0.0f, 1.0f).color(), (254 << 16) | 255);
}

TEST(ColorCube, HistogramLevels)
{
    // Only 255 reaches level 29; 0 to 8 share level 0; 9 starts level 1.
    const struct
    {
        Rgb pixel;
        int cell;
    } cases[] = {
        {{255, 254, 8}, 29 + 30 * 28 + 900 * 0},
        {{9, 0, 255}, 1 + 900 * 29},
        {{0, 8, 0}, 0},
        {{100, 110, 120}, 11 + 30 * 12 + 900 * 13},
    };
    ColorCube cube;
    for (const auto& c : cases)
    {
        Picture pic(1, 1, c.pixel);
        const auto maxima = cube.findLocalMaximaInImage(pic.image(), 0);
        ASSERT_EQ(maxima.size(), 1u);
        EXPECT_EQ(maxima[0].cellIndex, c.cell);
        EXPECT_EQ(maxima[0].hitCount, 1);
        EXPECT_DOUBLE_EQ(maxima[0].red, c.pixel.r / 255.0);
    }
}

TEST(ColorCube, LocalMaximaAndTheirOrder)
{
    ColorCube cube;
    // A flat image is one maximum holding every pixel, with its exact mean.
    Picture flat(7, 3, kRed);
    auto maxima = cube.findLocalMaximaInImage(flat.image(), 0);
    ASSERT_EQ(maxima.size(), 1u);
    EXPECT_EQ(maxima[0].hitCount, 21);
    EXPECT_EQ(ColorCubeColor(float(maxima[0].red), float(maxima[0].green), float(maxima[0].blue)).color(),
              rgbInt(kRed));

    // Neighbouring cells (red levels 11 and 12) with equal counts are both
    // maxima, in visiting order; a cell beaten by its neighbour is not.
    Picture pair(2, 1, {100, 100, 100});
    pair.set(1, 0, {110, 100, 100});
    maxima = cube.findLocalMaximaInImage(pair.image(), 0);
    ASSERT_EQ(maxima.size(), 2u);
    EXPECT_EQ(maxima[0].cellIndex, 11 + 30 * 11 + 900 * 11);
    EXPECT_EQ(maxima[1].cellIndex, 12 + 30 * 11 + 900 * 11);

    Picture beaten(3, 1, {100, 100, 100});
    beaten.set(2, 0, {110, 100, 100});
    maxima = cube.findLocalMaximaInImage(beaten.image(), 0);
    ASSERT_EQ(maxima.size(), 1u);
    EXPECT_EQ(maxima[0].hitCount, 2);

    // Sorted by hits; equal hits keep the visiting order (red level first),
    // whatever the pixel order.
    Picture mixed(6, 1, kSand);
    mixed.set(0, 0, kBlue);
    mixed.set(1, 0, kGreen);
    mixed.set(2, 0, kGreen);
    mixed.set(3, 0, kRed);
    mixed.set(4, 0, kRed);
    maxima = cube.findLocalMaximaInImage(mixed.image(), 0);
    EXPECT_EQ(ints(ColorCube::colorsFromMaxima(maxima)),
              (std::vector<int>{rgbInt(kGreen), rgbInt(kRed), rgbInt(kBlue), rgbInt(kSand)}));
}

TEST(ColorCube, EqualCountsKeepVisitingOrder)
{
    // 125 separate cells (levels 0, 7, 14, 21, 28 on each axis), one pixel
    // each, painted in reverse visiting order; every tenth cell gets a second
    // pixel. The sort must move those first and leave the rest, and each
    // group, in visiting order (red level outermost, blue innermost).
    const int levels[5] = {0, 7, 14, 21, 28};
    auto byteOf = [](int level) { return uint8_t((level * 255 + 28) / 29); }; // lands in that level
    std::vector<std::array<int, 3>> visiting;
    for (int r : levels)
        for (int g : levels)
            for (int b : levels) visiting.push_back({r, g, b});
    Picture pic(int(visiting.size()) + 13, 1, {0, 0, 0});
    int x = 0;
    for (auto it = visiting.rbegin(); it != visiting.rend(); ++it)
        pic.set(x++, 0, {byteOf((*it)[0]), byteOf((*it)[1]), byteOf((*it)[2])});
    std::vector<int> expected;
    for (size_t i = 0; i < visiting.size(); i += 10)
    {
        const auto& c = visiting[i];
        pic.set(x++, 0, {byteOf(c[0]), byteOf(c[1]), byteOf(c[2])});
    }
    auto cell = [](const std::array<int, 3>& c) { return c[0] + 30 * c[1] + 900 * c[2]; };
    for (size_t i = 0; i < visiting.size(); i += 10) expected.push_back(cell(visiting[i]));
    for (size_t i = 0; i < visiting.size(); ++i)
        if (i % 10 != 0) expected.push_back(cell(visiting[i]));

    ColorCube cube;
    const auto maxima = cube.findLocalMaximaInImage(pic.image(), 0);
    std::vector<int> cells;
    for (const auto& m : maxima) cells.push_back(m.cellIndex);
    EXPECT_EQ(cells, expected);
}

TEST(ColorCube, BrightnessFlagsSkipPixels)
{
    ColorCube cube;
    Picture pic(3, 1, {250, 250, 250}); // brightness about 0.98
    pic.set(1, 0, {20, 20, 20});        // about 0.08
    pic.set(2, 0, {128, 128, 128});     // about 0.50
    const Rgb mid{128, 128, 128};
    EXPECT_EQ(ints(cube.extractColorsFromImage(pic.image(), ColorCubeFlags::IgnoreBrightPixels |
                                                                ColorCubeFlags::IgnoreDarkPixels)),
              repeat(mid, 1));
    EXPECT_EQ(cube.extractColorsFromImage(pic.image(), ColorCubeFlags::IgnoreBrightPixels).size(), 2u);
    // Order by brightness, then by darkness.
    EXPECT_EQ(ints(cube.extractColorsFromImage(pic.image(), ColorCubeFlags::OrderByBrightness)),
              (std::vector<int>{0xFAFAFA, 0x808080, 0x141414}));
    EXPECT_EQ(ints(cube.extractColorsFromImage(pic.image(), ColorCubeFlags::OrderByDarkness)),
              (std::vector<int>{0x141414, 0x808080, 0xFAFAFA}));
    // Avoiding white and black leaves the grey.
    EXPECT_EQ(ints(cube.extractColorsFromImage(pic.image(), kAvoidBoth)), repeat(mid, 1));
}

TEST(ColorCube, FilterMaximaKeepsDistanceQuarterOrMore)
{
    const std::vector<ColorCubeLocalMaximum> maxima{maximum(0.25, 0, 0), maximum(0.2499, 0, 0),
                                                    maximum(0, 0.3, 0), maximum(0.9, 0.9, 0.9)};
    EXPECT_EQ(reds(ColorCube::filterMaxima(maxima, ColorCubeColor(0, 0, 0))), (std::vector<double>{0.25, 0, 0.9}));
    EXPECT_EQ(reds(ColorCube::filterMaxima(maxima, ColorCubeColor(1, 1, 1))),
              (std::vector<double>{0.25, 0.2499, 0}));
}

TEST(ColorCube, DistinctFilterComparesWithEveryEarlierMaximum)
{
    // 0.35 is 0.15 from 0.2 but only 0.07 from the dropped 0.28.
    const std::vector<ColorCubeLocalMaximum> maxima{maximum(0.2, 0.5, 0.5), maximum(0.28, 0.5, 0.5),
                                                    maximum(0.35, 0.5, 0.5), maximum(0.6, 0.5, 0.5)};
    EXPECT_EQ(reds(ColorCube::filterDistinctMaxima(maxima, 0.1f)), (std::vector<double>{0.2, 0.6}));
    EXPECT_TRUE(ColorCube::filterDistinctMaxima({}, 0.1f).empty());
}

struct AdaptiveCase
{
    const char* name;
    std::vector<double> reds; // maxima along the red axis, green and blue 0.5
    int count;
    std::vector<double> expected;
};

class AdaptiveFiltering : public testing::TestWithParam<AdaptiveCase>
{
};

TEST_P(AdaptiveFiltering, NarrowsButNeverBelowCount)
{
    const auto& c = GetParam();
    std::vector<ColorCubeLocalMaximum> maxima;
    for (double r : c.reds) maxima.push_back(maximum(r, 0.5, 0.5));
    EXPECT_EQ(reds(ColorCube::performAdaptiveDistinctFilteringForMaxima(maxima, c.count)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AdaptiveFiltering,
    testing::Values(
        // Already short enough: unchanged.
        AdaptiveCase{"Short", {0.2, 0.21, 0.22}, 3, {0.2, 0.21, 0.22}},
        // The first pass at 0.1 leaves two: the unfiltered list is cut.
        AdaptiveCase{"FirstPassCuts", {0.5, 0.52, 0.9, 0.54}, 2, {0.5, 0.52}},
        // 0.1 and 0.15 drop 0.25 only; 0.2 drops 0.6 (0.18 from 0.42);
        // 0.25 would leave two, so the list of the 0.2 pass is cut.
        AdaptiveCase{"SeveralPasses", {0.2, 0.25, 0.42, 0.6, 0.9}, 2, {0.2, 0.42}},
        // Far apart even at 0.55 after ten passes: the first ones are taken.
        AdaptiveCase{"TenPasses", {0.0, 0.7, 1.4, 2.1}, 2, {0.0, 0.7}},
        AdaptiveCase{"CountZero", {0.2, 0.8}, 0, {}}),
    [](const testing::TestParamInfo<AdaptiveCase>& info) { return std::string(info.param.name); });

TEST(ColorCube, RegionFillsCountRepeatingTheFirst)
{
    ColorCube cube;
    Picture pic(6, 1, kRed);
    pic.set(3, 0, kGreen);
    pic.set(4, 0, kGreen);
    pic.set(5, 0, kBlue);
    std::vector<ColorCubeColor> out;
    cube.extractColorsFromRegion(out, pic.image(), 0, 5);
    EXPECT_EQ(ints(out), (std::vector<int>{rgbInt(kRed), rgbInt(kGreen), rgbInt(kBlue), rgbInt(kRed), rgbInt(kRed)}));

    out.clear();
    cube.extractColorsFromRegion(out, pic.image(), 0, 0);
    EXPECT_TRUE(out.empty());

    // An all-white region has nothing away from white, so it is scanned
    // again without flags.
    Picture white(4, 4, kWhite);
    cube.extractColorsFromRegion(out, white.image(), kAvoidBoth, 5);
    EXPECT_EQ(ints(out), repeat(kWhite, 5));

    // No pixels, no colours.
    auto empty = pic.image();
    empty.region = std::make_shared<ColorCubeImageRegion>(ColorCubeImageRegion{2, 0, 2, 1});
    out.clear();
    cube.extractColorsFromRegion(out, empty, kAvoidBoth, 5);
    EXPECT_TRUE(out.empty());
}

TEST(ColorCube, RegionsOutsideTheImageAreClipped)
{
    ColorCube cube;
    Picture pic(4, 3, kRed);
    pic.set(3, 2, kBlue);
    auto image = pic.image();
    image.region = std::make_shared<ColorCubeImageRegion>(ColorCubeImageRegion{-50, -50, 1000, 1000});
    auto maxima = cube.findLocalMaximaInImage(image, 0);
    ASSERT_EQ(maxima.size(), 2u);
    EXPECT_EQ(maxima[0].hitCount + maxima[1].hitCount, 12);

    image.region = std::make_shared<ColorCubeImageRegion>(ColorCubeImageRegion{3, 2, -1, -1});
    EXPECT_TRUE(cube.findLocalMaximaInImage(image, 0).empty());

    ColorCubeImage noData(nullptr, 10, 10);
    EXPECT_TRUE(cube.findLocalMaximaInImage(noData, 0).empty());
}

TEST(ColorCubeQuadrants, OnePixelImageOnlyFillsTheBottomRight)
{
    ColorCube cube;
    Picture pic(1, 1, {200, 40, 90});
    auto image = pic.image();
    EXPECT_EQ(ints(cube.extractQuadrantColorsFromImage(image, kAvoidBoth, 5, 0.4f)), repeat({200, 40, 90}, 5));
    ASSERT_TRUE(image.region);
    EXPECT_EQ(image.region->x1, 0); // the last region (bottom-left) stays set
}

TEST(ColorCubeQuadrants, FlatAndDistinctCorners)
{
    ColorCube cube;
    Picture flat(10, 10, kRed);
    auto image = flat.image();
    EXPECT_EQ(ints(cube.extractQuadrantColorsFromImage(image, kAvoidBoth, 5, 0.4f)), repeat(kRed, 20));

    Picture quads(100, 100, kRed);
    quads.paint(50, 0, 100, 50, kBlue);
    quads.paint(50, 50, 100, 100, kGreen);
    quads.paint(0, 50, 50, 100, kSand);
    image = quads.image();
    EXPECT_EQ(ints(cube.extractQuadrantColorsFromImage(image, kAvoidBoth, 5, 0.4f)),
              concat({repeat(kRed, 5), repeat(kBlue, 5), repeat(kGreen, 5), repeat(kSand, 5)}));

    // A white top-left corner falls back to flags 0 and gives white.
    quads.paint(0, 0, 50, 50, kWhite);
    image = quads.image();
    EXPECT_EQ(ints(cube.extractQuadrantColorsFromImage(image, kAvoidBoth, 5, 0.4f)),
              concat({repeat(kWhite, 5), repeat(kBlue, 5), repeat(kGreen, 5), repeat(kSand, 5)}));
}

TEST(ColorCubeQuadrants, RegionsOfA100By100Image)
{
    // The regions are (0,0,40,40), (60,0,100,40), (60,60,100,100) and
    // (0,60,40,100). Each is painted in its own colour on a grey ground, with
    // one marker pixel in its outermost and one in its innermost corner: a
    // region one pixel too small misses a marker, one too large sees grey.
    const Rgb corner[4] = {kRed, kBlue, kGreen, kSand};
    const int rect[4][4] = {{0, 0, 40, 40}, {60, 0, 100, 40}, {60, 60, 100, 100}, {0, 60, 40, 100}};
    const int outer[4][2] = {{0, 0}, {99, 0}, {99, 99}, {0, 99}};
    const int inner[4][2] = {{39, 39}, {60, 39}, {60, 60}, {39, 60}};
    const Rgb outerMark{10, 220, 230}; // red level 1: visited before any corner colour
    const Rgb innerMark{250, 20, 240}; // red level 28: visited after every corner colour

    Picture pic(100, 100, kGrey);
    for (int k = 0; k < 4; ++k)
    {
        pic.paint(rect[k][0], rect[k][1], rect[k][2], rect[k][3], corner[k]);
        pic.set(outer[k][0], outer[k][1], outerMark);
        pic.set(inner[k][0], inner[k][1], innerMark);
    }
    ColorCube cube;
    auto image = pic.image();
    std::vector<int> expected;
    for (int k = 0; k < 4; ++k)
    {
        const auto group = std::vector<int>{rgbInt(corner[k]), rgbInt(outerMark), rgbInt(innerMark),
                                            rgbInt(corner[k]), rgbInt(corner[k])};
        expected.insert(expected.end(), group.begin(), group.end());
    }
    EXPECT_EQ(ints(cube.extractQuadrantColorsFromImage(image, kAvoidBoth, 5, 0.4f)), expected);
    ASSERT_TRUE(image.region);
    EXPECT_EQ((std::vector<int>{image.region->x0, image.region->y0, image.region->x1, image.region->y1}),
              (std::vector<int>{0, 60, 40, 100}));
}

TEST(ColorCube, InterpolateRgb)
{
    const auto out = ColorCube::InterpolateRgb({ColorCubeColor(0, 0, 1), ColorCubeColor(1, 0.5f, 0)}, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[1].red, 0.5f);
    EXPECT_FLOAT_EQ(out[1].green, 0.25f);
    EXPECT_FLOAT_EQ(out[1].blue, 0.5f);
    EXPECT_EQ(out[2].color(), 0xFF7F00);
    // A single colour resamples to black.
    EXPECT_EQ(ints(ColorCube::InterpolateRgb({ColorCubeColor(0xFF0000)}, 4)), std::vector<int>(4, 0));
}

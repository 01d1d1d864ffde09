#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Scan rectangle of an image: x0 <= x < x1, y0 <= y < y1.
struct ColorCubeImageRegion
{
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
};

// A view of the caller's RGBA8 pixels (rows without gaps, alpha ignored); it
// owns none of them. The caller guarantees width * height * 4 bytes.
struct ColorCubeImage
{
    ColorCubeImage(const uint8_t* pixels, uint64_t w, uint64_t h) : data(pixels), width(w), height(h) {}

    const uint8_t* data = nullptr;
    uint64_t width = 0;
    uint64_t height = 0;
    std::shared_ptr<ColorCubeImageRegion> region; // empty: the whole image
};

// A colour with components from 0 to 1.
struct ColorCubeColor
{
    ColorCubeColor() = default;
    ColorCubeColor(float r, float g, float b) : red(r), green(g), blue(b) {}
    explicit ColorCubeColor(int rgb); // 0xRRGGBB

    // 0xRRGGBB, each component times 255 truncated toward zero.
    int color() const;

    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
};

// One local maximum of the colour histogram.
struct ColorCubeLocalMaximum
{
    int hitCount = 0;
    int cellIndex = 0;
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double brightness = 0.0;
};

// Bits that steer a scan.
struct ColorCubeFlags
{
    enum : int
    {
        IgnoreBrightPixels = 1,
        IgnoreDarkPixels = 2,
        OnlyDistinctColors = 4,
        OrderByBrightness = 8,
        OrderByDarkness = 16,
        AvoidWhite = 32,
        AvoidBlack = 64,
    };
};

// Finds the dominant colours of an image: a 30x30x30 histogram of its pixels,
// the cells no neighbour beats, ordered by hits and thinned out by colour
// distance. One cube serves one thread; its histogram is reused across scans.
class ColorCube
{
public:
    static constexpr int kLevels = 30;
    static constexpr int kCellCount = kLevels * kLevels * kLevels;

    ColorCube();

    // Five-per-corner style extraction: the corner regions of size fraction
    // in the order top-left, top-right, bottom-right, bottom-left.
    std::vector<ColorCubeColor> extractQuadrantColorsFromImage(ColorCubeImage& image, int flags, int count,
                                                               float fraction);
    // Appends exactly count colours of the image's current region (the first
    // repeated when fewer were found), retrying without flags when the flags
    // leave nothing; appends nothing when even that finds nothing.
    void extractColorsFromRegion(std::vector<ColorCubeColor>& out, const ColorCubeImage& image, int flags, int count);

    std::vector<ColorCubeColor> extractColorsFromImage(const ColorCubeImage& image, int flags, int count);
    std::vector<ColorCubeColor> extractColorsFromImage(const ColorCubeImage& image, int flags);
    std::vector<ColorCubeColor> extractColorsFromImage(const ColorCubeImage& image, int flags,
                                                       const ColorCubeColor& avoid);
    std::vector<ColorCubeColor> extractBrightColorsFromImage(const ColorCubeImage& image,
                                                             const std::optional<ColorCubeColor>& avoid, int count);
    std::vector<ColorCubeColor> extractDarkColorsFromImage(const ColorCubeImage& image,
                                                           const std::optional<ColorCubeColor>& avoid, int count);

    // Resamples the colours to n, each component separately.
    static std::vector<ColorCubeColor> InterpolateRgb(const std::vector<ColorCubeColor>& colors, int n);

    // The steps of the pipeline.
    std::vector<ColorCubeLocalMaximum> findLocalMaximaInImage(const ColorCubeImage& image, int flags);
    std::vector<ColorCubeLocalMaximum> findAndSortMaximaInImage(const ColorCubeImage& image, int flags);
    std::vector<ColorCubeLocalMaximum> extractAndFilterMaximaFromImage(const ColorCubeImage& image, int flags);
    static std::vector<ColorCubeLocalMaximum> filterDistinctMaxima(const std::vector<ColorCubeLocalMaximum>& maxima,
                                                                   float threshold);
    static std::vector<ColorCubeLocalMaximum> filterMaxima(const std::vector<ColorCubeLocalMaximum>& maxima,
                                                           const ColorCubeColor& color);
    static void orderByBrightness(std::vector<ColorCubeLocalMaximum>& maxima);
    static void orderByDarkness(std::vector<ColorCubeLocalMaximum>& maxima);
    static std::vector<ColorCubeLocalMaximum>
    performAdaptiveDistinctFilteringForMaxima(const std::vector<ColorCubeLocalMaximum>& maxima, int count);
    static std::vector<ColorCubeColor> colorsFromMaxima(const std::vector<ColorCubeLocalMaximum>& maxima);
    void clearCells();

private:
    struct Cell
    {
        int hitCount;
        double redSum;
        double greenSum;
        double blueSum;
    };

    std::vector<Cell> m_cells; // kCellCount cells, allocated once
};

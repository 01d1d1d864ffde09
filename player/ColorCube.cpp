/*
 * Picks representative colours out of an image with 4 bytes per pixel by way of a coarse 3D colour
 * histogram. findLocalMaximaInImage fills the histogram in m_cells and returns the mean colour of
 * cells that no neighbour outnumbers, most hits first; the extraction methods all reach the pixels
 * through it, then filter, reorder or thin that list before colorsFromMaxima turns it into
 * colours. List order carries meaning along the way, because the distinctness filters favour
 * whatever comes earlier. Each search rewrites m_cells, so two threads must not extract through
 * one object at once. InterpolateRgb stands apart and uses neither image nor histogram.
 */
#include "ColorCube.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "Utils.h"

namespace
{
constexpr double kBrightThreshold = 0.6;
constexpr double kDarkThreshold = 0.4;
constexpr float kDistinctThreshold = 0.1f;
// A distance in component units, where black to white is about 1.73. Against black, grey 36 lies
// at 0.245 and is dropped, while grey 37 lies at 0.251 and stays.
constexpr double kAvoidDistance = 0.25;

// Byte value to component (v / 255) and to histogram level (trunc(29 * v / 255),
// so only 255 reaches the top level 29).
struct ByteTables
{
    std::array<double, 256> component{};
    std::array<int, 256> level{};

    ByteTables()
    {
        for (int v = 0; v < 256; ++v)
        {
            component[v] = v / 255.0;
            level[v] = static_cast<int>(29.0 * component[v]);
        }
    }
};

const ByteTables& tables()
{
    // Built on the first call, which the language makes thread-safe for a local static; after that
    // the tables are only read, so several ColorCube objects can share them.
    static const ByteTables t;
    return t;
}

double distance(const ColorCubeLocalMaximum& a, double r, double g, double b)
{
    const double dr = a.red - r;
    const double dg = a.green - g;
    const double db = a.blue - b;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

// Float to int truncating toward zero, saturating where the value leaves the
// int range (NaN gives 0), so huge sizes cannot wrap into bogus bounds.
int saturatingInt(float v)
{
    if (std::isnan(v)) return 0;
    // 2147483648 is a power of two and so exact as a float, whereas INT_MAX is not. Casting a
    // value outside the int range would be undefined, hence both tests come before the cast.
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

// Clips a half-open interval of ints to 0 .. limit.
void clip(int from, int to, uint64_t limit, uint64_t& lo, uint64_t& hi)
{
    // With limit 8, the interval -5 .. 10 becomes 0 .. 8. A reversed one such as 6 .. 3 becomes
    // the empty 6 .. 6, so the caller's loops run zero times. Negatives must be caught before the
    // cast to unsigned, which would turn them into huge values.
    lo = from < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(from), limit);
    hi = to < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(to), limit);
    if (hi < lo) hi = lo;
}
} // namespace

// Bits above the low 24 are ignored, so an alpha byte there does no harm. 0x336699 gives 0.2, 0.4,
// 0.6.
ColorCubeColor::ColorCubeColor(int rgb)
    : red(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f),
      green(static_cast<float>((rgb >> 8) & 0xFF) / 255.0f),
      blue(static_cast<float>(rgb & 0xFF) / 255.0f)
{
}

// Truncates instead of rounding: 0.5 becomes 127. Components must lie in 0 .. 1, since nothing is
// clamped and a larger value would spill into the next channel's bits.
int ColorCubeColor::color() const
{
    const int r = static_cast<int>(255.0 * static_cast<double>(red));
    const int g = static_cast<int>(255.0 * static_cast<double>(green));
    const int b = static_cast<int>(255.0 * static_cast<double>(blue));
    return (r << 16) | (g << 8) | b;
}

ColorCube::ColorCube() : m_cells(kCellCount)
{
}

void ColorCube::clearCells()
{
    std::fill(m_cells.begin(), m_cells.end(), Cell{0, 0.0, 0.0, 0.0});
}

std::vector<ColorCubeLocalMaximum> ColorCube::findLocalMaximaInImage(const ColorCubeImage& image, int flags)
{
    // Clearing comes first because the cells still hold the previous image's counts; they are
    // allocated once, in the constructor, and reused.
    clearCells();
    std::vector<ColorCubeLocalMaximum> maxima;
    if (!image.data) return maxima;

    uint64_t x0 = 0, x1 = image.width, y0 = 0, y1 = image.height;
    if (image.region)
    {
        clip(image.region->x0, image.region->x1, image.width, x0, x1);
        clip(image.region->y0, image.region->y1, image.height, y0, y1);
    }

    const auto& t = tables();
    const bool ignoreBright = flags & ColorCubeFlags::IgnoreBrightPixels;
    const bool ignoreDark = flags & ColorCubeFlags::IgnoreDarkPixels;
    const bool needBrightness = ignoreBright || ignoreDark;
    Cell* cells = m_cells.data();

    for (uint64_t y = y0; y < y1; ++y)
    {
        // Rows are taken as tightly packed, width * 4 bytes each, with no padding. The fourth byte
        // of a pixel is never read, so transparent pixels count like opaque ones.
        const uint8_t* p = image.data + static_cast<size_t>((y * image.width + x0) * 4);
        for (uint64_t x = x0; x < x1; ++x, p += 4)
        {
            const double r = t.component[p[0]];
            const double g = t.component[p[1]];
            const double b = t.component[p[2]];
            if (needBrightness)
            {
                // The weights add up to 1, so brightness stays in 0 .. 1. Narrowing to float
                // decides the borderline cases: grey 153 is 0.6, which as a float lies just above
                // the double 0.6 and is skipped as bright; grey 102 is 0.4, just above the double
                // 0.4, and is not skipped as dark.
                const float brightness = static_cast<float>(0.0722 * b + (0.2126 * r + 0.7152 * g));
                if (ignoreBright && static_cast<double>(brightness) > kBrightThreshold) continue;
                if (ignoreDark && static_cast<double>(brightness) < kDarkThreshold) continue;
            }
            // Red varies fastest, then green, then blue. Pixel (255, 0, 128) has levels 29, 0 and
            // 14, so it lands in cell 29 + 14 * kLevels * kLevels. The search below must use the
            // same formula.
            Cell& cell = cells[t.level[p[0]] + kLevels * t.level[p[1]] + kLevels * kLevels * t.level[p[2]]];
            cell.hitCount += 1;
            cell.redSum += r;
            cell.greenSum += g;
            cell.blueSum += b;
        }
    }

    // The nesting, red outermost and blue innermost, fixes the order in which maxima are found,
    // and with it the order of equal counts after the stable sort.
    for (int r = 0; r < kLevels; ++r)
    {
        for (int g = 0; g < kLevels; ++g)
        {
            for (int b = 0; b < kLevels; ++b)
            {
                const int index = r + kLevels * g + kLevels * kLevels * b;
                const int hits = cells[index].hitCount;
                if (hits == 0) continue;

                bool isMaximum = true;
                // Looks at up to 26 neighbours, fewer at the cube's faces. The cell is also
                // compared with itself, which is harmless as the test is strict. Strictness also
                // means that two adjacent cells with 50 hits each both pass as maxima;
                // near-duplicates of that kind are left to the distinctness filters.
                for (int dr = -1; dr <= 1 && isMaximum; ++dr)
                {
                    const int nr = r + dr;
                    if (nr < 0 || nr >= kLevels) continue;
                    for (int dg = -1; dg <= 1 && isMaximum; ++dg)
                    {
                        const int ng = g + dg;
                        if (ng < 0 || ng >= kLevels) continue;
                        for (int db = -1; db <= 1; ++db)
                        {
                            const int nb = b + db;
                            if (nb < 0 || nb >= kLevels) continue;
                            if (cells[nr + kLevels * ng + kLevels * kLevels * nb].hitCount > hits)
                            {
                                // The break leaves just the blue loop; the flag in the other two
                                // loop conditions ends those.
                                isMaximum = false;
                                break;
                            }
                        }
                    }
                }
                if (!isMaximum) continue;

                const Cell& cell = cells[index];
                ColorCubeLocalMaximum m;
                m.hitCount = hits;
                m.cellIndex = index;
                // The mean of the pixels that fell into the cell, not the cell's centre, so the
                // result is finer than the histogram's levels. Empty cells were skipped above, so
                // hits is never zero here.
                m.red = cell.redSum / hits;
                m.green = cell.greenSum / hits;
                m.blue = cell.blueSum / hits;
                m.brightness = 0.2126 * m.red + 0.7152 * m.green + 0.0722 * m.blue;
                maxima.push_back(m);
            }
        }
    }

    // Stable, so equal counts keep their visiting order and results repeat.
    std::stable_sort(maxima.begin(), maxima.end(),
                     [](const ColorCubeLocalMaximum& a, const ColorCubeLocalMaximum& b) { return a.hitCount > b.hitCount; });
    return maxima;
}

std::vector<ColorCubeLocalMaximum> ColorCube::findAndSortMaximaInImage(const ColorCubeImage& image, int flags)
{
    auto maxima = findLocalMaximaInImage(image, flags);
    // Must run while the list is still sorted by hit count, so that of two similar colours the
    // more frequent one survives. Reordering first would let the brighter or darker one win
    // instead. If both order flags are set, brightness takes precedence.
    if (flags & ColorCubeFlags::OnlyDistinctColors) maxima = filterDistinctMaxima(maxima, kDistinctThreshold);
    if (flags & ColorCubeFlags::OrderByBrightness)
        orderByBrightness(maxima);
    else if (flags & ColorCubeFlags::OrderByDarkness)
        orderByDarkness(maxima);
    return maxima;
}

std::vector<ColorCubeLocalMaximum> ColorCube::extractAndFilterMaximaFromImage(const ColorCubeImage& image, int flags)
{
    auto maxima = findAndSortMaximaInImage(image, flags);
    if (flags & ColorCubeFlags::AvoidBlack) maxima = filterMaxima(maxima, ColorCubeColor(0.0f, 0.0f, 0.0f));
    if (flags & ColorCubeFlags::AvoidWhite) maxima = filterMaxima(maxima, ColorCubeColor(1.0f, 1.0f, 1.0f));
    return maxima;
}

// Keeps the input order, and the first maximum always survives. Because dropped entries still
// count, a chain of close colours collapses: with threshold 0.1 and reds 0.50, 0.58, 0.66 on
// otherwise equal colours, 0.66 goes because of 0.58, although it is 0.16 away from the kept 0.50.
std::vector<ColorCubeLocalMaximum> ColorCube::filterDistinctMaxima(const std::vector<ColorCubeLocalMaximum>& maxima,
                                                                   float threshold)
{
    std::vector<ColorCubeLocalMaximum> kept;
    const double limit = threshold;
    for (size_t i = 0; i < maxima.size(); ++i)
    {
        const auto& m = maxima[i];
        bool distinct = true;
        // Compared with every earlier maximum of the input, kept or not.
        for (size_t j = 0; j < i; ++j)
        {
            if (distance(maxima[j], m.red, m.green, m.blue) < limit)
            {
                distinct = false;
                break;
            }
        }
        if (distinct) kept.push_back(m);
    }
    return kept;
}

std::vector<ColorCubeLocalMaximum> ColorCube::filterMaxima(const std::vector<ColorCubeLocalMaximum>& maxima,
                                                           const ColorCubeColor& color)
{
    std::vector<ColorCubeLocalMaximum> kept;
    for (const auto& m : maxima)
        if (distance(m, color.red, color.green, color.blue) >= kAvoidDistance) kept.push_back(m);
    return kept;
}

void ColorCube::orderByBrightness(std::vector<ColorCubeLocalMaximum>& maxima)
{
    std::stable_sort(maxima.begin(), maxima.end(), [](const ColorCubeLocalMaximum& a, const ColorCubeLocalMaximum& b) {
        return a.brightness > b.brightness;
    });
}

void ColorCube::orderByDarkness(std::vector<ColorCubeLocalMaximum>& maxima)
{
    std::stable_sort(maxima.begin(), maxima.end(), [](const ColorCubeLocalMaximum& a, const ColorCubeLocalMaximum& b) {
        return a.brightness < b.brightness;
    });
}

std::vector<ColorCubeLocalMaximum>
ColorCube::performAdaptiveDistinctFilteringForMaxima(const std::vector<ColorCubeLocalMaximum>& maxima, int count)
{
    // A zero or negative count asks for nothing and yields an empty list.
    const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<ColorCubeLocalMaximum> current = maxima;
    if (current.size() <= wanted) return current;

    // Each pass filters the survivors of the last one with a stricter limit: 0.1, 0.15 and so on,
    // up to about 0.55 in the tenth pass.
    float threshold = kDistinctThreshold;
    for (int pass = 0; pass < 10; ++pass)
    {
        auto filtered = filterDistinctMaxima(current, threshold);
        // With count 4 and lists shrinking 12, 7, 3, the pass that gives 3 is discarded and the
        // list of 7 is cut to its first 4. Accepting the 3 would return fewer colours than the
        // image can supply.
        if (filtered.size() <= wanted) break; // keep the last list that still had more
        current = std::move(filtered);
        threshold = static_cast<float>(threshold + 0.05);
    }
    current.resize(std::min(current.size(), wanted));
    return current;
}

std::vector<ColorCubeColor> ColorCube::colorsFromMaxima(const std::vector<ColorCubeLocalMaximum>& maxima)
{
    std::vector<ColorCubeColor> colors;
    colors.reserve(maxima.size());
    for (const auto& m : maxima)
        colors.emplace_back(static_cast<float>(m.red), static_cast<float>(m.green), static_cast<float>(m.blue));
    return colors;
}

std::vector<ColorCubeColor> ColorCube::extractColorsFromImage(const ColorCubeImage& image, int flags, int count)
{
    return colorsFromMaxima(performAdaptiveDistinctFilteringForMaxima(extractAndFilterMaximaFromImage(image, flags), count));
}

std::vector<ColorCubeColor> ColorCube::extractColorsFromImage(const ColorCubeImage& image, int flags)
{
    return colorsFromMaxima(extractAndFilterMaximaFromImage(image, flags));
}

std::vector<ColorCubeColor> ColorCube::extractColorsFromImage(const ColorCubeImage& image, int flags,
                                                              const ColorCubeColor& avoid)
{
    return colorsFromMaxima(filterMaxima(extractAndFilterMaximaFromImage(image, flags), avoid));
}

std::vector<ColorCubeColor> ColorCube::extractBrightColorsFromImage(const ColorCubeImage& image,
                                                                    const std::optional<ColorCubeColor>& avoid,
                                                                    int count)
{
    auto maxima = findAndSortMaximaInImage(image, ColorCubeFlags::IgnoreBrightPixels);
    // The avoided colour goes before thinning, so it neither takes up one of the count places nor
    // pushes out colours similar to it.
    if (avoid) maxima = filterMaxima(maxima, *avoid);
    return colorsFromMaxima(performAdaptiveDistinctFilteringForMaxima(maxima, count));
}

std::vector<ColorCubeColor> ColorCube::extractDarkColorsFromImage(const ColorCubeImage& image,
                                                                  const std::optional<ColorCubeColor>& avoid, int count)
{
    auto maxima = findAndSortMaximaInImage(image, ColorCubeFlags::IgnoreDarkPixels);
    if (avoid) maxima = filterMaxima(maxima, *avoid);
    return colorsFromMaxima(performAdaptiveDistinctFilteringForMaxima(maxima, count));
}

void ColorCube::extractColorsFromRegion(std::vector<ColorCubeColor>& out, const ColorCubeImage& image, int flags,
                                        int count)
{
    auto colors = extractColorsFromImage(image, flags, count);
    // The flags may have rejected every pixel or maximum, as in an all-dark region with
    // IgnoreDarkPixels, so a second try runs without them. With flags already 0 it would only
    // repeat the same search.
    if (colors.empty() && flags != 0) colors = extractColorsFromImage(image, 0, count);
    if (colors.empty()) return;
    // Appends exactly count colours, filling gaps with the leading one: A, B with count 4 gives A,
    // B, A, A. A region with no colours at all appends nothing.
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<size_t>(i) < colors.size() ? colors[static_cast<size_t>(i)] : colors[0]);
}

std::vector<ColorCubeColor> ColorCube::extractQuadrantColorsFromImage(ColorCubeImage& image, int flags, int count,
                                                                      float fraction)
{
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    const float s = fraction;
    // For a 100 x 50 image and fraction 0.25 the edges are 25, 75, 12.5 and 37.5. Truncation makes
    // the top corners rows 0 .. 12 and the bottom ones 37 .. 50, end excluded, so their heights
    // can differ by a row.
    const float left = w * s;      // right edge of the left corners
    const float right = w - w * s; // left edge of the right corners
    const float top = h * s;
    const float bottom = h - h * s;

    const ColorCubeImageRegion corners[4] = {
        {0, 0, saturatingInt(left), saturatingInt(top)},                              // top-left
        {saturatingInt(right), 0, saturatingInt(w), saturatingInt(top)},              // top-right
        {saturatingInt(right), saturatingInt(bottom), saturatingInt(w), saturatingInt(h)}, // bottom-right
        {0, saturatingInt(bottom), saturatingInt(left), saturatingInt(h)},            // bottom-left
    };

    std::vector<ColorCubeColor> colors;
    for (const auto& corner : corners)
    {
        // Replaces the caller's region with a new object for each corner, so on return the image
        // is left with the bottom-left one. Colours come out corner by corner in the order above;
        // a corner that yields none leaves no gap, and later corners move up.
        image.region = std::make_shared<ColorCubeImageRegion>(corner);
        extractColorsFromRegion(colors, image, flags, count);
    }
    return colors;
}

std::vector<ColorCubeColor> ColorCube::InterpolateRgb(const std::vector<ColorCubeColor>& colors, int n)
{
    std::vector<float> reds, greens, blues;
    reds.reserve(colors.size());
    greens.reserve(colors.size());
    blues.reserve(colors.size());
    for (const auto& c : colors)
    {
        reds.push_back(c.red);
        greens.push_back(c.green);
        blues.push_back(c.blue);
    }
    const auto r = Utils::Interpolate(reds, n);
    const auto g = Utils::Interpolate(greens, n);
    const auto b = Utils::Interpolate(blues, n);
    std::vector<ColorCubeColor> out;
    out.reserve(r.size());
    // Indexes all three channels by the length of red, so it relies on Interpolate returning
    // equally long results for equally long inputs and the same n.
    for (size_t j = 0; j < r.size(); ++j) out.emplace_back(r[j], g[j], b[j]);
    return out;
}

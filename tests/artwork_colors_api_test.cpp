// The artwork colour exports as a host reaches them: the library loaded with
// dlopen, and the command-line host on images made by ImageMagick and ffmpeg.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ApiJson.h"
#include "TestSupport.h"

using test_support::runCommand;
using test_support::shellQuote;
using test_support::TempDir;

namespace
{
using Strings = std::vector<std::string>;
using AnalyzeFn = const char* (*)(const unsigned char*, int, int);
using FreeFn = void (*)(void*);

Strings parseStrings(const std::string& json)
{
    rapidjson::Document doc;
    Strings out;
    EXPECT_TRUE(api_json::parse_array(doc, json.c_str())) << json;
    if (!doc.IsArray()) return out;
    for (const auto& v : doc.GetArray())
    {
        EXPECT_TRUE(v.IsString());
        if (v.IsString()) out.emplace_back(v.GetString());
    }
    return out;
}

class Library
{
public:
    Library()
    {
        m_handle = dlopen(VANTIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) return;
        m_analyze = reinterpret_cast<AnalyzeFn>(dlsym(m_handle, "vantic_analyze_image"));
        m_gradient = reinterpret_cast<AnalyzeFn>(dlsym(m_handle, "vantic_analyze_image_circular_gradient"));
        m_free = reinterpret_cast<FreeFn>(dlsym(m_handle, "vantic_free"));
    }
    ~Library()
    {
        if (m_handle) dlclose(m_handle);
    }
    bool ok() const { return m_analyze && m_gradient && m_free; }

    std::string analyze(const unsigned char* rgba, int w, int h) const { return take(m_analyze(rgba, w, h)); }
    std::string gradient(const unsigned char* rgba, int w, int h) const { return take(m_gradient(rgba, w, h)); }

private:
    std::string take(const char* result) const
    {
        EXPECT_NE(result, nullptr);
        std::string text = result ? result : "";
        m_free(const_cast<char*>(result));
        return text;
    }

    void* m_handle = nullptr;
    AnalyzeFn m_analyze = nullptr;
    AnalyzeFn m_gradient = nullptr;
    FreeFn m_free = nullptr;
};

std::vector<unsigned char> flat(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<unsigned char> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4)
    {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 0; // alpha plays no part
    }
    return px;
}

Strings repeat(const std::string& s, size_t n)
{
    return Strings(n, s);
}

Strings concat(std::initializer_list<Strings> parts)
{
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs the command-line host and returns its one output line per command.
Strings host(const std::string& args)
{
    auto result = runCommand(std::string(VANTIC_HOST_PATH) + " --lib " + shellQuote(VANTIC_LIBRARY_PATH) + " " +
                             args + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    Strings lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string makeImage(const TempDir& dir, const std::string& name, const std::string& command)
{
    const std::string path = dir.file(name);
    const auto result = runCommand(command + shellQuote(path) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return path;
}

double distance(const std::string& hex, int rgb)
{
    const int v = std::stoi(hex.substr(1), nullptr, 16);
    const double dr = ((v >> 16) & 255) - ((rgb >> 16) & 255);
    const double dg = ((v >> 8) & 255) - ((rgb >> 8) & 255);
    const double db = (v & 255) - (rgb & 255);
    return std::sqrt(dr * dr + dg * dg + db * db);
}

const std::regex kHex("#[0-9A-F]{6}");
} // namespace

TEST(ArtworkColorsApi, BoundaryInputs)
{
    Library lib;
    ASSERT_TRUE(lib.ok()) << dlerror();
    const auto px = flat(10, 10, 200, 40, 90);
    const struct
    {
        const unsigned char* data;
        int w, h;
    } empty[] = {{nullptr, 10, 10}, {px.data(), 0, 10}, {px.data(), 10, 0}, {px.data(), -3, 10}, {px.data(), 10, -1}};
    for (const auto& c : empty)
    {
        EXPECT_EQ(lib.analyze(c.data, c.w, c.h), "[]") << c.w << "x" << c.h;
        EXPECT_EQ(lib.gradient(c.data, c.w, c.h), "[]") << c.w << "x" << c.h;
    }

    // One pixel: only the bottom-right region (0, 0, 1, 1) holds it.
    const auto one = flat(1, 1, 200, 40, 90);
    EXPECT_EQ(parseStrings(lib.analyze(one.data(), 1, 1)), repeat("#C8285A", 5));
    // Ten by ten of one saturated colour: twenty times.
    EXPECT_EQ(parseStrings(lib.analyze(px.data(), 10, 10)), repeat("#C8285A", 20));
    const auto grey = flat(40, 30, 128, 128, 128);
    EXPECT_EQ(lib.gradient(grey.data(), 40, 30), R"(["#737373","#262626","#737373","#262626"])");
}

TEST(ArtworkColorsApi, QuadrantsMadeByImageMagick)
{
    TempDir dir;
    const std::string path = makeImage(dir, "quads.rgba",
                                       "convert -size 60x60 \\( xc:'#C81E1E' xc:'#1E3CB4' +append \\)"
                                       " \\( xc:'#F0C878' xc:'#28A03C' +append \\) -append -depth 8 rgba:");
    const auto out = host("analyze-image 120 120 " + shellQuote(path) + " analyze-gradient 120 120 " +
                          shellQuote(path));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(parseStrings(out[0]),
              concat({repeat("#C81E1E", 5), repeat("#1E3CB4", 5), repeat("#28A03C", 5), repeat("#F0C878", 5)}));
    EXPECT_EQ(parseStrings(out[1]), (Strings{"#C81E1E", "#1E3CB4", "#28A03C", "#ECBA57"}));
}

TEST(ArtworkColorsApi, ArtworkLikeImages)
{
    TempDir dir;
    // A four-colour blend that keeps each colour around its own corner: each
    // corner's main colour lies nearest that corner's colour.
    const int corners[4] = {0xB03A2E, 0x2E86C1, 0x28B463, 0xF1C40F}; // TL, TR, BR, BL
    const std::string blend =
        makeImage(dir, "blend.rgba",
                  "convert -size 300x300 xc: -sparse-color Shepards"
                  " '0,0 #B03A2E 299,0 #2E86C1 299,299 #28B463 0,299 #F1C40F' -depth 8 rgba:");
    const std::string plasma =
        makeImage(dir, "plasma.rgba", "convert -size 256x256 -seed 7 plasma:fractal -blur 0x2 -depth 8 rgba:");
    const std::string pattern = makeImage(
        dir, "pattern.rgba",
        "ffmpeg -v error -y -f lavfi -i testsrc=size=333x77 -frames:v 1 -pix_fmt rgba -f rawvideo ");

    const auto out = host("analyze-image 300 300 " + shellQuote(blend) + " analyze-gradient 300 300 " +
                          shellQuote(blend) + " analyze-image 256 256 " + shellQuote(plasma) +
                          " analyze-gradient 256 256 " + shellQuote(plasma) + " analyze-image 333 77 " +
                          shellQuote(pattern) + " analyze-gradient 333 77 " + shellQuote(pattern));
    ASSERT_EQ(out.size(), 6u);

    const auto blendColors = parseStrings(out[0]);
    ASSERT_EQ(blendColors.size(), 20u);
    for (int k = 0; k < 4; ++k)
    {
        for (int other = 0; other < 4; ++other)
        {
            if (other == k) continue;
            EXPECT_LT(distance(blendColors[5 * k], corners[k]), distance(blendColors[5 * k], corners[other]))
                << "corner " << k << ": " << blendColors[5 * k];
        }
    }

    // Every result is well-formed.
    for (size_t i = 0; i < out.size(); ++i)
    {
        const auto colors = parseStrings(out[i]);
        EXPECT_EQ(colors.size(), i % 2 == 0 ? 20u : 4u) << out[i];
        for (const auto& c : colors) EXPECT_TRUE(std::regex_match(c, kHex)) << c;
    }
}

// Corners of known make-up, drawn without anti-aliasing: 100 by 100 with the
// corner regions (0, 0, 40, 40), (60, 0, 100, 40), (60, 60, 100, 100) and
// (0, 60, 40, 100), and grey only in the band no region covers.
TEST(ArtworkColorsApi, CornersOfKnownMakeUp)
{
    TempDir dir;
    const std::string path = makeImage(
        dir, "corners.rgba",
        "convert -size 100x100 xc:'#808080' +antialias"
        // top-left: red 40x20 = 800 pixels, blue 25x20 = 500, green 15x20 = 300
        " -fill '#C81E1E' -draw 'rectangle 0,0 39,19' -fill '#1E3CB4' -draw 'rectangle 0,20 24,39'"
        " -fill '#28A03C' -draw 'rectangle 25,20 39,39'"
        // top-right: yellow 40x25 = 1000 pixels, purple 40x15 = 600
        " -fill '#F0C878' -draw 'rectangle 60,0 99,24' -fill '#7828A0' -draw 'rectangle 60,25 99,39'"
        // bottom-right: one colour; bottom-left: white only
        " -fill '#1EB4B4' -draw 'rectangle 60,60 99,99' -fill '#FFFFFF' -draw 'rectangle 0,60 39,99'"
        " -depth 8 rgba:");
    const auto out = host("analyze-image 100 100 " + shellQuote(path));
    ASSERT_EQ(out.size(), 1u);
    // Fewer maxima than five: in order of pixel count, then the first again.
    // The white corner has no colour away from white, so it is read again
    // without the white and black filters.
    EXPECT_EQ(parseStrings(out[0]),
              concat({{"#C81E1E", "#1E3CB4", "#28A03C", "#C81E1E", "#C81E1E"},
                      {"#F0C878", "#7828A0", "#F0C878", "#F0C878", "#F0C878"},
                      repeat("#1EB4B4", 5),
                      repeat("#FFFFFF", 5)}));
}

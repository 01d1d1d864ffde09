// The artwork colour exports with any pixels: the first two bytes give the
// width, the rest is the image, as many whole rows as there are.
#include "FuzzSupport.h"
#include "vantic.h"

namespace
{
void check(const char* result, const char* what)
{
    if (!result) abort();
    fuzz::requireValidJson(result, what);
    vantic_free(const_cast<char*>(result));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const int width = 1 + in.byte() % 96;
    const int shape = in.byte(); // odd: a size the pixels do not fill, which must give []
    const std::string pixels = in.rest();
    const int rows = static_cast<int>(pixels.size() / (4 * static_cast<size_t>(width)));
    const auto* rgba = reinterpret_cast<const unsigned char*>(pixels.data());
    const int height = (shape & 1) ? -rows : rows;
    check(vantic_analyze_image(rgba, width, height), "vantic_analyze_image");
    check(vantic_analyze_image_circular_gradient(rgba, width, height), "vantic_analyze_image_circular_gradient");
    return 0;
}

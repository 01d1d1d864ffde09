// vantic_send_visualizer_palette with any colours (the input's bytes as
// ints, any bits above the 24 of a colour) and any count up to what the
// input holds: alpha stays 0 and the pixels after the two palettes stay 0.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "VisualizerChecks.h"
#include "vantic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const int shape = in.byte();
    const std::string rest = in.rest();
    std::vector<int> colours(rest.size() / sizeof(int));
    if (!colours.empty()) std::memcpy(colours.data(), rest.data(), colours.size() * sizeof(int));
    const int count = (shape & 1) ? -static_cast<int>(colours.size()) : static_cast<int>(colours.size());
    vantic_send_visualizer_palette((shape & 2) ? nullptr : colours.data(), count);
    fuzz::requireValidTextures();
    return 0;
}

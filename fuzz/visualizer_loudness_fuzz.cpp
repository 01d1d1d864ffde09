// vantic_send_visualizer_loudness with any curve (the input's bytes as
// floats: NaNs, infinities and huge values included) and any count up to
// what the input holds: the loudness texture packs every point below 0.82.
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
    std::vector<float> curve(rest.size() / sizeof(float));
    if (!curve.empty()) std::memcpy(curve.data(), rest.data(), curve.size() * sizeof(float));
    // A NULL array, or a negative count, is an empty curve.
    const int count = (shape & 1) ? -static_cast<int>(curve.size()) : static_cast<int>(curve.size());
    vantic_send_visualizer_loudness((shape & 2) ? nullptr : curve.data(), count);
    fuzz::requireValidTextures();
    return 0;
}

// The exported C interface of the visualiser: its settings, the tick that
// copies the changed textures into the host's buffers, and the loudness
// curves and palettes the host sends. Each export converts its arguments and
// hands the call to the visualiser host. No exception leaves an export.

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ApiGuard.h"
#include "VisualizerHost.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
// Copies what the handle holds into the host's buffer, at most `length`
// bytes and at most the texture's size; then drops the handle (and the
// host's lock with it).
void copyTexture(std::shared_ptr<VisualizerTexture> texture, void* buffer, int length)
{
    if (!texture || !buffer || length <= 0) return;
    const size_t bytes = std::min(static_cast<size_t>(length), texture->size());
    std::memcpy(buffer, texture->data(), bytes);
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_set_visualizer(int usesHistory, int usesFrequency, int usesPeaks, float smoothing)
{
    guarded([&] {
        auto visualizer = std::make_shared<Visualizer>();
        visualizer->usesHistory = usesHistory != 0;
        visualizer->usesFrequency = usesFrequency != 0;
        visualizer->usesPeaks = usesPeaks != 0;
        visualizer->smoothing = std::isnan(smoothing) ? 0.3f : smoothing;
        VisualizerHost::Get()->setVisualizer(std::move(visualizer));
    });
}

VANTIC_EXPORT int vantic_tick_visualizer(void* frequencyBuffer, int frequencyLength, void* historyBuffer,
                                         int historyLength, void* paletteBuffer, int paletteLength,
                                         void* loudnessBuffer, int loudnessLength, float* crossfade,
                                         int* historyIndex, float* progress)
{
    return guarded(0, [&] {
        VisualizerHost* host = VisualizerHost::Get();
        const bool produced = host->tick();
        if (produced)
        {
            // One handle at a time: each holds the host's lock.
            copyTexture(host->frequencyTexture(false), frequencyBuffer, frequencyLength);
            copyTexture(host->frequencyHistoryTexture(false), historyBuffer, historyLength);
            copyTexture(host->paletteTexture(false), paletteBuffer, paletteLength);
            copyTexture(host->loudnessTexture(false), loudnessBuffer, loudnessLength);
            if (crossfade) *crossfade = host->crossfade();
            if (historyIndex) *historyIndex = host->historyIndex();
            if (progress) *progress = static_cast<float>(host->progress());
        }
        host->tickComplete();
        return produced ? 1 : 0;
    });
}

VANTIC_EXPORT void vantic_send_visualizer_loudness(const float* values, int count)
{
    guarded([&] {
        std::vector<float> curve;
        if (values && count > 0) curve.assign(values, values + count);
        VisualizerHost::Get()->updateLoudness(curve);
    });
}

VANTIC_EXPORT void vantic_send_visualizer_palette(const int* colours, int count)
{
    guarded([&] {
        // Of a longer palette only the first 32 colours count, so no more
        // are read.
        std::vector<int> palette;
        if (colours && count > 0)
            palette.assign(colours, colours + std::min(count, VisualizerHost::kPaletteColours));
        VisualizerHost::Get()->updatePalette(palette);
    });
}

} // extern "C"

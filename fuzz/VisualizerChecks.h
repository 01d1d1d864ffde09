#pragma once

// What every visualiser texture must hold, whatever the host sent: the
// bounds of its packed values and the pixels that stay 0.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "VisualizerHost.h"

namespace fuzz
{
// Every pixel packs a value below `limit` (its first digit at most
// limit * 255).
inline void requirePackedBelow(const uint8_t* bytes, size_t size, double limit, const char* what)
{
    for (size_t i = 0; i + 3 < size; i += 4)
        if (bytes[i] > static_cast<int>(limit * 255.0))
        {
            fprintf(stderr, "%s pixel %zu packs %d/255, above %f\n", what, i / 4, bytes[i], limit);
            abort();
        }
}

inline void requireValidTextures()
{
    VisualizerHost* host = VisualizerHost::Get();
    // One handle at a time: each holds the host's lock.
    if (auto t = host->frequencyTexture(true)) requirePackedBelow(t->data(), t->size(), 0.4730, "frequency");
    if (auto t = host->frequencyHistoryTexture(true)) requirePackedBelow(t->data(), t->size(), 0.4730, "history");
    if (auto t = host->loudnessTexture(true)) requirePackedBelow(t->data(), t->size(), 0.82, "loudness");
    if (auto t = host->paletteTexture(true))
    {
        const uint8_t* p = t->data();
        for (size_t i = 0; i < t->size(); ++i)
            if ((i >= 256 && p[i] != 0) || (i % 4 == 3 && p[i] != 0))
            {
                fprintf(stderr, "palette byte %zu is %d\n", i, p[i]);
                abort();
            }
    }
}
} // namespace fuzz

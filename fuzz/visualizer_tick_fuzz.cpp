// vantic_tick_visualizer with buffers of any length (each allocated exactly
// as long as the length it is passed with, or NULL, or shorter lengths than
// the texture), between settings of any flags and smoothing bits, palettes
// and loudness curves: nothing is written past a buffer, the out values are
// in range and the textures hold their bounds.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "VisualizerChecks.h"
#include "vantic.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A tick asks the player for its spectrum, which makes the engine; the
    // disk cache keeps its files under HOME: a directory of this run.
    char home[] = "/tmp/vantic-fuzz-XXXXXX";
    if (!mkdtemp(home)) abort();
    setenv("HOME", home, 1);
    return 0;
}

namespace
{
// A host buffer: NULL, or exactly `length` bytes (none for 0 or less).
struct Buffer
{
    std::unique_ptr<uint8_t[]> bytes;
    int length = 0;

    static Buffer from(fuzz::Reader& in)
    {
        Buffer b;
        const uint8_t kind = in.byte();
        if (kind % 5 == 0) return b; // NULL with length 0
        b.length = static_cast<int>(in.word() % 9000) - (kind % 5 == 1 ? 9000 : 0);
        if (kind % 5 == 2) b.length = 100000;
        if (kind % 5 != 3 && b.length > 0) b.bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(b.length));
        return b; // kind 3: NULL with a positive length
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    while (in.remaining() > 0)
    {
        switch (in.byte() % 4)
        {
        case 0:
        {
            const uint8_t flags = in.byte();
            uint32_t bits = static_cast<uint32_t>(in.word()) << 16 | in.word();
            float smoothing;
            std::memcpy(&smoothing, &bits, sizeof smoothing);
            vantic_set_visualizer(flags & 1, flags & 2, flags & 4, smoothing);
            break;
        }
        case 1:
        {
            std::vector<int> colours(in.byte() % 48);
            for (int& c : colours) c = static_cast<int>(static_cast<uint32_t>(in.word()) << 16 | in.word());
            vantic_send_visualizer_palette(colours.data(), static_cast<int>(colours.size()));
            break;
        }
        case 2:
        {
            std::vector<float> curve(in.byte() % 160);
            for (float& v : curve) v = static_cast<float>(static_cast<int16_t>(in.word())) / 100.0f;
            vantic_send_visualizer_loudness(curve.data(), static_cast<int>(curve.size()));
            break;
        }
        default:
        {
            Buffer frequency = Buffer::from(in), history = Buffer::from(in), palette = Buffer::from(in),
                   loudness = Buffer::from(in);
            const uint8_t outs = in.byte();
            float crossfade = -1, progress = -1;
            int historyIndex = -2;
            const int produced = vantic_tick_visualizer(
                frequency.bytes.get(), frequency.length, history.bytes.get(), history.length, palette.bytes.get(),
                palette.length, loudness.bytes.get(), loudness.length, (outs & 1) ? &crossfade : nullptr,
                (outs & 2) ? &historyIndex : nullptr, (outs & 4) ? &progress : nullptr);
            if (produced != 0 && produced != 1) abort();
            if (produced && (outs & 1) && !(crossfade >= 0.0f && crossfade <= 1.0f)) abort();
            if (produced && (outs & 2) && (historyIndex < -1 || historyIndex > 31)) abort();
            if (!produced && (crossfade != -1 || historyIndex != -2 || progress != -1)) abort();
            break;
        }
        }
    }
    fuzz::requireValidTextures();
    return 0;
}

// Mixes audio files through the platform layer's decode-only mixer into a
// 32-bit float WAV file: each input decoded, resampled to the mixer's rate
// and converted to its channel count, optionally delayed, then summed.
//
//   probe_mixer [--rate HZ] [--channels N] [--quality 0-4] OUTPUT.wav INPUT[@DELAY_MS]...

#include "FormatPlugins.h"
#include "FloatWav.h"
#include "bass.h"
#include "bassmix.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Pulls the mix out of a decode-only mixer as fast as it can be computed, with no playback
// involved. Options are parsed first, then the mixer is created and every input is attached to it
// as a decoding stream; reading from the mixer in turn reads the inputs. The first path is the
// output and the rest are inputs, and the output file is opened once all inputs have been
// accepted, so a bad input leaves an existing file untouched.
int usage()
{
    std::fprintf(stderr, "usage: probe_mixer [--rate HZ] [--channels N] [--quality 0-4] OUTPUT.wav INPUT[@DELAY_MS]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    loadFormatPlugins();
    DWORD rate = 48000, channels = 2;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc)
            rate = static_cast<DWORD>(std::atol(argv[++i]));
        else if (arg == "--channels" && i + 1 < argc)
            channels = static_cast<DWORD>(std::atol(argv[++i]));
        else if (arg == "--quality" && i + 1 < argc)
            BASS_SetConfig(BASS_CONFIG_SRC, static_cast<DWORD>(std::atol(argv[++i])));
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else
            paths.push_back(arg);
    }
    if (paths.size() < 2)
        return usage();

    HSTREAM mixer = BASS_Mixer_StreamCreate(rate, channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    if (!mixer) {
        std::fprintf(stderr, "cannot create the mixer (error %d)\n", (int)BASS_ErrorGetCode());
        return 1;
    }
    std::vector<HSTREAM> inputs;
    for (size_t i = 1; i < paths.size(); ++i) {
        std::string path = paths[i];
        double delayMs = 0;
        size_t at = path.rfind('@');
        if (at != std::string::npos) {
            delayMs = std::atof(path.c_str() + at + 1);
            path.resize(at);
        }
        HSTREAM input = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        if (!input) {
            std::fprintf(stderr, "cannot decode %s (error %d)\n", path.c_str(), (int)BASS_ErrorGetCode());
            return 1;
        }
        // The delay is measured in the mixer's format, not the input's: 250 ms at 48000 Hz in
        // stereo is 0.25 * 48000 * 8 = 96000 bytes.
        QWORD delay = BASS_ChannelSeconds2Bytes(mixer, delayMs / 1000.0);
        // Without the no-ramp flag the mixer would fade the input in, altering its first samples.
        if (!BASS_Mixer_StreamAddChannelEx(mixer, input, BASS_MIXER_NORAMPIN, delay, 0)) {
            std::fprintf(stderr, "cannot add %s (error %d)\n", path.c_str(), (int)BASS_ErrorGetCode());
            return 1;
        }
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(input, &info);
        std::printf("input %s: %u Hz, %u channels, delay %.1f ms\n", path.c_str(), info.freq, info.chans, delayMs);
        inputs.push_back(input);
    }

    FILE* out = std::fopen(paths[0].c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", paths[0].c_str());
        return 1;
    }
    probe::writeFloatWavHeader(out, rate, channels, 0);
    // Room for 4096 frames, whatever the channel count.
    std::vector<float> buffer(4096 * channels);
    uint64_t bytes = 0;
    for (;;) {
        DWORD got = BASS_ChannelGetData(mixer, buffer.data(), static_cast<DWORD>(buffer.size() * 4) | BASS_DATA_FLOAT);
        // Zero bytes also ends the loop, as a mixer with nothing left to deliver would otherwise
        // keep it spinning.
        if (got == DWORD(-1) || got == 0)
            break;
        std::fwrite(buffer.data(), 1, got, out);
        bytes += got;
    }
    // Read before any other library call can replace the code left by the last read; it decides
    // between "ended" and "stopped" below.
    int error = BASS_ErrorGetCode();
    // Rewrites the header in place. This leaves the file position just after the header, so no
    // audio may be written afterwards.
    probe::writeFloatWavHeader(out, rate, channels, static_cast<uint32_t>(bytes));
    std::fclose(out);
    std::printf("mixed %llu frames at %u Hz, %u channels (%s)\n", (unsigned long long)(bytes / (channels * 4)), rate,
                channels, error == BASS_ERROR_ENDED ? "ended" : "stopped");
    BASS_StreamFree(mixer);
    // The inputs were added without an automatic free flag, so each one is freed here, after the
    // mixer that read from them.
    for (HSTREAM input : inputs)
        BASS_StreamFree(input);
    return 0;
}

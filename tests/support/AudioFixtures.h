#pragma once

// Audio for the decoder and stream tests: known 16-bit signals written to
// real files by sox and opusenc, and whole-channel pulls through BASS.

#include <bass.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support
{
// Interleaved 16-bit samples, none of them 0, from a fixed seed: every
// frame differs from its neighbours, so a lost or repeated frame shows.
std::vector<int16_t> noiseSignal(size_t frames, int channels, uint32_t seed);
// Frame f, channel c holds (f * channels + c) % 30000 + 1 (a counter).
std::vector<int16_t> counterSignal(size_t frames, int channels, uint32_t start = 0);
// The samples as floats, exactly as a decoder of the 16-bit file gives them.
std::vector<float> toFloat(const std::vector<int16_t>& samples);

// Writes the samples through sox into a file whose type follows its
// extension (".flac", ".wav"); true on success.
bool writeAudioFile(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels);
// Encodes the samples (48000 Hz) to Ogg Opus with opusenc.
bool writeOpusFile(const std::string& path, const std::vector<int16_t>& samples, int channels, int bitrate = 128);

// Pulls a decode channel until it ends (or maxBytes), as floats; a stall
// (a decoder waiting for its reader) is asked again, for up to a minute.
std::vector<float> pullAll(DWORD channel, size_t maxBytes = SIZE_MAX, DWORD block = 16384);

// Where the two differ first (or "" when equal), for failure messages.
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& expected);
} // namespace test_support

#pragma once

// Audio for the decoder and stream tests: known 16-bit signals written to
// real files by sox and opusenc, and whole-channel pulls through BASS.

#include <bass.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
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
// Adds the iTunes gapless comment ("iTunSMPB": priming, padding and length
// in frames) to an MP4 file whose moov follows its media data (FFmpeg's
// way), growing the boxes around it; true on success.
bool writeItunesGapless(const std::string& path, uint32_t priming, uint32_t padding, uint64_t length);

// Pulls a decode channel until it ends (or maxBytes), as floats; a stall
// (a decoder waiting for its reader) is asked again, for up to a minute.
std::vector<float> pullAll(DWORD channel, size_t maxBytes = SIZE_MAX, DWORD block = 16384);

// Where the two differ first (or "" when equal), for failure messages.
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& expected);

// ---- Signals that survive a whole output path ------------------------------

// Frame numbers carried as samples: frame f holds (f + 1) * kCounterStep,
// exact in a 24-bit file and in float, so a lost, repeated or reordered
// frame of what was heard shows as a break in the count.
constexpr float kCounterStep = 1.0f / 8388608.0f;
inline float counterValue(int64_t frame) { return static_cast<float>(frame + 1) * kCounterStep; }
// The frame a heard sample carries, or -1 for silence or a scaled sample.
int64_t counterFrame(float sample);
// Whether the samples, from the first one that carries frame `first`, carry
// every frame after it in order through `last`. Silence between them (a
// paused input or transport, a starved output) is allowed; a lost, repeated
// or scaled frame is not.
::testing::AssertionResult countsThrough(const std::vector<float>& samples, int64_t first, int64_t last);
// The highest frame the samples carry; -1 for none.
int64_t lastFrame(const std::vector<float>& samples);
// A run of consecutive counter frames heard, and where it lies in the
// capture. A sample that carries no frame (silence, or one scaled by a fade
// or a ramp) ends a run.
struct FrameRun
{
    int64_t first;
    int64_t last;
    size_t begin; // capture index of the first
    size_t end;   // one past the last
};
// The runs of the samples from index `from` on.
std::vector<FrameRun> runs(const std::vector<float>& samples, size_t from = 0);
// The runs for a failure message, the first and last ones when there are
// many.
std::string describe(const std::vector<FrameRun>& list);

// One channel's content: a counter (from a first frame number), a constant
// level, a tone (amplitude, hertz) or silence.
struct ChannelSignal
{
    enum class Kind { Silence, Counter, Level, Tone } kind = Kind::Silence;
    double amplitude = 0;
    double hz = 0;
    int64_t firstFrame = 0;

    static ChannelSignal counter(int64_t from = 0) { return {Kind::Counter, 0, 0, from}; }
    static ChannelSignal level(double amplitude) { return {Kind::Level, amplitude, 0, 0}; }
    static ChannelSignal tone(double amplitude, double hz) { return {Kind::Tone, amplitude, hz, 0}; }
    float at(int64_t frame, int rate) const;
};

// Writes frames of the signals (one per channel) through sox into a 24-bit
// file whose type follows its extension; true on success.
bool writeSignalFile(const std::string& path, const std::vector<ChannelSignal>& channels, size_t frames, int rate);

// Records the calls of a BASS sync procedure (Proc, with the object as user).
struct SyncCalls
{
    std::atomic<int> count{0};
    std::atomic<DWORD> channel{0}; // of the last call

    static void CALLBACK Proc(HSYNC, DWORD channel, DWORD, void* user);
};

// ---- The platform's WAV capture device (VANTIC_BASS_CAPTURE) ---------------

// What a capture file holds so far. While the output is open the header's
// sizes are not final yet, so everything after the header counts.
struct Capture
{
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved

    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    float at(size_t frame, int channel) const { return samples[frame * channels + channel]; }
    // One channel from a frame on, to the end.
    std::vector<float> channel(int channel, size_t from = 0) const;
};
Capture readCapture(const std::string& path);
// Frames written so far (0 before the header is there).
size_t capturedFrames(const std::string& path);

// ---- Measuring what was heard ----------------------------------------------

// The first index from `from` on whose sample matches, or -1.
int64_t firstWhere(const std::vector<float>& samples, size_t from, const std::function<bool(float)>& match);
// Root mean square of count samples from `from`.
double rms(const std::vector<float>& samples, size_t from, size_t count);
// The amplitude of the tone at hz in count samples from `from` (Goertzel,
// Hann window): a full-scale sine gives about 1.
double toneAmplitude(const std::vector<float>& samples, size_t from, size_t count, double hz, int rate);
double toDb(double ratio);
} // namespace test_support

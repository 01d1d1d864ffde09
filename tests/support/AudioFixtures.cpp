/*
 * Makes known test signals, has command line encoders turn them into real audio files, and reads
 * back what a BASS channel or a captured WAV file delivers. The writers lay interleaved samples in
 * a temporary raw file beside the target, run the tool on it and then delete it. The readers
 * return interleaved floats, and counterFrame turns counter samples back into frame numbers for
 * runs, countsThrough and lastFrame. The remaining functions measure level and tone. No state is
 * kept between calls apart from what a SyncCalls object gathers for itself.
 */
#include "AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace test_support
{
std::vector<int16_t> noiseSignal(size_t frames, int channels, uint32_t seed)
{
    std::vector<int16_t> samples(frames * channels);
    // A 32-bit linear congruential generator: unsigned wraparound is part of the sequence, so the
    // same seed gives the same samples on each run.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& sample : samples)
    {
        state = state * 1664525u + 1013904223u;
        // The high 16 bits are used because the low bits of such a generator repeat after short
        // periods. Halving leaves -16384 to 16383.
        int value = static_cast<int16_t>(state >> 16) / 2; // half scale keeps sox's dither and clipping away
        // Halving truncates -1, 0 and 1 to 0, which would look like silence.
        if (value == 0) value = 1;
        sample = static_cast<int16_t>(value);
    }
    return samples;
}

std::vector<int16_t> counterSignal(size_t frames, int channels, uint32_t start)
{
    std::vector<int16_t> samples(frames * channels);
    // The count runs over samples, not frames: in stereo from start 0, frame 2 of channel 1 is
    // sample 5 and holds 6. Values stay within 1 to 30000, so they fit 16 bits and are never 0;
    // after 30000 comes 1 again.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((start + i) % 30000 + 1);
    return samples;
}

std::vector<float> toFloat(const std::vector<int16_t>& samples)
{
    std::vector<float> out(samples.size());
    // Dividing by a power of two is exact in float, so tests can compare with ==. -32768 becomes
    // -1.0, and 32767 stays just below 1.0.
    std::transform(samples.begin(), samples.end(), out.begin(), [](int16_t s) { return s / 32768.0f; });
    return out;
}

namespace
{
// Returns the path of the file it made; the caller has to remove it. The samples go out in the
// machine's own byte order, without a header, so rate, width and channel count must be given again
// on the command line.
std::string writeRaw(const std::string& path, const std::vector<int16_t>& samples)
{
    const std::string raw = path + ".raw";
    writeFile(raw, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(int16_t)));
    return raw;
}
} // namespace

bool writeAudioFile(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels)
{
    const std::string raw = writeRaw(path, samples);
    // -D turns sox's dither off, which would otherwise be free to alter the lowest bits and break
    // exact comparison.
    const std::string command = "sox -D -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c " +
                                std::to_string(channels) + " " + shellQuote(raw) + " " + shellQuote(path) + " 2>&1";
    const bool ok = runCommand(command).exitCode == 0;
    std::remove(raw.c_str());
    return ok;
}

bool writeOpusFile(const std::string& path, const std::vector<int16_t>& samples, int channels, int bitrate)
{
    const std::string raw = writeRaw(path, samples);
    // The raw rate is fixed, so samples made for another rate would be encoded at the wrong speed.
    // The bitrate is in kbit/s.
    const std::string command = "opusenc --quiet --raw --raw-rate 48000 --raw-chan " + std::to_string(channels) +
                                " --bitrate " + std::to_string(bitrate) + " " + shellQuote(raw) + " " +
                                shellQuote(path) + " 2>&1";
    const bool ok = runCommand(command).exitCode == 0;
    std::remove(raw.c_str());
    return ok;
}

bool writeItunesGapless(const std::string& path, uint32_t priming, uint32_t padding, uint64_t length)
{
    std::string file = readFile(path);
    // MP4 sizes are big-endian. Going through uint8_t keeps bytes above 0x7F from being
    // sign-extended into the higher ones.
    const auto get32 = [&](size_t at) {
        return (uint32_t(uint8_t(file[at])) << 24) | (uint32_t(uint8_t(file[at + 1])) << 16) |
               (uint32_t(uint8_t(file[at + 2])) << 8) | uint32_t(uint8_t(file[at + 3]));
    };
    const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // A box's size field counts its own 8-byte header as well as the payload.
    const auto box = [&](const char* type, const std::string& payload) {
        return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
    };
    // moov > udta > meta (a full box) > ilst
    std::vector<size_t> chain;
    // The range being searched: first the whole file, then the inside of each box found.
    size_t from = 0, end = file.size();
    for (const std::string type : {"moov", "udta", "meta", "ilst"})
    {
        // Walks sibling boxes by their size fields. The minimum step of 8 keeps a size of 0 from
        // looping forever.
        size_t at = from;
        while (at + 8 <= end && file.compare(at + 4, 4, type) != 0) at += std::max<uint32_t>(get32(at), 8);
        if (at + 8 > end) return false;
        chain.push_back(at);
        // Children start after the 8-byte header; meta has 4 more bytes of version and flags
        // before them.
        from = at + (type == "meta" ? 12 : 8);
        end = at + get32(at);
    }
    char text[160];
    // The text is 116 characters long, so it fits the buffer with its terminator.
    std::snprintf(text, sizeof text,
                  " 00000000 %08X %08X %016llX 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
                  priming, padding, static_cast<unsigned long long>(length));
    // The four zero bytes in mean and name are version and flags; in data, the 1 marks UTF-8 text
    // and the 0 is the locale. The parts take 28, 20 and 132 bytes, so the whole atom is 188.
    const std::string atom = box("----", box("mean", std::string(4, '\0') + "com.apple.iTunes") +
                                             box("name", std::string(4, '\0') + "iTunSMPB") +
                                             box("data", be32(1) + be32(0) + text));
    const size_t ilst = chain.back();
    // The atom goes in at the end of ilst, behind the start of all four boxes, so the offsets in
    // chain stay valid. Chunk offsets elsewhere in moov are absolute and are not rewritten, which
    // is why the media data must come before moov.
    file.insert(ilst + get32(ilst), atom);
    // Each enclosing box now holds the atom too, so all four sizes grow by the same 188 bytes.
    for (size_t at : chain) file.replace(at, 4, be32(get32(at) + static_cast<uint32_t>(atom.size())));
    writeFile(path, file);
    return true;
}

std::vector<float> pullAll(DWORD channel, size_t maxBytes, DWORD block)
{
    std::vector<float> out;
    BASS_CHANNELINFO info{};
    // Asks for whole frames only: with 6 channels a frame is 24 bytes, and 16384 becomes 16368.
    if (BASS_ChannelGetInfo(channel, &info) && info.chans > 0) block -= block % (info.chans * sizeof(float));
    std::vector<float> buffer(block / sizeof(float));
    // The clock starts once for the whole pull, but is looked at only when a request brings
    // nothing, so steady data is never cut off by it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() * sizeof(float) < maxBytes)
    {
        // The limit is tested before each request, so the result can pass maxBytes by part of a
        // block. An error return, which includes the end of the channel, stops the loop.
        const DWORD got = BASS_ChannelGetData(channel, buffer.data(), block | BASS_DATA_FLOAT);
        if (got == 0xFFFFFFFF) break;
        if (got == 0)
        {
            // A decoder waiting for its reader stalls: ask again.
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got / sizeof(float));
    }
    return out;
}

std::string firstDifference(const std::vector<float>& got, const std::vector<float>& expected)
{
    const size_t common = std::min(got.size(), expected.size());
    for (size_t i = 0; i < common; ++i)
        if (got[i] != expected[i])
        {
            std::ostringstream text;
            text << "float " << i << ": got " << got[i] << ", expected " << expected[i];
            return text.str();
        }
    // Reached only when the common part is equal, so a differing sample is reported ahead of a
    // differing length.
    if (got.size() != expected.size())
        return "length " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
    return {};
}

int64_t counterFrame(float sample)
{
    // The step is a power of two, so the division is exact: frame 4 holds 5 steps, and 5 gives
    // back 4. Silence and negative samples fall below 1, and values between steps are refused.
    const float steps = sample / kCounterStep;
    if (steps < 1.0f || steps != std::floor(steps)) return -1;
    return static_cast<int64_t>(steps) - 1;
}

std::vector<FrameRun> runs(const std::vector<float>& samples, size_t from)
{
    std::vector<FrameRun> out;
    for (size_t i = from; i < samples.size(); ++i)
    {
        const int64_t frame = counterFrame(samples[i]);
        if (frame < 0) continue;
        // A run goes on only if both the index and the frame number follow directly. Samples
        // carrying 5, 6, silence, 7 give two runs, 5..6 at 0 and 7..7 at 3, although the count
        // itself has no gap.
        if (!out.empty() && out.back().end == i && frame == out.back().last + 1)
        {
            out.back().last = frame;
            out.back().end = i + 1;
        }
        else
            out.push_back({frame, frame, i, i + 1});
    }
    return out;
}

std::string describe(const std::vector<FrameRun>& list)
{
    std::string text;
    for (size_t i = 0; i < list.size(); ++i)
    {
        // Keeps 12 runs at each end: of 30, it prints 0 to 11, "6 more", then jumps to 18 and
        // prints through 29.
        if (list.size() > 24 && i == 12)
        {
            text += "... (" + std::to_string(list.size() - 24) + " more) ";
            i = list.size() - 12;
        }
        const auto& r = list[i];
        text += "[" + std::to_string(r.first) + ".." + std::to_string(r.last) + " at " + std::to_string(r.begin) + "] ";
    }
    return text;
}

::testing::AssertionResult countsThrough(const std::vector<float>& samples, int64_t first, int64_t last)
{
    // Negative until the first wanted frame is found; from then on, the frame that must come next.
    int64_t expected = -1;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        if (samples[i] == 0.0f) continue;
        const int64_t frame = counterFrame(samples[i]);
        if (expected < 0)
        {
            // Whatever comes before the first wanted frame is ignored, even other counter frames.
            if (frame != first) continue;
            expected = first;
        }
        // A sample that is neither silent nor a counter value decodes to -1 and so fails here too.
        if (frame != expected)
            return ::testing::AssertionFailure()
                   << "sample " << i << " carries frame " << frame << " (" << samples[i] << "), expected " << expected;
        // Samples after the last wanted frame are not looked at.
        if (frame == last) return ::testing::AssertionSuccess();
        ++expected;
    }
    if (expected < 0) return ::testing::AssertionFailure() << "frame " << first << " never came";
    return ::testing::AssertionFailure() << "ended before frame " << last << " (reached " << expected - 1 << ")";
}

int64_t lastFrame(const std::vector<float>& samples)
{
    int64_t last = -1;
    for (float v : samples) last = std::max(last, counterFrame(v));
    return last;
}

void CALLBACK SyncCalls::Proc(HSYNC, DWORD channel, DWORD, void* user)
{
    auto* self = static_cast<SyncCalls*>(user);
    // The channel is stored before the count goes up, so a thread that sees the new count also
    // sees the channel of that call or a later one.
    self->channel = channel;
    ++self->count;
}

float ChannelSignal::at(int64_t frame, int rate) const
{
    switch (kind)
    {
    case Kind::Counter: return counterValue(firstFrame + frame);
    case Kind::Level: return static_cast<float>(amplitude);
    // The phase is 0 at frame 0 and amplitude is the peak: 0.5 at 1000 Hz and rate 48000 reaches
    // 0.5 at frame 12.
    case Kind::Tone: return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * frame / rate));
    case Kind::Silence: break;
    }
    return 0.0f;
}

bool writeSignalFile(const std::string& path, const std::vector<ChannelSignal>& channels, size_t frames, int rate)
{
    std::vector<float> samples(frames * channels.size());
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels.size(); ++c)
            samples[f * channels.size() + c] = channels[c].at(static_cast<int64_t>(f), rate);
    const std::string raw = path + ".f32";
    writeFile(raw, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
    // Float input and 24-bit output keep counter steps intact, which 16 bits could not hold.
    const std::string command = "sox -D -t raw -r " + std::to_string(rate) + " -e floating-point -b 32 -c " +
                                std::to_string(channels.size()) + " " + shellQuote(raw) + " -b 24 " +
                                shellQuote(path) + " 2>&1";
    const bool ok = runCommand(command).exitCode == 0;
    std::remove(raw.c_str());
    return ok;
}

namespace
{
// The capture's header: RIFF, then chunks; the samples follow "data".
struct CaptureLayout
{
    size_t dataOffset = 0; // 0 while the header is not there
    int rate = 0;
    int channels = 0;
};

CaptureLayout captureLayout(const std::string& data)
{
    CaptureLayout layout;
    // Chunks start after the 12 bytes of RIFF, size and WAVE. With a 16-byte fmt chunk, data lies
    // at 36 and its samples at 44.
    for (size_t at = 12; at + 8 <= data.size();)
    {
        uint32_t size;
        std::memcpy(&size, &data[at + 4], 4);
        if (data.compare(at, 4, "fmt ") == 0 && at + 16 <= data.size())
        {
            uint16_t channels;
            uint32_t rate;
            std::memcpy(&channels, &data[at + 10], 2);
            std::memcpy(&rate, &data[at + 12], 4);
            layout.channels = channels;
            layout.rate = static_cast<int>(rate);
        }
        if (data.compare(at, 4, "data") == 0)
        {
            // The data chunk's own size is not used, as it may not be final while the file grows.
            layout.dataOffset = at + 8;
            break;
        }
        at += 8 + size;
    }
    return layout;
}
} // namespace

std::vector<float> Capture::channel(int c, size_t from) const
{
    std::vector<float> out;
    for (size_t f = from; f < frames(); ++f) out.push_back(at(f, c));
    return out;
}

Capture readCapture(const std::string& path)
{
    const std::string data = readFile(path);
    const CaptureLayout layout = captureLayout(data);
    Capture capture;
    if (layout.dataOffset == 0 || layout.channels <= 0) return capture;
    capture.rate = layout.rate;
    capture.channels = layout.channels;
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(layout.channels);
    // Assumes 32-bit float samples; the division drops a last frame that is only partly written.
    const size_t frames = (data.size() - layout.dataOffset) / frameBytes;
    capture.samples.resize(frames * layout.channels);
    if (frames > 0) std::memcpy(capture.samples.data(), data.data() + layout.dataOffset, frames * frameBytes);
    return capture;
}

size_t capturedFrames(const std::string& path)
{
    // The header comes first; polling reads only that much of a growing file.
    std::string head(256, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cut to what was read, so that filler bytes are not parsed as chunks. A file that cannot be
    // opened leaves nothing and gives 0 frames.
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const CaptureLayout layout = captureLayout(head);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || layout.dataOffset == 0 || layout.channels <= 0 || size < layout.dataOffset) return 0;
    return (size - layout.dataOffset) / (sizeof(float) * static_cast<size_t>(layout.channels));
}

int64_t firstWhere(const std::vector<float>& samples, size_t from, const std::function<bool(float)>& match)
{
    for (size_t i = from; i < samples.size(); ++i)
        if (match(samples[i])) return static_cast<int64_t>(i);
    return -1;
}

double rms(const std::vector<float>& samples, size_t from, size_t count)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < samples.size() && n < count; ++i, ++n) sum += double(samples[i]) * samples[i];
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

double toneAmplitude(const std::vector<float>& samples, size_t from, size_t count, double hz, int rate)
{
    // Clipped to the samples there are; a start past the end gives 0.
    count = std::min(count, samples.size() > from ? samples.size() - from : 0);
    if (count < 2) return 0;
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // The window tapers both ends to 0, so the tone need not fit a whole number of periods.
        // Its divisor is why fewer than 2 samples return early.
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (count - 1));
        windowSum += window;
        const double s = samples[from + i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A real sine of amplitude A gives a magnitude near A * windowSum / 2, hence the factor 2.
    // Rounding can push the power slightly below 0, which the square root must not see.
    return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

// For amplitude ratios: 0.5 gives about -6 dB. Zero or less has no logarithm and gives -200.
double toDb(double ratio) { return ratio > 0 ? 20 * std::log10(ratio) : -200.0; }
} // namespace test_support

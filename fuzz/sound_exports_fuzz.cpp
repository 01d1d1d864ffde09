// The sound and policy exports with any values, while a looping item plays
// on the output: equaliser lists of any counts (NULL included) and gains of
// any bits, gains and preamps that are not finite, any DSD gain, mode and
// size. Each input is a list of calls, one byte naming the export, then its
// arguments cut from the input.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantic.h"

namespace
{
float floatOf(fuzz::Reader& in)
{
    const uint32_t bits = static_cast<uint32_t>(in.word()) | (static_cast<uint32_t>(in.word()) << 16);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int intOf(fuzz::Reader& in)
{
    return static_cast<int>(static_cast<uint32_t>(in.word()) | (static_cast<uint32_t>(in.word()) << 16));
}

// A one-second stereo tone as a float WAV file.
std::string writeTone(const std::string& dir)
{
    constexpr int kRate = 48000;
    std::vector<float> samples(2 * kRate);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2 % 48 < 24) ? 0.25f : -0.25f;
    std::string out = "RIFF";
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    put32(36 + bytes);
    out += "WAVEfmt ";
    put32(16);
    put16(3);
    put16(2);
    put32(kRate);
    put32(kRate * 8);
    put16(8);
    put16(32);
    out += "data";
    put32(bytes);
    out.append(reinterpret_cast<const char*>(samples.data()), bytes);
    const std::string path = dir + "/tone.wav";
    std::ofstream(path, std::ios::binary) << out;
    return path;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The disk cache keeps its files (and the recordings) under HOME: a
    // directory of this run, with the capture of what is played, removed
    // when the run ends.
    static char home[] = "/tmp/vantic-fuzz-XXXXXX";
    if (!mkdtemp(home)) abort();
    setenv("HOME", home, 1);
    std::filesystem::create_directories(std::string(home) + "/Library/Caches/Media");
    setenv("VANTIC_BASS_CAPTURE", (std::string(home) + "/capture.wav").c_str(), 1);
    atexit(
        []
        {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
    const std::string path = writeTone(home);
    const std::string item = R"({"identifier":"tone","ratingKey":"tone","parts":[{"endpoint":"file://)" + path +
                             R"(","container":"wav","codec":"pcm","sampleRate":48000,"channels":2}]})";
    // Recording from the start: the item's channel records until an input
    // switches it off, which closes the file while the mix writes to it.
    vantic_set_audio_stream_recording(1);
    vantic_enqueue(item.c_str());
    vantic_set_looping(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    while (in.remaining() > 0)
    {
        switch (in.byte() % 20)
        {
        case 0:
        {
            // Counts of up to 40 bands, either array possibly NULL, values
            // from the input.
            const int frequencyCount = static_cast<int8_t>(in.byte()) % 41;
            const int gainCount = static_cast<int8_t>(in.byte()) % 41;
            const uint8_t nulls = in.byte();
            std::vector<int> frequencies(static_cast<size_t>(std::max(frequencyCount, 0)));
            std::vector<float> gains(static_cast<size_t>(std::max(gainCount, 0)));
            for (int& f : frequencies) f = intOf(in);
            for (float& g : gains) g = floatOf(in);
            vantic_set_equalizer_values((nulls & 1) ? nullptr : frequencies.data(), frequencyCount,
                                        (nulls & 2) ? nullptr : gains.data(), gainCount);
            break;
        }
        case 1: vantic_set_equalizer_preamp(floatOf(in)); break;
        case 2: vantic_set_dynamic_boost(intOf(in)); break;
        case 3: vantic_set_silence_compression(intOf(in)); break;
        case 4: vantic_set_limiter(intOf(in)); break;
        case 5: vantic_set_preamp(floatOf(in)); break;
        case 6: vantic_set_mixdown_to_stereo(intOf(in)); break;
        case 7: vantic_set_conversion_bitrate(intOf(in)); break;
        case 8: vantic_set_conversion_mixdown_to_stereo(intOf(in)); break;
        case 9: vantic_set_high_quality_visualizers(intOf(in)); break;
        case 10: vantic_set_source_matching_mode(intOf(in)); break;
        case 11: vantic_set_buffer_size(intOf(in)); break;
        case 12: vantic_set_transcode_bitrate_threshold_wifi(intOf(in)); break;
        case 13: vantic_set_transcode_bitrate_threshold_cellular(intOf(in)); break;
        case 14: vantic_set_prefer_downloaded_media(intOf(in)); break;
        case 15: vantic_set_precache_network_speed(intOf(in)); break;
        case 16: vantic_set_dsd_gain(floatOf(in)); break;
        case 17: vantic_set_sample_rate_quality(intOf(in)); break;
        case 18: vantic_set_audio_stream_recording(intOf(in)); break;
        default: vantic_set_volume(floatOf(in)); break;
        }
    }
    return 0;
}

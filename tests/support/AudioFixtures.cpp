#include "AudioFixtures.h"

#include <algorithm>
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
    uint32_t state = seed * 2654435761u + 1;
    for (auto& sample : samples)
    {
        state = state * 1664525u + 1013904223u;
        int value = static_cast<int16_t>(state >> 16) / 2; // half scale keeps sox's dither and clipping away
        if (value == 0) value = 1;
        sample = static_cast<int16_t>(value);
    }
    return samples;
}

std::vector<int16_t> counterSignal(size_t frames, int channels, uint32_t start)
{
    std::vector<int16_t> samples(frames * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((start + i) % 30000 + 1);
    return samples;
}

std::vector<float> toFloat(const std::vector<int16_t>& samples)
{
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](int16_t s) { return s / 32768.0f; });
    return out;
}

namespace
{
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
    const std::string command = "sox -D -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c " +
                                std::to_string(channels) + " " + shellQuote(raw) + " " + shellQuote(path) + " 2>&1";
    const bool ok = runCommand(command).exitCode == 0;
    std::remove(raw.c_str());
    return ok;
}

bool writeOpusFile(const std::string& path, const std::vector<int16_t>& samples, int channels, int bitrate)
{
    const std::string raw = writeRaw(path, samples);
    const std::string command = "opusenc --quiet --raw --raw-rate 48000 --raw-chan " + std::to_string(channels) +
                                " --bitrate " + std::to_string(bitrate) + " " + shellQuote(raw) + " " +
                                shellQuote(path) + " 2>&1";
    const bool ok = runCommand(command).exitCode == 0;
    std::remove(raw.c_str());
    return ok;
}

std::vector<float> pullAll(DWORD channel, size_t maxBytes, DWORD block)
{
    std::vector<float> out;
    BASS_CHANNELINFO info{};
    if (BASS_ChannelGetInfo(channel, &info) && info.chans > 0) block -= block % (info.chans * sizeof(float));
    std::vector<float> buffer(block / sizeof(float));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() * sizeof(float) < maxBytes)
    {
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
    if (got.size() != expected.size())
        return "length " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
    return {};
}
} // namespace test_support

#pragma once
// Writes the header of a 32-bit float WAV file, for the probes that dump
// decoded or mixed audio. Call it once with 0 bytes before the data and again
// with the real size when the data is written.

#include <cstdint>
#include <cstdio>

namespace probe {

inline void put32(FILE* out, uint32_t value)
{
    std::fwrite(&value, 4, 1, out);
}

inline void put16(FILE* out, uint16_t value)
{
    std::fwrite(&value, 2, 1, out);
}

inline void writeFloatWavHeader(FILE* out, uint32_t rate, uint32_t channels, uint32_t dataBytes)
{
    std::fseek(out, 0, SEEK_SET);
    std::fwrite("RIFF", 1, 4, out);
    put32(out, 36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, out);
    put32(out, 16);
    put16(out, 3); // IEEE float
    put16(out, static_cast<uint16_t>(channels));
    put32(out, rate);
    put32(out, rate * channels * 4);
    put16(out, static_cast<uint16_t>(channels * 4));
    put16(out, 32);
    std::fwrite("data", 1, 4, out);
    put32(out, dataBytes);
}

} // namespace probe

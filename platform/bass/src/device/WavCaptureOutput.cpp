/*
 * Streams float samples to a file behind a RIFF header while the pacer holds the caller to the
 * clock. A header with zero sizes goes out in open, write appends samples and counts their bytes
 * in m_dataBytes, and close goes back to put the final sizes in. Only a successful open leaves
 * m_file set, and the other steps depend on it.
 */
#include "device/WavCaptureOutput.h"

#include "core/Log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bassimpl {

namespace {

// Low byte first whatever the host's byte order, as RIFF wants. The pointer moves past the field,
// so the order of calls in writeHeader is the layout of the header.
void put16(unsigned char*& p, uint16_t v)
{
    *p++ = static_cast<unsigned char>(v);
    *p++ = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char*& p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<unsigned char>(v >> (8 * i));
}

// RIFF header, "fmt " with an empty extension, "fact", then "data".
constexpr size_t kHeaderBytes = 58;
constexpr uint16_t kFormatFloat = 3;

} // namespace

WavCaptureOutput::WavCaptureOutput(std::string path) : m_path(std::move(path)) {}

WavCaptureOutput::~WavCaptureOutput() { close(); }

bool WavCaptureOutput::open(OutputFormat& format)
{
    // Finishes a file still open from an earlier open before the same path is truncated below.
    close();
    if (format.rate <= 0 || format.channels <= 0 || format.channels > OutputFormat::kAnyChannels)
        return false;
    format.maxChannels = OutputFormat::kAnyChannels;
    m_file.reset(fopen(m_path.c_str(), "wb"));
    if (!m_file) {
        logLine("capture: cannot create '%s': %s", m_path.c_str(), strerror(errno));
        return false;
    }
    m_rate = format.rate;
    m_channels = format.channels;
    m_dataBytes = 0;
    // With periods of 480 frames the lead is 960; the caller gets it back as the buffer size.
    m_leadFrames = format.periodFrames * RealTimePacer::kLeadPeriods;
    format.bufferFrames = m_leadFrames;
    format.periodsPerWake = RealTimePacer::kPeriodsPerWake;
    m_pacer.configure(m_rate, m_leadFrames);
    if (!writeHeader()) {
        m_file.reset();
        return false;
    }
    return true;
}

bool WavCaptureOutput::writeHeader()
{
    // Sizes above 4 GiB cannot be told in a RIFF header; they stay at the maximum.
    const uint64_t limit = 0xFFFFFFFFull - (kHeaderBytes - 8);
    // The limit leaves room for the 50 header bytes counted in the RIFF size, so that sum reaches
    // 0xFFFFFFFF at most and does not wrap.
    uint64_t data = m_dataBytes > limit ? limit : m_dataBytes;
    unsigned char header[kHeaderBytes];
    unsigned char* p = header;
    memcpy(p, "RIFF", 4);
    p += 4;
    put32(p, static_cast<uint32_t>(kHeaderBytes - 8 + data));
    memcpy(p, "WAVEfmt ", 8);
    p += 8;
    put32(p, 18);
    put16(p, kFormatFloat);
    put16(p, static_cast<uint16_t>(m_channels));
    put32(p, static_cast<uint32_t>(m_rate));
    put32(p, static_cast<uint32_t>(m_rate * m_channels * 4));
    put16(p, static_cast<uint16_t>(m_channels * 4));
    put16(p, 32);
    put16(p, 0); // no extension
    memcpy(p, "fact", 4);
    p += 4;
    put32(p, 4);
    // Sample frames, not bytes: 3840 bytes of stereo are 3840 / 8 = 480.
    put32(p, static_cast<uint32_t>(data / (static_cast<uint64_t>(m_channels) * 4)));
    memcpy(p, "data", 4);
    p += 4;
    put32(p, static_cast<uint32_t>(data));
    if (fseek(m_file.get(), 0, SEEK_SET) != 0 || fwrite(header, 1, kHeaderBytes, m_file.get()) != kHeaderBytes) {
        logLine("capture: cannot write the header of '%s': %s", m_path.c_str(), strerror(errno));
        return false;
    }
    // Back behind the samples, so that the next write appends instead of overwriting them.
    return fseek(m_file.get(), 0, SEEK_END) == 0;
}

bool WavCaptureOutput::write(const float* samples, int frames)
{
    if (!m_file)
        return false;
    size_t count = static_cast<size_t>(frames) * static_cast<size_t>(m_channels);
    if (fwrite(samples, sizeof(float), count, m_file.get()) != count) {
        logLine("capture: cannot write to '%s': %s", m_path.c_str(), strerror(errno));
        return false;
    }
    m_dataBytes += count * sizeof(float);
    m_pacer.consume(frames);
    return true;
}

void WavCaptureOutput::close()
{
    if (!m_file)
        return;
    writeHeader();
    if (fflush(m_file.get()) != 0)
        logLine("capture: cannot finish '%s': %s", m_path.c_str(), strerror(errno));
    m_file.reset();
}

} // namespace bassimpl

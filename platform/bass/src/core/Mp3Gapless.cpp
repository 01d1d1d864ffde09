/*
 * Works out how many samples of an MP3 are music, from the tag inside its first frame: frame count
 * times samples per frame, less the encoder's delay and padding. The parser steps over a leading
 * ID3 tag, finds a frame header in the next 4096 bytes and reads the tag at the offset that header
 * implies. When a piece is missing the result is false and frames keeps its value. The source is
 * repositioned along the way and sent back to 0 on success and failure alike.
 */
#include "core/Mp3Gapless.h"

#include "core/FileSource.h"

#include <cstring>
#include <vector>

namespace bassimpl {

namespace {

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A file that ends early still succeeds with out cut to the bytes read, so callers check
// data.size() before indexing.
bool readAt(FileSource& source, uint64_t offset, std::vector<uint8_t>& out, size_t size)
{
    out.assign(size, 0);
    if (!source.seek(offset))
        return false;
    size_t got = 0;
    while (got < size) {
        int64_t n = source.read(out.data() + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return got > 0;
}

bool parse(FileSource& source, int64_t& frames)
{
    std::vector<uint8_t> data;
    if (!readAt(source, 0, data, 10))
        return false;
    uint64_t start = 0;
    if (data.size() == 10 && std::memcmp(data.data(), "ID3", 3) == 0) {
        // The size holds 7 bits per byte: 0, 0, 2, 1 gives 2 * 128 + 1 = 257, so audio starts at
        // 267, or 277 with a footer.
        uint64_t size = (uint64_t(data[6] & 0x7F) << 21) | (uint64_t(data[7] & 0x7F) << 14) |
                        (uint64_t(data[8] & 0x7F) << 7) | uint64_t(data[9] & 0x7F);
        start = 10 + size + ((data[5] & 0x10) ? 10 : 0);
    }
    if (!readAt(source, start, data, 4096))
        return false;
    // The first frame header.
    size_t at = 0;
    while (at + 4 <= data.size() && !(data[at] == 0xFF && (data[at + 1] & 0xE0) == 0xE0))
        ++at;
    if (at + 4 > data.size())
        return false;
    const uint8_t* header = data.data() + at;
    const int version = (header[1] >> 3) & 3; // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
    const int layer = (header[1] >> 1) & 3;   // 1: layer III
    if (version == 1 || layer != 1)
        return false;
    const bool mono = ((header[3] >> 6) & 3) == 3;
    const size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const int samplesPerFrame = version == 3 ? 1152 : 576;
    size_t tag = at + 4 + sideInfo;
    if (tag + 120 > data.size())
        return false;
    const uint8_t* xing = data.data() + tag;
    if (std::memcmp(xing, "Xing", 4) != 0 && std::memcmp(xing, "Info", 4) != 0)
        return false;
    const uint32_t flags = be32(xing + 4);
    size_t field = 8;
    if (!(flags & 1))
        return false;
    const uint32_t frameCount = be32(xing + field);
    field += 4;
    // Optional fields take space only when their flag is set, so the encoder name moves: with all
    // four flags it sits at 120, with the frame count alone at 12.
    if (flags & 2)
        field += 4;
    if (flags & 4)
        field += 100;
    if (flags & 8)
        field += 4;
    if (tag + field + 24 > data.size())
        return false;
    const uint8_t* lame = xing + field;
    if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0)
        return false;
    const uint8_t* gap = lame + 21;
    // Two 12-bit values share three bytes: 0x24 0x04 0x80 is delay 576 and padding 1152. With 100
    // frames of 1152 that leaves 113472 samples.
    const int delay = (gap[0] << 4) | (gap[1] >> 4);
    const int padding = ((gap[1] & 0x0F) << 8) | gap[2];
    const int64_t total = int64_t(frameCount) * samplesPerFrame - delay - padding;
    if (total <= 0)
        return false;
    frames = total;
    return true;
}

} // namespace

bool readMp3GaplessLength(FileSource& source, int64_t& frames)
{
    bool found = parse(source, frames);
    source.seek(0);
    return found;
}

} // namespace bassimpl

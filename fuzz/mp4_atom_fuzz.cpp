// The MP4 atom walk of a download's first block and the user-data skip
// over it, as the caching reader runs them: the first eight bytes give the
// resource's length (0: unknown), the rest is the block. Only the parsing
// and the rename run; the checks hold whatever the sizes claim.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Mp4AtomParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    uint64_t length = 0;
    memcpy(&length, data, sizeof(length));
    std::string block(reinterpret_cast<const char*>(data + 8), size - 8);
    // The block is the start of the resource: a known length is at least its size.
    if (length != 0 && length < block.size()) length = block.size() + length % 1024;
    const std::string before = block;

    Mp4AtomParser parser(block.data(), block.size());
    const size_t skipped = parser.changeUserDataToFreeSpace(length);

    // Nothing is skipped without a length, nor past the resource's end.
    if (length == 0 && skipped != 0) abort();
    if (skipped != 0 && block.size() + skipped > length) abort();
    // At most one "udta" type became "free"; nothing else of the block changed.
    size_t first = block.size(), last = 0;
    for (size_t i = 0; i < block.size(); ++i)
        if (block[i] != before[i])
        {
            first = std::min(first, i);
            last = i;
        }
    if (first == block.size())
    {
        if (skipped != 0) abort(); // a skip always renames its atom
        return 0;
    }
    bool renamed = false;
    for (size_t at = first >= 3 ? first - 3 : 0; at <= first && at + 4 <= block.size(); ++at)
        renamed = renamed || (last < at + 4 && block.compare(at, 4, "free") == 0 && before.compare(at, 4, "udta") == 0);
    if (!renamed) abort();
    return 0;
}

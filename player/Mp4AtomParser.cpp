#include "Mp4AtomParser.h"

#include <algorithm>
#include <cstring>

#include "Logger.h"

namespace
{
constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kLargeUserData = 65536;
} // namespace

Mp4AtomParser::Mp4AtomParser(char* data, size_t length) : m_data(data), m_length(length)
{
    m_atoms = parseAtoms(data, length, 0);
}

std::vector<std::shared_ptr<Mp4Atom>> Mp4AtomParser::parseAtoms(const char* data, size_t length, uint64_t baseOffset)
{
    std::vector<std::shared_ptr<Mp4Atom>> atoms;
    size_t position = 0;
    size_t remaining = length;
    uint64_t offset = baseOffset;
    while (remaining > kHeaderSize)
    {
        auto atom = parseAtom(data + position, remaining, offset);
        // A size below the header (0 "to the end", 1 the 64-bit form, or
        // garbage) ends the walk: nothing after it can be trusted.
        if (!atom) break;
        atoms.push_back(atom);
        if (atom->size >= remaining) break;
        position += static_cast<size_t>(atom->size);
        remaining -= static_cast<size_t>(atom->size);
        offset += atom->size;
    }
    if (baseOffset == 0 && atoms.size() > 1)
        VLOG(LogLevel::Info, "Atom: Parsed %zu top-level atoms in %zu bytes.", atoms.size(), m_length);
    return atoms;
}

std::shared_ptr<Mp4Atom> Mp4AtomParser::parseAtom(const char* data, size_t length, uint64_t offset)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const uint64_t size = (static_cast<uint64_t>(bytes[0]) << 24) | (static_cast<uint64_t>(bytes[1]) << 16) |
                          (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
    if (size < kHeaderSize) return nullptr;
    auto atom = std::make_shared<Mp4Atom>();
    atom->type.assign(data + 4, 4);
    atom->size = size;
    atom->offset = offset;
    if (atom->type == "moov")
    {
        // Children lie within the moov and within the block.
        const uint64_t inside = std::min<uint64_t>(size, length);
        atom->children = parseAtoms(data + kHeaderSize, static_cast<size_t>(inside - kHeaderSize), offset + kHeaderSize);
    }
    return atom;
}

std::shared_ptr<Mp4Atom> Mp4AtomParser::find(const std::vector<std::shared_ptr<Mp4Atom>>& atoms,
                                             const std::string& type)
{
    for (const auto& atom : atoms)
        if (atom->type == type) return atom;
    return nullptr;
}

size_t Mp4AtomParser::changeUserDataToFreeSpace(uint64_t resourceLength)
{
    auto moov = find(m_atoms, "moov");
    if (!moov) return 0;
    auto udta = find(moov->children, "udta");
    if (!udta || udta->offset + kHeaderSize > m_length) return 0;
    // The claimed size reaches no further than the moov that holds the
    // atom, nor than the resource.
    uint64_t end = std::min(udta->offset + udta->size, moov->offset + moov->size);
    if (resourceLength != 0) end = std::min(end, resourceLength);
    const uint64_t size = end > udta->offset ? end - udta->offset : 0;
    if (size <= kLargeUserData) return 0;
    // Whatever lies beyond the block would be skipped: only with an end
    // that the resource's length vouches for.
    if (end > m_length && resourceLength == 0) return 0;
    VLOG(LogLevel::Info, "Atom: Can get rid of %zu bytes of waste at offset %zu.", size, udta->offset);
    memcpy(m_data + udta->offset + 4, "free", 4);
    return end > m_length ? static_cast<size_t>(end - m_length) : 0;
}

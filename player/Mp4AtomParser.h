#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Mp4Atom
{
    std::string type;
    uint64_t size = 0;   // from the 32-bit size field, header included
    uint64_t offset = 0; // in the file
    std::vector<std::shared_ptr<Mp4Atom>> children; // only for "moov"
};

// Parses the top-level atoms of the first block of an MP4 file (and the
// children of "moov", within the moov's own size), so that a large user-data
// atom can be turned into free space. The block is modified in place.
class Mp4AtomParser
{
public:
    Mp4AtomParser(char* data, size_t length);

    // When moov holds a udta larger than 64 KiB, renames it "free" and returns
    // how many of its bytes lie beyond the block (0 if none or nothing
    // found). The size fields are the file's claims: the atom counts only up
    // to the end of its moov and of the resource (resourceLength bytes), and
    // with the length unknown (0) nothing beyond the block is skipped.
    size_t changeUserDataToFreeSpace(uint64_t resourceLength);

    const std::vector<std::shared_ptr<Mp4Atom>>& atoms() const { return m_atoms; }

private:
    std::vector<std::shared_ptr<Mp4Atom>> parseAtoms(const char* data, size_t length, uint64_t baseOffset);
    std::shared_ptr<Mp4Atom> parseAtom(const char* data, size_t length, uint64_t offset);
    static std::shared_ptr<Mp4Atom> find(const std::vector<std::shared_ptr<Mp4Atom>>& atoms, const std::string& type);

    std::vector<std::shared_ptr<Mp4Atom>> m_atoms;
    char* m_data = nullptr;
    size_t m_length = 0;
};

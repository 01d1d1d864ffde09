#pragma once

#include <cstdint>

namespace bassimpl {

class FileSource;

// Reads the Xing/Info and LAME header of an MP3 file: the exact length in
// frames (all MPEG frames minus the encoder delay and padding). False when
// the file has no such header. Leaves the source at its start.
bool readMp3GaplessLength(FileSource& source, int64_t& frames);

} // namespace bassimpl

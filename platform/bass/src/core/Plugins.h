#pragma once

#include "bass.h"

#include <memory>

namespace bassimpl {

class FileSource;

// Offers the file to the loaded plug-ins in load order. Returns the handle
// of the stream a plug-in made (the source then belongs to that stream), or
// 0 with the source still there for the built-in decoders.
HSTREAM createPluginStream(std::unique_ptr<FileSource>& source, DWORD flags);

} // namespace bassimpl

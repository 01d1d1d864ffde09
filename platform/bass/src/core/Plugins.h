#pragma once

#include "bass.h"

#include <memory>

namespace bassimpl {

class FileSource;

// Offers the file to the loaded plug-ins in load order. Returns the handle
// of the stream a plug-in made (the source then belongs to it), or 0: when
// no plug-in took the file the source is still there, rewound; when a
// plug-in took it and failed, the source is gone and error says why.
HSTREAM createPluginStream(std::unique_ptr<FileSource>& source, DWORD flags, int& error);

} // namespace bassimpl

#include "Plugins.h"

#include "FileSource.h"

namespace bassimpl {

HSTREAM createPluginStream(std::unique_ptr<FileSource>& source, DWORD flags, int& error)
{
    return 0;
}

} // namespace bassimpl

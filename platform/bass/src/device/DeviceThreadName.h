#pragma once

#include <string>

namespace bassimpl {

// Names the calling thread; Linux keeps 15 bytes, longer names are cut.
void setDeviceThreadName(const std::string& name);

} // namespace bassimpl

#pragma once

#include "core/SpectrumTap.h"

#include <memory>

namespace bassimpl {

// The channel spectrum tap on the kissfft spectrum of this folder.
std::shared_ptr<SpectrumTap> makeKissSpectrumTap();

} // namespace bassimpl
